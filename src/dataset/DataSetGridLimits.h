// The grids a data set may have: voxel sizes and voxel counts the commands accept
// before they allocate or search anything on them.
#ifndef quellix_dataset_DataSetGridLimits_h
#define quellix_dataset_DataSetGridLimits_h

#include <array>
#include <cstddef>
#include <string>

/** \class DataSetGridLimits
 * \brief Bounds on the grid of a healthy-brain data set, checked before any work.
 *
 * A brain is imaged at 0.1 to 10 mm: finer voxels make the searches over the brain
 * (the mid-sagittal plane, the seed placement) run for days, coarser ones leave a
 * brain of a few voxels. The voxel count is bounded by what a run holds in memory
 * many times over (probabilities, fields, tensors): 2^26 (about 67 million) voxels,
 * 406^3, more than a 0.5 mm whole-head image. Refusals name the bound and the grid.
 */
class DataSetGridLimits
{
public:
  static constexpr double      MinSpacing = 0.1;
  static constexpr double      MaxSpacing = 10.0;
  static constexpr std::size_t MaxVoxels = std::size_t(1) << 26;
  /** The largest tumour seed radius, mm: a ball of 50 mm fills half a brain. */
  static constexpr double MaxSeedRadius = 50.0;

  /** "80 x 96 x 80 voxels of (2, 2, 2) mm". */
  static std::string GridText(const std::array<std::size_t, 3> & size, const std::array<double, 3> & spacing);

  /** Raises the toolkit's exception "<what>: ..." when a spacing lies outside
   * MinSpacing..MaxSpacing (or is not a number) or the grid holds more than
   * MaxVoxels voxels. */
  static void Check(const std::string &                what,
                    const std::array<std::size_t, 3> & size,
                    const std::array<double, 3> &      spacing);
};

#endif
