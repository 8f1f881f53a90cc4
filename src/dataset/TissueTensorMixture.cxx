#include "dataset/TissueTensorMixture.h"

#include <cmath>

void
TissueTensorMixture::Background(double tensor[6])
{
  tensor[0] = tensor[3] = tensor[5] = BackgroundDiffusivity;
  tensor[1] = tensor[2] = tensor[4] = 0.0;
}

void
TissueTensorMixture::Isotropic(double gray, double csf, double variation, double tensor[6])
{
  const double isotropic =
    gray * GrayDiffusivity * (1.0 + 0.03 * variation) + csf * CsfDiffusivity * (1.0 + 0.02 * variation);
  tensor[0] = tensor[3] = tensor[5] = isotropic;
  tensor[1] = tensor[2] = tensor[4] = 0.0;
}

void
TissueTensorMixture::AddWhite(double white, double variation, const Vec3 & e, double fa, double tensor[6])
{
  // Prolate tensor of mean diffusivity md: l1 = md (1 + 2a), l2 = l3 = md (1 - a),
  // whose anisotropy is 3a / sqrt(3 + 6a^2); solved here for a.
  const double md = WhiteDiffusivity * (1.0 + 0.03 * variation);
  const double a = fa * std::sqrt(3.0 / (9.0 - 6.0 * fa * fa));
  const double radial = md * (1.0 - a);
  const double excess = 3.0 * a * md; // l1 - l2
  tensor[0] += white * (radial + excess * e.x * e.x);
  tensor[1] += white * (excess * e.x * e.y);
  tensor[2] += white * (excess * e.x * e.z);
  tensor[3] += white * (radial + excess * e.y * e.y);
  tensor[4] += white * (excess * e.y * e.z);
  tensor[5] += white * (radial + excess * e.z * e.z);
}
