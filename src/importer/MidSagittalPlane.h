#ifndef quellix_importer_MidSagittalPlane_h
#define quellix_importer_MidSagittalPlane_h

#include "itkImage.h"

/** \class MidSagittalPlane
 * \brief The plane between the cerebral hemispheres of a label image, and the falx
 * cerebri on it.
 *
 * The plane is the left-right mirror plane x = m (physical x, towards the subject's
 * left) under which the brain (labels 1 and 2) best overlaps its mirror image,
 * searched within 20 mm of the brain's centroid in steps of half a voxel. A
 * template in standard space is centred on x = 0: when the plane x = 0 overlaps
 * within 0.5 % as well as the best one, it is taken instead.
 *
 * The falx is a sheet one voxel thick on that plane: in every row along x, the
 * voxel nearest the plane becomes label 4 when it is CSF (label 3), brain lies
 * within 10 mm of it on both sides, and no brain lies above it (towards superior)
 * on the plane up to the skull. So the falx fills the interhemispheric fissure
 * from the vault down to the corpus callosum and never crosses the third
 * ventricle or the midline CSF under the brain.
 */
class MidSagittalPlane
{
public:
  using ByteImage = itk::Image<unsigned char, 3>;

  static constexpr double SearchRange = 20.0;
  static constexpr double SnapTolerance = 0.005;
  static constexpr double HemisphereReach = 10.0;

  /** The x position (mm) of the plane; snapped tells whether x = 0 was taken. Labels
   * must be on an axis-aligned grid (identity direction). */
  static double Find(const ByteImage * labels, bool & snapped);

  /** Marks the falx with label 4 on the plane x = midline; returns its voxel count. */
  static std::size_t MarkFalx(ByteImage * labels, double midline);
};

#endif
