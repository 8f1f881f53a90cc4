#ifndef quellix_dataset_DataSetSeedWriter_h
#define quellix_dataset_DataSetSeedWriter_h

#include "dataset/TumorSeedShape.h"
#include "dataset/Vec3.h"

#include <cstdint>
#include <string>

/** \class DataSetSeedWriter
 * \brief Writes a tumour seed ball on the grid of an existing data set.
 *
 * The ball (unsigned char, 1 inside) is centred at a given point in the data set's
 * physical space, which must lie in gray or white matter, or placed in deep white
 * matter from a random seed as the phantom places its seed (TumorSeedPlacer). The
 * mid-sagittal plane that separates the hemispheres is taken from the falx (the
 * mean x of the label 4 voxels), or x = 0 when the labels hold no falx.
 */
class DataSetSeedWriter
{
public:
  struct Settings
  {
    bool     useCentre { false };
    Vec3     centre;
    double   radius { 10.0 };
    uint32_t seed { 1 };
    TumorSeedShape::Kind shape { TumorSeedShape::Ball };
    unsigned             nodules { 0 };
  };

  /** Where and how the last Write placed the seed. */
  struct Placement
  {
    Vec3        centre;
    std::string rule;
    unsigned    nodules { 0 };
  };

  /** Writes the seed of the data set in the directory to the file and returns its
   * centre; raises the toolkit's exception naming the file or value at fault. */
  static Vec3 Write(const std::string & dataSetDirectory, const std::string & fileName, const Settings & settings);
  /** Write, telling also the placement rule and the number of nodules placed. */
  static Placement Place(const std::string & dataSetDirectory, const std::string & fileName,
                         const Settings & settings);
};

#endif
