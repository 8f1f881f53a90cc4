#ifndef quellix_phantom_PhantomParameterFile_h
#define quellix_phantom_PhantomParameterFile_h

#include <string>

/** \class PhantomParameterFile
 * \brief The parameter file that makes a phantom data set run as it is: the data set
 * name, the absolute input directory, the output directory and the seed file; every
 * other parameter is left out and so keeps its default.
 *
 * Written as an XML declaration, the root element "tumor-simulation-parameters" and
 * one element per line. Values are written with &, < and > escaped, so that a path
 * holding them still reads back verbatim.
 */
class PhantomParameterFile
{
public:
  std::string DatasetName { "phantom" };
  std::string InputDirectory;
  std::string OutputDirectory;
  std::string DeformationSeedFileName;

  /** Writes the file; false when it cannot be opened or written. */
  bool Write(const std::string & fileName) const;

  /** The text with &, < and > replaced by their character entities. */
  static std::string EscapeText(const std::string & text);
};

#endif
