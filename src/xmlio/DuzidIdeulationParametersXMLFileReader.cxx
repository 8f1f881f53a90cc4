/*
 * Fills a parameter record from XML through parser callbacks. ReadFile clears the previous state
 * and starts the parse; a start tag creates the record or sets a switch, character data gathers in
 * a buffer, and an end tag converts that buffer into the matching field. Closing the root element
 * publishes the record as the output. Bad values are noted during the parse and thrown once it is
 * over, and unknown elements are ignored.
 */
#include "common/ToolkitObjectMacros.h"
#include "xmlio/DuzidIdeulationParametersXMLFileReader.h"

#include <itksys/SystemTools.hxx>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace
{
bool
SameName(const char * a, const char * b)
{
  // Strucmp compares without regard to case and returns 0 for equal names.
  return itksys::SystemTools::Strucmp(a, b) == 0;
}
} // namespace

void
DuzidIdeulationParametersXMLFileReader::ReadFile()
{
  const std::string & name = m_Filename;
  if (!itksys::SystemTools::FileExists(name))
  {
    zelObjectErrorMacro(<< "Can't open " << name);
  }
  if (itksys::SystemTools::FileIsDirectory(name))
  {
    zelObjectErrorMacro(<< "Can't read " << name << ": it is a directory, not a parameter file");
  }
  if (itksys::SystemTools::FileLength(name) == 0)
  {
    zelObjectErrorMacro(<< "Can't read " << name << ": the file is empty");
  }
  // A reader may be used twice, so record, output and error of the last run are dropped first.
  // Otherwise a file without a closed root element would appear to yield the old record.
  m_Parameters = nullptr;
  m_OutputParameters = nullptr;
  m_ValueError.clear();
  this->SetOutputObject(nullptr);
  // Runs the whole parse: the element and character handlers below are called from within it.
  this->GenerateOutputInformation();
  if (!m_ValueError.empty())
  {
    // Raised here, after the parse: an exception must not cross the XML parser's C frames.
    m_OutputParameters = nullptr;
    // The root element may have closed normally despite the bad value, so the published record is
    // withdrawn before the throw.
    this->SetOutputObject(nullptr);
    throw std::runtime_error("Invalid parameter value in " + name + ": " + m_ValueError);
  }
}

int
DuzidIdeulationParametersXMLFileReader::ToCount(const char * element, const std::string & text)
{
  // As lenient as atol (leading blanks, digits up to the first other
  // character, 0 without digits), but a count that does not fit is an error,
  // not a wrapped value.
  errno = 0;
  // "12.7" gives 12 and "abc" gives 0, while "3000000000" fits a long long but not an int and is
  // reported. strtoll sets errno only on failure, hence the reset before it.
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE || value > INT_MAX || value < INT_MIN)
  {
    // The first error wins, and the parse goes on with 0 in place of the count; ReadFile throws
    // afterwards, so that 0 is not handed out.
    if (m_ValueError.empty())
    {
      m_ValueError = std::string(element) + " = " + text.substr(0, 40) + " does not fit in a count (at most " +
                     std::to_string(INT_MAX) + ")";
    }
    return 0;
  }
  return static_cast<int>(value);
}

int
DuzidIdeulationParametersXMLFileReader::CanReadFile(const char * name)
{
  if (name == nullptr || !itksys::SystemTools::FileExists(name) || itksys::SystemTools::FileIsDirectory(name) ||
      itksys::SystemTools::FileLength(name) == 0)
  {
    return 0;
  }
  // Opening the file also covers one that exists but may not be read.
  std::ifstream probe(name);
  return probe.good() ? 1 : 0;
}

