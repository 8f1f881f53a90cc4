#ifndef quellix_simulation_RunSimulation_h
#define quellix_simulation_RunSimulation_h

#include "xmlio/DuzidIdeulationParameters.h"

/** One complete simulation run, stage after stage, each stage writing its
 * outputs as soon as they exist. Returns the process exit status for the
 * outcomes that are not exceptions (0 success, -1 when the output directory
 * cannot be created); every other failure is thrown. */
int RunSimulation(DuzidIdeulationParameters::Pointer parameters);

#endif
