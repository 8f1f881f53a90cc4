// The outline of a tumour seed: ball or lobulated mass, with satellite nodules.
#include "dataset/TumorSeedShape.h"

#include "dataset/PhantomRandomSource.h"

#include <algorithm>
#include <cmath>

namespace
{
// The outline and the nodules use separate stream numbers, so the two sets of draws are kept apart
// under one seed.
constexpr uint32_t ShapeStream = 301;
constexpr uint32_t NoduleStream = 302;
constexpr int      Lobes = 5;
constexpr double   Kappa = 3.0;
constexpr double   Amplitude = 0.55;
constexpr int      TriesPerNodule = 24;

Vec3
RandomDirection(PhantomRandomSource & random)
{
  // A uniform height combined with a uniform angle spreads directions evenly over the sphere. The
  // clamp below keeps round-off from putting a negative number under the root.
  const double z = random.Uniform(-1.0, 1.0);
  const double phi = random.Uniform(0.0, 2.0 * M_PI);
  const double s = std::sqrt(std::max(0.0, 1.0 - z * z));
  return Vec3(s * std::cos(phi), s * std::sin(phi), z);
}
} // namespace

TumorSeedShape::TumorSeedShape(Kind kind, double radius, unsigned nodules, uint32_t seed)
  : m_Kind(kind)
  , m_Radius(radius)
  , m_OuterRadius(radius)
{
  if (kind == Lobulated)
  {
    PhantomRandomSource random(seed, ShapeStream);
    for (int j = 0; j < Lobes; ++j)
    {
      m_Directions.push_back(RandomDirection(random));
      m_Heights.push_back(random.Uniform(0.5, 1.0));
    }
    // Mean of the bumps over the sphere, and the largest radius, on a fixed
    // set of directions (a spiral of nearly even spacing).
    const int n = 2000;
    double    sum = 0.0;
    double    highest = 0.0;
    for (int i = 0; i < n; ++i)
    {
      // Heights sit at band midpoints, from 0.9995 down to -0.9995 for n = 2000, so the root below
      // needs no clamp.
      const double z = 1.0 - (2.0 * i + 1.0) / n;
      const double phi = i * M_PI * (3.0 - std::sqrt(5.0));
      const double s = std::sqrt(1.0 - z * z);
      const double b = RawBumps(Vec3(s * std::cos(phi), s * std::sin(phi), z));
      sum += b;
      highest = std::max(highest, b);
    }
    m_MeanBumps = sum / n;
    // The extra 1 mm allows for a peak lying between the sampled directions, because ContainsMain
    // rejects offsets beyond this radius without evaluating the bumps.
    m_OuterRadius = radius * std::max(0.6, 1.0 + Amplitude * (highest - m_MeanBumps)) + 1.0;
  }
  PhantomRandomSource random(seed, NoduleStream);
  for (unsigned k = 0; k < nodules; ++k)
  {
    std::vector<Vec3> tries;
    for (int t = 0; t < TriesPerNodule; ++t)
    {
      const Vec3   u = RandomDirection(random);
      const double distance = random.Uniform(1.8, 2.4) * radius;
      // For a radius of 10 mm the candidates lie 18 to 24 mm from the main centre.
      tries.push_back(u * distance);
    }
    m_NoduleCandidates.push_back(tries);
  }
}

double
TumorSeedShape::RawBumps(const Vec3 & direction) const
{
  double b = 0.0;
  for (std::size_t j = 0; j < m_Directions.size(); ++j)
  {
    // A bump equals its height along its own direction and falls to exp(-6), about 0.0025 of it,
    // on the opposite side.
    b += m_Heights[j] * std::exp(Kappa * (direction.Dot(m_Directions[j]) - 1.0));
  }
  return b;
}

double
TumorSeedShape::RadiusAlong(const Vec3 & direction) const
{
  if (m_Kind == Ball)
  {
    return m_Radius;
  }
  return m_Radius * std::max(0.6, 1.0 + Amplitude * (RawBumps(direction) - m_MeanBumps));
}

bool
TumorSeedShape::ContainsMain(const Vec3 & offset) const
{
  const double r2 = offset.Dot(offset);
  if (m_Kind == Ball)
  {
    return r2 <= m_Radius * m_Radius;
  }
  // The centre has no direction, and the scaling by 1 / r below would divide by zero.
  if (r2 == 0.0)
  {
    return true;
  }
  const double r = std::sqrt(r2);
  if (r > m_OuterRadius)
  {
    return false;
  }
  return r <= RadiusAlong(offset * (1.0 / r));
}
