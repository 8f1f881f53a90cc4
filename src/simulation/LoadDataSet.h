#ifndef quellix_simulation_LoadDataSet_h
#define quellix_simulation_LoadDataSet_h

#include "simulation/HealthyBrainDataSet.h"
#include "simulation/RunSettings.h"

/** Reads the healthy-brain data set and the tumour seed in the fixed order,
 * announcing each step in the log. Raises an error naming the file for a
 * missing or point-less mesh, an image on another grid than "labels.mha", or
 * tensors whose mean diffusivity is nowhere positive. The textures are only
 * checked (header: existence and grid); ReadTexture reads them later. */
HealthyBrainDataSet LoadDataSet(const RunSettings & settings);

/** Reads one texture of the data set and checks it against the data set's
 * grid again (the same errors as at loading). */
HealthyBrainDataSet::FloatImageType::Pointer ReadTexture(const HealthyBrainDataSet & data,
                                                        const std::string & fileName);

/** The four healthy probabilities again, as the loading prepared them (read
 * side by side, checked against the grid, divided by 255). */
DynArray<HealthyBrainDataSet::FloatImageType::Pointer> ReadProbabilities(const HealthyBrainDataSet & data);

#endif
