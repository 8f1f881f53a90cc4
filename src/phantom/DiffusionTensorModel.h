#ifndef quellix_phantom_DiffusionTensorModel_h
#define quellix_phantom_DiffusionTensorModel_h

#include "dataset/SmoothNoiseField.h"
#include "dataset/TissueTensorMixture.h"
#include "phantom/BrainAnatomyModel.h"

#include <memory>

/** \class DiffusionTensorModel
 * \brief Apparent diffusion tensors of a healthy adult brain: anisotropic in white
 * matter along a smooth fibre field, isotropic in gray matter and CSF.
 *
 * White matter has a mean diffusivity near 0.7e-3 mm^2/s and a fractional
 * anisotropy of 0.55-0.75 (up to 0.78 in the corpus callosum, internal capsule and
 * brainstem), as a prolate tensor around the local fibre direction. The direction
 * is the principal axis of a weighted sum of the dyads of the tracts present at the
 * voxel: left-right through the corpus callosum, radiating from the cerebral
 * peduncles through the internal capsule and corona radiata (superior-inferior),
 * along the brainstem and the cerebellar peduncles, into the gyri perpendicular to
 * the cortex beneath it, and tangential to the surface (antero-posterior
 * association fibres) elsewhere. Summing dyads rather than vectors makes the
 * blend independent of the arbitrary sign of each direction. Gray matter diffuses
 * isotropically at about 0.8e-3 mm^2/s, CSF at about 3e-3 mm^2/s; a voxel's tensor
 * is the probability-weighted mixture of its classes (TissueTensorMixture).
 */
class DiffusionTensorModel
{
public:
  static constexpr double WhiteDiffusivity = TissueTensorMixture::WhiteDiffusivity;
  static constexpr double GrayDiffusivity = TissueTensorMixture::GrayDiffusivity;
  static constexpr double CsfDiffusivity = TissueTensorMixture::CsfDiffusivity;
  static constexpr double BackgroundDiffusivity = TissueTensorMixture::BackgroundDiffusivity;

  explicit DiffusionTensorModel(const BrainAnatomyModel & anatomy);

  /** The six components Dxx, Dxy, Dxz, Dyy, Dyz, Dzz at p, for the given class
   * probabilities of the voxel (summing to one inside the intracranial volume). */
  void Evaluate(const Vec3 &                      p,
                const BrainAnatomyModel::Sample & sample,
                double                            white,
                double                            gray,
                double                            csf,
                double                            tensor[6]) const;

  /** Principal fibre direction and fractional anisotropy of white matter at p. */
  void FibreDirection(const Vec3 & p, const BrainAnatomyModel::Sample & sample, Vec3 & direction, double & fa) const;

private:
  std::unique_ptr<SmoothNoiseField> m_AnisotropyNoise;
  std::unique_ptr<SmoothNoiseField> m_DiffusivityNoise;
};

#endif
