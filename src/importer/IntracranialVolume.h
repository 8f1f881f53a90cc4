#ifndef quellix_importer_IntracranialVolume_h
#define quellix_importer_IntracranialVolume_h

#include "itkImage.h"

/** \class IntracranialVolume
 * \brief The intracranial volume of a brain given by tissue maps, and the signed
 * distance to its surface.
 *
 * Without a CSF map the intracranial volume is estimated from the brain (gray plus
 * white matter at least 0.5): the brain is dilated by ClosingRadius (5 mm), which
 * bridges the sulci, the interhemispheric and the Sylvian fissures, and eroded
 * again by ClosingRadius - SubarachnoidLayer (3 mm), which leaves a layer of
 * SubarachnoidLayer (2 mm) of CSF over the gyral crowns as the subarachnoid space;
 * enclosed holes (the ventricles) are filled. Distances are Euclidean in
 * millimetres, exact on the voxel grid and independent of the thread count.
 */
class IntracranialVolume
{
public:
  using ByteImage = itk::Image<unsigned char, 3>;
  using FloatImage = itk::Image<float, 3>;

  static constexpr double ClosingRadius = 5.0;
  static constexpr double SubarachnoidLayer = 2.0;

  /** The intracranial mask (1 inside) estimated from a brain mask (non-zero inside). */
  static ByteImage::Pointer FromBrain(const ByteImage * brain);

  /** Signed distance to the surface of a mask (non-zero inside), negative inside, mm. */
  static FloatImage::Pointer SignedDistance(const ByteImage * mask);

  /** Sets every voxel of value 0 that no 6-connected path of 0 voxels joins to the
   * border of the image to 1. */
  static void FillHoles(ByteImage * mask);
};

#endif