void
DuzidIdeulationParametersXMLFileReader::StartElement(const char * name, const char ** /*atts*/)
{
  // Drops the line breaks and blanks between elements, which would otherwise be put before the
  // next value. It also drops the text of a parent element that precedes a child.
  m_CharacterBuffer.clear();
  if (SameName(name, "tumor-simulation-parameters"))
  {
    m_Parameters = DuzidIdeulationParameters::New();
  }
  else if (SameName(name, "disable-qhull") && m_Parameters)
  {
    // Switches act on the start tag alone and their content is not looked at: "false" inside
    // disable-qhull still disables it. The test of m_Parameters ignores tags that come before the
    // root element.
    m_Parameters->SetUseQHull(false);
  }
  else if (SameName(name, "synthesize-flair") && m_Parameters)
  {
    m_Parameters->SetSynthesizeFLAIR(true);
  }
  else if (SameName(name, "synthesize-healthy") && m_Parameters)
  {
    m_Parameters->SetSynthesizeHealthy(true);
  }
  else if (m_Parameters && ModelRefinements::IsFlag(name))
  {
    m_Parameters->GetRefinements().SetFlag(name);
  }
}

void
DuzidIdeulationParametersXMLFileReader::EndElement(const char * name)
{
  if (!m_Parameters)
  {
    return;
  }
  const std::string & text = m_CharacterBuffer;
  if (SameName(name, "tumor-simulation-parameters"))
  {
    // The smart pointer takes hold of the record before its raw pointer goes to the base class.
    m_OutputParameters = m_Parameters;
    this->SetOutputObject(m_OutputParameters.GetPointer());
  }
  else if (SameName(name, "dataset-name"))
  {
    m_Parameters->SetDatasetName(text);
  }
  else if (SameName(name, "input-directory"))
  {
    m_Parameters->SetInputDirectory(text);
  }
  else if (SameName(name, "output-directory"))
  {
    m_Parameters->SetOutputDirectory(text);
  }
  else if (SameName(name, "deformation-seed"))
  {
    m_Parameters->SetDeformationSeedFileName(text);
  }
  else if (SameName(name, "contrast-enhancement-type"))
  {
    m_Parameters->SetContrastEnhancementType(text);
  }
  else if (SameName(name, "deformation-iterations"))
  {
    m_Parameters->SetDeformationIterations(ToCount("deformation-iterations", text));
  }
  else if (SameName(name, "infiltration-iterations"))
  {
    m_Parameters->SetInfiltrationIterations(ToCount("infiltration-iterations", text));
  }
  else if (SameName(name, "infiltration-body-force-iterations"))
  {
    m_Parameters->SetInfiltrationBodyForceIterations(ToCount("infiltration-body-force-iterations", text));
  }
  else if (SameName(name, "deformation-initial-pressure"))
  {
    // atof gives 0 for text without digits and reports no error, so a mistyped number shows up
    // only if CheckValues refuses 0 for that field.
    m_Parameters->SetDeformationInitialPressure(std::atof(text.c_str()));
  }
  else if (SameName(name, "deformation-kappa"))
  {
    m_Parameters->SetDeformationKappa(std::atof(text.c_str()));
  }
  else if (SameName(name, "infiltration-time-step"))
  {
    m_Parameters->SetInfiltrationTimeStep(std::atof(text.c_str()));
  }
  else if (SameName(name, "infiltration-early-time"))
  {
    m_Parameters->SetInfiltrationEarlyTime(std::atof(text.c_str()));
  }
  else if (SameName(name, "infiltration-body-force-coefficient"))
  {
    m_Parameters->SetInfiltrationBodyForceCoefficient(std::atof(text.c_str()));
  }
  else if (ModelRefinements::IsElement(name) && !ModelRefinements::IsFlag(name))
  {
    // Read returns an empty string on success. Its message is kept only if no earlier error, from
    // here or from ToCount, is waiting.
    const std::string error = m_Parameters->GetRefinements().Read(name, text);
    if (!error.empty() && m_ValueError.empty())
    {
      m_ValueError = error;
    }
  }
}

void
DuzidIdeulationParametersXMLFileReader::CharacterDataHandler(const char * inData, int inLength)
{
  if (inData != nullptr && inLength > 0)
  {
    // The parser may deliver one value in several pieces, for instance around an entity, and the
    // pieces have no terminating null, so each is appended by its length.
    m_CharacterBuffer.append(inData, static_cast<std::size_t>(inLength));
  }
}
