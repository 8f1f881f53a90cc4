#ifndef quellix_simulation_RunSettings_h
#define quellix_simulation_RunSettings_h

#include "xmlio/DuzidIdeulationParameters.h"

#include <string>

/** What the start-up hands to the stages: the checked parameters, the two
 * directories with their trailing "/", and the contrast enhancement mode
 * number (0 ring, 1 uniform, 2 none). */
struct RunSettings
{
  DuzidIdeulationParameters::Pointer Parameters;
  std::string                        InputDirectory;
  std::string                        OutputDirectory;
  int                                ContrastEnhancementMode{ 0 };

  /** Output directory + data set name + suffix. */
  std::string OutputFile(const std::string & suffix) const;
  /** Input directory + relative path. */
  std::string InputFile(const std::string & relativePath) const;
};

#endif
