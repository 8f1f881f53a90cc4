#ifndef quellix_simulation_StartUp_h
#define quellix_simulation_StartUp_h

#include "simulation/RunSettings.h"

/** The start-up of a run, up to the first stage: validation, seeds, output
 * directory, parameter copy, log file, banner and listing, and the late checks
 * of early time, kappa and contrast mode.
 *
 * Returns false when the output directory cannot be created (the message is
 * already on standard error); raises std::runtime_error for invalid values. */
bool StartUp(DuzidIdeulationParameters * parameters, RunSettings & settings);

/** The contrast enhancement mode number of a type name (case-insensitive);
 * raises std::runtime_error for an unknown name. */
int ContrastEnhancementModeOf(const std::string & type);

#endif
