#ifndef quellix_common_SmoothStep_h
#define quellix_common_SmoothStep_h

#include <algorithm>

/** The cubic smooth step rising from 0 at level - width/2 to 1 at level + width/2
 * (its 10-90 % rise takes 0.6 of the width), with zero slope at both ends. */
inline double
SmoothStep(double value, double level, double width)
{
  const double t = std::clamp((value - level) / width + 0.5, 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

#endif
