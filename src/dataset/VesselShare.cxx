/*
 * Computes vessel shares from labels and signed distances, and scales a share between 0 and 1 to a
 * byte.
 */
#include "dataset/VesselShare.h"

#include <algorithm>
#include <cmath>

double
VesselShare::Pial(unsigned char label, double intracranialDistance)
{
  return label == 3 && intracranialDistance > -PialDepth ? PialVesselShare : 0.0;
}

double
VesselShare::Tube(double signedDistance, double h)
{
  // With h = 2, a distance of 0.5 gives 0.25.
  return std::min(1.0, std::max(0.0, 0.5 - signedDistance / h));
}

unsigned char
VesselShare::Byte(double share)
{
  return static_cast<unsigned char>(std::lround(255.0 * share));
}
