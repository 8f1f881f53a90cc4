/*
 * Judges whether a parameter record can be used and lists its contents in two forms. The check
 * stops at the first rule that fails and alters nothing, so the caller learns only yes or no. The
 * XML writer runs it before saving, but the XML reader does not, so a freshly parsed record still
 * needs the call. Neither listing depends on the check, so a rejected record can be printed too.
 */
#include "xmlio/DuzidIdeulationParameters.h"

bool
DuzidIdeulationParameters::CheckValues()
{
  // The directories and the seed file have empty defaults, so a new record fails here until all
  // three are set.
  if (m_DatasetName.empty() || m_InputDirectory.empty() || m_OutputDirectory.empty() ||
      m_DeformationSeedFileName.empty())
  {
    return false;
  }
  // The name prefixes every output path: it must not lead out of the output directory.
  if (m_DatasetName.find('/') != std::string::npos || m_DatasetName == "." || m_DatasetName == "..")
  {
    return false;
  }
  // It is also a file name: control characters (line breaks, escapes) do not belong in one.
  for (char c : m_DatasetName)
  {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
    // and an accented name would be taken for a control character.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
    {
      return false;
    }
  }
  // Zero is allowed and passes for each of the three counts.
  if (m_DeformationIterations < 0 || m_InfiltrationIterations < 0 || m_InfiltrationBodyForceIterations < 0)
  {
    return false;
  }
  // Written as a negated comparison so that NaN is refused as well: NaN >= 0.0 is false, whereas a
  // test for < 0.0 would let it through. The two checks below rely on the same form.
  if (!(m_DeformationInitialPressure >= 0.0))
  {
    return false;
  }
  // Zero and steps up to 1e-10 are refused. This also catches a time step read from text without
  // digits, which the reader turns into 0.
  if (!(m_InfiltrationTimeStep > 1e-10))
  {
    return false;
  }
  if (!(m_InfiltrationBodyForceCoefficient >= 0.0))
  {
    return false;
  }
  return true;
}

void
DuzidIdeulationParameters::PrintParameters(std::ostream & os)
{
  os << "Tumor simulation parameters" << std::endl;
  os << "///////////////////////////" << std::endl;
  os << "Dataset name = " << m_DatasetName << std::endl;
  os << "Input directory = " << m_InputDirectory << std::endl;
  os << "Output directory = " << m_OutputDirectory << std::endl;
  os << "Deformation seed file = " << m_DeformationSeedFileName << std::endl;
  os << "Deformation iterations = " << m_DeformationIterations << std::endl;
  os << "Deformation initial pressure (in kPa) = " << m_DeformationInitialPressure << std::endl;
  os << "Deformation kappa = " << m_DeformationKappa << std::endl;
  os << "Infiltration iterations = " << m_InfiltrationIterations << std::endl;
  os << "Infiltration time step = " << m_InfiltrationTimeStep << std::endl;
  os << "Infiltration t(early) = " << m_InfiltrationEarlyTime << std::endl;
  os << "Infiltration body force coefficient (lambda) = " << m_InfiltrationBodyForceCoefficient << std::endl;
  os << "Infiltration body force iterations = " << m_InfiltrationBodyForceIterations << std::endl;
  os << "Contrast enhancement type = " << m_ContrastEnhancementType << std::endl;
  // The three switches are mentioned only when they differ from their defaults, so a missing line
  // means qhull is on, or that the synthesis in question is off.
  if (!m_UseQHull)
  {
    os << "qhull is disabled" << std::endl;
  }
  if (m_SynthesizeFLAIR)
  {
    os << "FLAIR synthesis is enabled" << std::endl;
  }
  if (m_SynthesizeHealthy)
  {
    os << "Healthy image synthesis is enabled" << std::endl;
  }
  m_Refinements.Print(os);
}

// ITK calls this from Print, with the indent of the enclosing listing. The switches are spelled
// out as words because a stream would otherwise show them as 1 and 0.
void
DuzidIdeulationParameters::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "DatasetName: " << m_DatasetName << '\n'
     << indent << "InputDirectory: " << m_InputDirectory << '\n'
     << indent << "OutputDirectory: " << m_OutputDirectory << '\n'
     << indent << "DeformationSeedFileName: " << m_DeformationSeedFileName << '\n'
     << indent << "ContrastEnhancementType: " << m_ContrastEnhancementType << '\n'
     << indent << "DeformationIterations: " << m_DeformationIterations << '\n'
     << indent << "DeformationInitialPressure: " << m_DeformationInitialPressure << '\n'
     << indent << "DeformationKappa: " << m_DeformationKappa << '\n'
     << indent << "InfiltrationIterations: " << m_InfiltrationIterations << '\n'
     << indent << "InfiltrationTimeStep: " << m_InfiltrationTimeStep << '\n'
     << indent << "InfiltrationEarlyTime: " << m_InfiltrationEarlyTime << '\n'
     << indent << "InfiltrationBodyForceCoefficient: " << m_InfiltrationBodyForceCoefficient << '\n'
     << indent << "InfiltrationBodyForceIterations: " << m_InfiltrationBodyForceIterations << '\n'
     << indent << "UseQHull: " << (m_UseQHull ? "true" : "false") << '\n'
     << indent << "SynthesizeFLAIR: " << (m_SynthesizeFLAIR ? "true" : "false") << '\n'
     << indent << "SynthesizeHealthy: " << (m_SynthesizeHealthy ? "true" : "false") << '\n';
}
