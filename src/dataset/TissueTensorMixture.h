#ifndef quellix_dataset_TissueTensorMixture_h
#define quellix_dataset_TissueTensorMixture_h

#include "dataset/Vec3.h"

/** \class TissueTensorMixture
 * \brief Apparent diffusion tensors of the tissue classes of a healthy adult brain,
 * mixed by the class probabilities of a voxel.
 *
 * White matter diffuses along its fibres: a prolate tensor around the fibre
 * direction with a mean diffusivity near 0.7e-3 mm^2/s and the given fractional
 * anisotropy. Gray matter diffuses isotropically at about 0.8e-3 mm^2/s, CSF at about
 * 3e-3 mm^2/s. A smooth variation (a field of unit variance) changes the
 * diffusivities by a few percent, as they vary in real tissue. Outside the
 * intracranial volume a tiny isotropic tensor keeps every tensor positive definite.
 * Tensors are the six components Dxx, Dxy, Dxz, Dyy, Dyz, Dzz.
 */
class TissueTensorMixture
{
public:
  static constexpr double WhiteDiffusivity = 0.70e-3;
  static constexpr double GrayDiffusivity = 0.80e-3;
  static constexpr double CsfDiffusivity = 3.0e-3;
  static constexpr double BackgroundDiffusivity = 1.0e-5;

  /** The tensor outside the intracranial volume. */
  static void Background(double tensor[6]);
  /** Sets the tensor to the isotropic share of gray matter and CSF. */
  static void Isotropic(double gray, double csf, double variation, double tensor[6]);
  /** Adds the white-matter share: a prolate tensor along the unit direction with the
   * given fractional anisotropy. */
  static void AddWhite(double white, double variation, const Vec3 & direction, double fa, double tensor[6]);
};

#endif
