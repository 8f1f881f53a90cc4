/*
 * Writes a small XML file to an output stream one element at a time, passing each element value
 * through EscapeText while the element names go out as given.
 */
#include "phantom/PhantomParameterFile.h"

#include <fstream>

std::string
PhantomParameterFile::EscapeText(const std::string & text)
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

bool
PhantomParameterFile::Write(const std::string & fileName) const
{
  std::ofstream file(fileName, std::ios::out | std::ios::trunc);
  if (!file)
  {
    return false;
  }
  const auto element = [&file](const char * name, const std::string & value)
  { file << "<" << name << ">" << EscapeText(value) << "</" << name << ">\n"; };
  file << "<?xml version=\"1.0\"?>\n";
  file << "<tumor-simulation-parameters>\n";
  element("dataset-name", DatasetName);
  element("input-directory", InputDirectory);
  element("output-directory", OutputDirectory);
  element("deformation-seed", DeformationSeedFileName);
  file << "</tumor-simulation-parameters>\n";
  // Closing flushes what is still buffered, so a write error that shows up only now, such as a
  // full disk, is still seen in the stream state returned below.
  file.close();
  return static_cast<bool>(file);
}
