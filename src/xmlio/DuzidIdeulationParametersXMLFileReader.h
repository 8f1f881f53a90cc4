#ifndef quellix_xmlio_DuzidIdeulationParametersXMLFileReader_h
#define quellix_xmlio_DuzidIdeulationParametersXMLFileReader_h

#include "xmlio/DuzidIdeulationParameters.h"

#include <itkXMLFile.h>

#include <string>

/** \class DuzidIdeulationParametersXMLFileReader
 * \brief Builds a parameter record from a "tumor-simulation-parameters" XML file.
 *
 * Element names are matched without regard to ASCII case. Values are the
 * character data since the latest start tag, taken verbatim for strings and
 * with the C library's lenient conversions for numbers. The record exists only
 * once the root element has been closed.
 */
class DuzidIdeulationParametersXMLFileReader : public itk::XMLReader<DuzidIdeulationParameters>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(DuzidIdeulationParametersXMLFileReader);

  using Self = DuzidIdeulationParametersXMLFileReader;
  using Superclass = itk::XMLReader<DuzidIdeulationParameters>;
  using Pointer = itk::SmartPointer<Self>;

  itkNewMacro(Self);
  itkTypeMacro(Self, XMLReader);

  /** Parses the file named by SetFilename. A missing file, a directory or an
   * empty file raises the toolkit's exception; a count that does not fit in an
   * int raises std::runtime_error naming the element; a file without a
   * completed root element leaves the output null. */
  void ReadFile();

  int  CanReadFile(const char * name) override;
  void StartElement(const char * name, const char ** atts) override;
  void EndElement(const char * name) override;
  void CharacterDataHandler(const char * inData, int inLength) override;

protected:
  DuzidIdeulationParametersXMLFileReader() = default;
  ~DuzidIdeulationParametersXMLFileReader() override = default;

private:
  /** The text as a count; one that does not fit is noted in m_ValueError. */
  int ToCount(const char * element, const std::string & text);

  /** The toolkit's base keeps only a raw pointer to its output; this keeps the record alive. */
  DuzidIdeulationParameters::Pointer m_Parameters;
  DuzidIdeulationParameters::Pointer m_OutputParameters;
  std::string                        m_CharacterBuffer;
  std::string                        m_ValueError;
};

#endif
