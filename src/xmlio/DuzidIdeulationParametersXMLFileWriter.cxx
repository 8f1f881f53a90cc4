#include "common/ToolkitObjectMacros.h"
#include "xmlio/DuzidIdeulationParametersXMLFileWriter.h"

#include <fstream>

namespace
{
void
WriteElement(std::ofstream & file, const char * name, const std::string & value)
{
  file << '<' << name << '>' << DuzidIdeulationParametersXMLFileWriter::EscapeCharacterData(value) << "</" << name
       << '>' << std::endl;
}

template <class TNumber>
void
WriteNumberElement(std::ofstream & file, const char * name, TNumber value)
{
  file << '<' << name << '>' << value << "</" << name << '>' << std::endl;
}
} // namespace

std::string
DuzidIdeulationParametersXMLFileWriter::EscapeCharacterData(const std::string & text)
{
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text)
  {
    switch (c)
    {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

int
DuzidIdeulationParametersXMLFileWriter::CanWriteFile(const char * name)
{
  if (name == nullptr || *name == '\0')
  {
    return 0;
  }
  std::ofstream probe(name, std::ios::app);
  return probe.good() ? 1 : 0;
}

int
DuzidIdeulationParametersXMLFileWriter::WriteFile()
{
  DuzidIdeulationParameters * parameters = m_InputObject;
  if (parameters == nullptr)
  {
    zelObjectErrorMacro(<< "No object to write");
  }
  if (!parameters->CheckValues())
  {
    zelObjectErrorMacro(<< "Invalid values");
  }
  if (m_Filename.empty())
  {
    zelObjectErrorMacro(<< "No file name specified");
  }

  std::ofstream file(m_Filename.c_str(), std::ios::out | std::ios::trunc);
  if (file.fail())
  {
    zelObjectErrorMacro(<< "Can not open " << m_Filename);
  }

  file << "<?xml version=\"1.0\"?>" << std::endl;
  file << "<tumor-simulation-parameters>" << std::endl;
  WriteElement(file, "dataset-name", parameters->GetDatasetName());
  WriteElement(file, "input-directory", parameters->GetInputDirectory());
  WriteElement(file, "output-directory", parameters->GetOutputDirectory());
  WriteElement(file, "deformation-seed", parameters->GetDeformationSeedFileName());
  WriteNumberElement(file, "deformation-iterations", parameters->GetDeformationIterations());
  WriteNumberElement(file, "infiltration-iterations", parameters->GetInfiltrationIterations());
  WriteNumberElement(file, "infiltration-body-force-iterations", parameters->GetInfiltrationBodyForceIterations());
  WriteNumberElement(file, "deformation-initial-pressure", parameters->GetDeformationInitialPressure());
  WriteNumberElement(file, "deformation-kappa", parameters->GetDeformationKappa());
  WriteNumberElement(file, "infiltration-time-step", parameters->GetInfiltrationTimeStep());
  WriteNumberElement(file, "infiltration-early-time", parameters->GetInfiltrationEarlyTime());
  WriteNumberElement(file, "infiltration-body-force-coefficient", parameters->GetInfiltrationBodyForceCoefficient());
  WriteElement(file, "contrast-enhancement-type", parameters->GetContrastEnhancementType());
  if (!parameters->GetUseQHull())
  {
    file << "<disable-qhull></disable-qhull>" << std::endl;
  }
  if (parameters->GetSynthesizeFLAIR())
  {
    file << "<synthesize-flair/>" << std::endl;
  }
  file << "</tumor-simulation-parameters>" << std::endl;
  file.close();
  return 0;
}
