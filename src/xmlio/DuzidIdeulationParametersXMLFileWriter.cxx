/*
 * Saves a parameter record as XML that the matching reader can load. WriteFile first checks the
 * record, the file name and the string values, and only then truncates the target, so a refusal at
 * that stage leaves an existing file as it was. Strings pass through an escaper that validates
 * them as UTF-8 character by character and throws on what XML cannot hold. Numbers are streamed
 * directly, and switches appear only when they differ from their defaults.
 */
#include "common/ToolkitObjectMacros.h"
#include "xmlio/DuzidIdeulationParametersXMLFileWriter.h"

#include <fstream>
#include <stdexcept>

namespace
{
/** Length of the UTF-8 sequence at `i` that an XML 1.0 document may hold as a
 * character; 0 for a control character, a broken sequence, a surrogate or
 * U+FFFE/U+FFFF, which no escape can carry. */
std::size_t
XMLCharacterLength(const std::string & text, std::size_t i)
{
  // Bytes are compared as unsigned values; with a signed char, each byte from 0x80 up would be
  // negative and pass for ASCII below.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80)
  {
    return (lead >= 0x20 || lead == '\t' || lead == '\n' || lead == '\r') ? 1 : 0;
  }
  std::size_t   length = 0;
  unsigned long code = 0;
  // The lead byte gives the length and the top bits of the code. 0xC0 and 0xC1 are left out
  // because they could only start an overlong form of an ASCII character, and leads above 0xF4
  // would exceed U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF)
  {
    length = 2;
    code = lead & 0x1F;
  }
  else if (lead >= 0xE0 && lead <= 0xEF)
  {
    length = 3;
    code = lead & 0x0F;
  }
  else if (lead >= 0xF0 && lead <= 0xF4)
  {
    length = 4;
    code = lead & 0x07;
  }
  else
  {
    return 0;
  }
  // Has to precede the loop, which would otherwise read past the end when the text stops in the
  // middle of a sequence.
  if (i + length > text.size())
  {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k)
  {
    if ((byte(i + k) & 0xC0) != 0x80)
    {
      return 0;
    }
    // Each continuation byte adds six bits: for C3 A9 the lead leaves 3, and 3 * 64 + 41 = 233,
    // which is U+00E9.
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // Indexed by length, so the first two entries are only padding. A code below the smallest for
  // its length is an overlong form: E0 80 80 decodes to 0, less than 0x800, and is refused.
  const unsigned long smallest[] = { 0, 0, 0x80, 0x800, 0x10000 };
  if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE ||
      code == 0xFFFF)
  {
    return 0;
  }
  return length;
}

// Only the value is escaped; the name goes out as given, so it must already be a valid element
// name.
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
  for (std::size_t i = 0; i < text.size();)
  {
    const std::size_t length = XMLCharacterLength(text, i);
    if (length == 0)
    {
      throw std::runtime_error("Cannot write the text \"" + text.substr(0, 40) +
                               "\" to a parameter file: its byte " + std::to_string(i) + " (" +
                               std::to_string(static_cast<unsigned char>(text[i])) +
                               ") is a control character or broken UTF-8, which XML cannot carry");
    }
    // Every byte of a longer sequence is at least 0x80, so none can be a markup character and the
    // sequence is copied whole.
    if (length > 1)
    {
      escaped.append(text, i, length);
      i += length;
      continue;
    }
    // The text is read once and the output is not scanned again, so the ampersand of an inserted
    // entity is not escaped a second time: "a<b&c" becomes "a&lt;b&amp;c".
    const char c = text[i++];
    switch (c)
    {
      case '\r':
        // The XML parser turns a literal carriage return into a line feed.
        escaped += "&#13;";
        break;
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
  // Append mode keeps the content of an existing file, but the probe creates the file if it was
  // absent.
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

  // Text that no XML file can carry is refused before the file is touched.
  for (const std::string & text : { parameters->GetDatasetName(), parameters->GetInputDirectory(),
                                    parameters->GetOutputDirectory(), parameters->GetDeformationSeedFileName(),
                                    parameters->GetContrastEnhancementType() })
  {
    // Called only for its exception; the result is discarded and WriteElement escapes the text
    // again. Without this pass, a bad string would be found after the old content had been
    // truncated.
    EscapeCharacterData(text);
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
  // The reader reacts to the mere presence of a switch element, so one at its default must be left
  // out rather than written with a value of false.
  if (!parameters->GetUseQHull())
  {
    file << "<disable-qhull></disable-qhull>" << std::endl;
  }
  if (parameters->GetSynthesizeFLAIR())
  {
    file << "<synthesize-flair/>" << std::endl;
  }
  if (parameters->GetSynthesizeHealthy())
  {
    file << "<synthesize-healthy/>" << std::endl;
  }
  // The refinements have to go before the closing tag, since an XML document has a single root
  // element.
  parameters->GetRefinements().Write(file);
  file << "</tumor-simulation-parameters>" << std::endl;
  file.close();
  return 0;
}
