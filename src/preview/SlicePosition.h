#ifndef quellix_preview_SlicePosition_h
#define quellix_preview_SlicePosition_h

#include "preview/PreviewVolume.h"

#include <array>
#include <cstddef>
#include <ostream>
#include <string>

/** \class SlicePosition
 * \brief Where the axial, coronal and sagittal slices of a preview cross: at the
 * centre of the volume, or at the voxel nearest to a physical point in millimetres,
 * such as a point of interest or the centroid of a mask (a tumour seed).
 *
 * A point is kept in physical coordinates (index times spacing plus origin), so that
 * one position picks the same place in every image of a data set whatever its grid;
 * for a stacked tensor file it applies to the volume of mean diffusivity, which has
 * a sixth of the stack's slices.
 */
class SlicePosition
{
public:
  /** The centre of every volume. */
  SlicePosition() = default;
  /** The voxel nearest to a physical point (mm). */
  explicit SlicePosition(const std::array<double, 3> & point);

  /** Parses "X,Y,Z", three finite numbers in mm; raises the toolkit's exception,
   * naming the text, for anything else. */
  static SlicePosition Parse(const std::string & text);

  /** The physical centroid of the non-zero voxels of a mask file; raises the
   * toolkit's exception when the file cannot be read or has no non-zero voxel. */
  static SlicePosition MaskCentroid(const std::string & maskFileName);

  bool                          IsCentral() const { return m_Central; }
  const std::array<double, 3> & GetPoint() const { return m_Point; }

  /** The voxel of a volume that the three slices pass through; raises the toolkit's
   * exception, naming the point and the extent of the volume, when the point lies
   * outside it. */
  std::array<std::size_t, 3> VoxelIn(const PreviewVolume & volume) const;

private:
  bool                  m_Central { true };
  std::array<double, 3> m_Point { { 0.0, 0.0, 0.0 } };
};

/** "centre of the volume" or the point as "(x, y, z) mm". */
std::ostream & operator<<(std::ostream & os, const SlicePosition & position);

#endif
