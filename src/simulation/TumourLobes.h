#ifndef quellix_simulation_TumourLobes_h
#define quellix_simulation_TumourLobes_h

// The rule by which a smooth field bends the dense tumour (the early infiltration) into lobes.

#include <algorithm>
#include <cmath>

/** The dense tumour t (clamped to 0..1) bent by a positive factor f into
 * t^(1/f): where f > 1 the edge of the core moves outward, where f < 1 it
 * lags, while the saturated inside (t = 1) and the bare tissue (t = 0) stay.
 * The result never exceeds the larger of t and the infiltration (late), so
 * the edema, what the infiltration adds to the tumour, never turns negative
 * where there was none before. */
inline double
BendDenseTumour(double early, double late, double factor)
{
  const double t = std::min(1.0, std::max(0.0, early));
  const double bent = t > 0.0 ? std::pow(t, 1.0 / factor) : 0.0;
  return std::min(bent, std::max(early, late));
}

#endif
