#ifndef quellix_simulation_LoadDataSet_h
#define quellix_simulation_LoadDataSet_h

#include "simulation/HealthyBrainDataSet.h"
#include "simulation/RunSettings.h"

/** Reads the healthy-brain data set and the tumour seed in the fixed order,
 * announcing each step in the log. Raises an error naming the file for a
 * missing or point-less mesh, an image on another grid than "labels.mha", or
 * tensors whose mean diffusivity is nowhere positive. */
HealthyBrainDataSet LoadDataSet(const RunSettings & settings);

#endif
