#ifndef quellix_phantom_GyralPatternField_h
#define quellix_phantom_GyralPatternField_h

#include "dataset/PhantomRandomSource.h"
#include "dataset/Vec3.h"

#include <vector>

/** \class GyralPatternField
 * \brief A random superposition of plane waves of nearly one wavelength, whose zero
 * set on the brain surface traces the meandering lines of the sulci.
 *
 * The nodal lines of a random wave of a single wavelength form a labyrinth of
 * curved, branching and interrupted lines about half a wavelength apart: on a
 * surface they look much like the sulcal pattern of a human cortex, whose gyri are
 * roughly a centimetre wide. The field is evaluated on points projected onto the
 * pial surface, so that each sulcus runs perpendicular to the surface into the
 * depth; its value and gradient give the distance to the nearest sulcus.
 */
class GyralPatternField
{
public:
  /** Draws the wave vectors (uniform directions, wavelengths spread by the given
   * fraction around the mean) and the phases from the stream. */
  GyralPatternField(PhantomRandomSource & random, unsigned numberOfWaves, double meanWavelength, double spread);

  /** Field value at q, and its gradient through the last argument. */
  double Evaluate(const Vec3 & q, Vec3 & gradient) const;

private:
  struct Wave
  {
    Vec3   k;
    double phase;
    double amplitude;
  };
  std::vector<Wave> m_Waves;
};

#endif
