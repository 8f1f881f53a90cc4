// Counter-based random numbers of the acquisition model.
#include "acquisition/AcquisitionRandom.h"

#include <cmath>

std::uint64_t
AcquisitionRandom::Mix(std::uint64_t x)
{
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

AcquisitionRandom::AcquisitionRandom(std::uint64_t seed, const std::string & name)
{
  // FNV-1a of the name, then mixed with the seed: different names give
  // unrelated streams for one seed.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : name)
  {
    hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  }
  m_Key = Mix(Mix(seed) ^ hash);
}

std::uint64_t
AcquisitionRandom::Bits(std::uint64_t n) const
{
  return Mix(m_Key ^ Mix(n));
}

double
AcquisitionRandom::Uniform(std::uint64_t n) const
{
  return static_cast<double>(Bits(n) >> 11) * (1.0 / 9007199254740992.0);
}

void
AcquisitionRandom::NormalPair(std::uint64_t n, double & first, double & second) const
{
  // Two uniforms of the pair: 1 - u lies in (0, 1], so the logarithm is finite.
  const double u = 1.0 - Uniform(2 * n);
  const double v = Uniform(2 * n + 1);
  const double radius = std::sqrt(-2.0 * std::log(u));
  const double angle = 6.283185307179586 * v;
  first = radius * std::cos(angle);
  second = radius * std::sin(angle);
}
