#ifndef quellix_simulation_RunSettings_h
#define quellix_simulation_RunSettings_h

#include "xmlio/DuzidIdeulationParameters.h"

#include <string>

class FileWriteQueue;

/** What the start-up hands to the stages: the checked parameters, the two
 * directories with their trailing "/", the contrast enhancement mode
 * number (0 ring, 1 uniform, 2 none) and the run's output queue. */
struct RunSettings
{
  DuzidIdeulationParameters::Pointer Parameters;
  std::string                        InputDirectory;
  std::string                        OutputDirectory;
  int                                ContrastEnhancementMode{ 0 };
  /** Where the stages hand their output files; null writes them at once. */
  FileWriteQueue * Writer{ nullptr };

  /** Output directory + data set name + suffix. */
  std::string OutputFile(const std::string & suffix) const;
  /** Input directory + relative path. */
  std::string InputFile(const std::string & relativePath) const;
};

#endif
