#ifndef quellix_xmlio_DuzidIdeulationParametersXMLFileWriter_h
#define quellix_xmlio_DuzidIdeulationParametersXMLFileWriter_h

#include "xmlio/DuzidIdeulationParameters.h"

#include <itkXMLFile.h>

#include <string>

/** \class DuzidIdeulationParametersXMLFileWriter
 * \brief Stores a parameter record as a "tumor-simulation-parameters" XML file
 * that the reader turns back into the same record.
 *
 * Values are escaped (&, <, > and the carriage return) so that any name or
 * path reads back intact; doubles keep the stream's default six significant
 * digits.
 */
class DuzidIdeulationParametersXMLFileWriter : public itk::XMLWriterBase<DuzidIdeulationParameters>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(DuzidIdeulationParametersXMLFileWriter);

  using Self = DuzidIdeulationParametersXMLFileWriter;
  using Superclass = itk::XMLWriterBase<DuzidIdeulationParameters>;
  using Pointer = itk::SmartPointer<Self>;

  itkNewMacro(Self);
  itkTypeMacro(Self, XMLWriterBase);

  int CanWriteFile(const char * name) override;
  /** Writes the record; returns 0, or raises the toolkit's exception. */
  int WriteFile() override;

  /** The text with &, <, > and carriage returns replaced by XML references.
   * Raises std::runtime_error for text no XML file can carry (control
   * characters other than tab, line feed and carriage return; broken UTF-8). */
  static std::string EscapeCharacterData(const std::string & text);

protected:
  DuzidIdeulationParametersXMLFileWriter() = default;
  ~DuzidIdeulationParametersXMLFileWriter() override = default;
};

#endif
