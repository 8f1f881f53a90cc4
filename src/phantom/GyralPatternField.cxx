/*
 * Builds a random scalar field as a sum of plane cosine waves, drawn once in the constructor and
 * then summed by Evaluate together with their exact gradient.
 */
#include "phantom/GyralPatternField.h"

#include <cmath>

GyralPatternField::GyralPatternField(PhantomRandomSource & random,
                                     unsigned              numberOfWaves,
                                     double                meanWavelength,
                                     double                spread)
{
  constexpr double Pi = 3.14159265358979323846;
  // A wave of random phase has variance amplitude^2 / 2, so the sum has unit variance for any
  // count: 32 waves get 0.25 each.
  const double     amplitude = std::sqrt(2.0 / std::max(numberOfWaves, 1u));
  m_Waves.reserve(numberOfWaves);
  for (unsigned w = 0; w < numberOfWaves; ++w)
  {
    // A uniform cosine, not a uniform angle, spreads the directions evenly over the sphere. The
    // order of the draws fixes the pattern a seed gives.
    const double cosTheta = random.Uniform(-1.0, 1.0);
    const double phi = random.Uniform(0.0, 2.0 * Pi);
    const double sinTheta = std::sqrt(std::max(0.0, 1.0 - cosTheta * cosTheta));
    const double wavelength = meanWavelength * (1.0 + spread * random.Uniform(-1.0, 1.0));
    const double k = 2.0 * Pi / wavelength;
    Wave         wave;
    wave.k = Vec3(sinTheta * std::cos(phi), sinTheta * std::sin(phi), cosTheta) * k;
    wave.phase = random.Uniform(0.0, 2.0 * Pi);
    wave.amplitude = amplitude;
    m_Waves.push_back(wave);
  }
}

double
GyralPatternField::Evaluate(const Vec3 & q, Vec3 & gradient) const
{
  // Single-precision trigonometry: the phases stay below a few hundred radians, where
  // float keeps them to a thousandth of a radian, far finer than a voxel.
  double value = 0.0;
  gradient = Vec3();
  for (const Wave & w : m_Waves)
  {
    const float argument = static_cast<float>(w.k.Dot(q) + w.phase);
    value += w.amplitude * std::cos(argument);
    gradient += w.k * (-w.amplitude * std::sin(argument));
  }
  return value;
}
