#ifndef quellix_phantom_VesselTreeModel_h
#define quellix_phantom_VesselTreeModel_h

#include "phantom/BrainAnatomyModel.h"
#include "dataset/PhantomGrid.h"
#include "phantom/SweptTube.h"

#include "itkImage.h"

#include <vector>

/** \class VesselTreeModel
 * \brief The larger intracranial vessels and the choroid plexus, as tubes placed on
 * the phantom's anatomy.
 *
 * Superior sagittal and transverse sinuses along the inner skull surface; the
 * pericallosal arteries over the corpus callosum in the interhemispheric fissure;
 * the middle cerebral arteries from the basal cisterns along the insula in the
 * Sylvian fissures; the basilar artery in front of the pons; a few cortical veins
 * in the subarachnoid space draining up to the sagittal sinus; and the choroid
 * plexus along the floor of the lateral ventricles, thickest (the glomus) in the
 * atria; and a diffuse share of blood in the subarachnoid CSF under the skull,
 * where the pial vessel net runs. The vessel probability of a voxel is the share of it covered by the
 * nearest tube, stored as 0..255 and zero outside the intracranial volume.
 */
class VesselTreeModel
{
public:
  using ByteImage = itk::Image<unsigned char, 3>;

  explicit VesselTreeModel(const BrainAnatomyModel & anatomy);

  /** Vessel probability (0..255) on the grid; voxels with label 0 stay 0. */
  ByteImage::Pointer Rasterize(const PhantomGrid & grid, const ByteImage * labels) const;

  const std::vector<SweptTube> & GetTubes() const { return m_Tubes; }

private:
  /** Point on the inner skull surface along a ray, moved inwards by the given depth. */
  Vec3 SurfacePoint(const Vec3 & origin, const Vec3 & direction, double depth) const;

  const BrainAnatomyModel & m_Anatomy;
  std::vector<SweptTube>    m_Tubes;
};

#endif
