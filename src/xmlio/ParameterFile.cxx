/*
 * Moves parameter records between disk and memory by running the XML reader and writer classes,
 * each given its file name before it starts.
 */
#include "xmlio/ParameterFile.h"

#include "xmlio/DuzidIdeulationParametersXMLFileReader.h"
#include "xmlio/DuzidIdeulationParametersXMLFileWriter.h"

DuzidIdeulationParameters::Pointer
ReadParameterFile(const char * fileName)
{
  auto reader = DuzidIdeulationParametersXMLFileReader::New();
  reader->SetFilename(fileName);
  reader->ReadFile();
  return reader->GetOutputObject();
}

bool
WriteParameterFile(const char * fileName, DuzidIdeulationParameters * parameters)
{
  // Comes before the writer is created, so a refused record touches no file.
  if (parameters == nullptr || !parameters->CheckValues())
  {
    return false;
  }
  std::string path = fileName ? fileName : "";
  // The name must end in ".xml": testing the text after the first dot would
  // give "case.v2.xml" a second ".xml".
  const std::string extension = ".xml";
  // The size test keeps the subtraction from wrapping on names shorter than ".xml".
  if (path.size() < extension.size() || path.compare(path.size() - extension.size(), extension.size(), extension) != 0)
  {
    path += ".xml";
  }
  auto writer = DuzidIdeulationParametersXMLFileWriter::New();
  writer->SetFilename(path.c_str());
  writer->SetObject(parameters);
  writer->WriteFile();
  return true;
}

std::string
GetFilenameExtension(const std::string & fileName)
{
  const std::size_t slash = fileName.find_last_of('/');
  const std::string component = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
  // "/data.d/scan.nii.gz" gives "nii.gz": the folders are cut off first so that their dots do not
  // count.
  const std::size_t dot = component.find('.');
  return dot == std::string::npos ? std::string() : component.substr(dot + 1);
}
