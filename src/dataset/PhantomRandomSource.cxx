/*
 * Derives uniform, normal and integer variates from a Mersenne Twister. The engine is the only
 * state, so results depend on the seed, the stream and the earlier calls.
 */
#include "dataset/PhantomRandomSource.h"

#include <cmath>

namespace
{
std::mt19937
MakeEngine(uint32_t seed, uint32_t stream)
{
  std::seed_seq sequence { seed, stream, 0x5eedu };
  return std::mt19937(sequence);
}
} // namespace

PhantomRandomSource::PhantomRandomSource(uint32_t seed, uint32_t stream)
  : m_Engine(MakeEngine(seed, stream))
{
}

double
PhantomRandomSource::Uniform()
{
  // 27 high bits and 26 low bits make a 53-bit integer: 67108864 is 2^26 and the divisor is 2^53.
  const uint64_t high = m_Engine() >> 5;
  const uint64_t low = m_Engine() >> 6;
  return static_cast<double>(high * 67108864u + low) / 9007199254740992.0;
}

double
PhantomRandomSource::Normal()
{
  constexpr double Pi = 3.14159265358979323846;
  const double     u = 1.0 - Uniform(); // (0, 1]: the logarithm stays finite
  const double     phi = 2.0 * Pi * Uniform();
  return std::sqrt(-2.0 * std::log(u)) * std::cos(phi);
}

uint32_t
PhantomRandomSource::Integer(uint32_t n)
{
  // With n = 10, a draw of 0.73 gives 7.
  return static_cast<uint32_t>(Uniform() * n) % n;
}

void
PhantomRandomSource::FillNormal(float * values, std::size_t count)
{
  constexpr double Pi = 3.14159265358979323846;
  constexpr double Scale = 1.0 / 4294967296.0;
  // An odd count drops the last sine value, yet still uses both draws.
  for (std::size_t i = 0; i < count; i += 2)
  {
    const double u = (static_cast<double>(m_Engine()) + 0.5) * Scale; // (0, 1)
    const double phi = 2.0 * Pi * static_cast<double>(m_Engine()) * Scale;
    const double r = std::sqrt(-2.0 * std::log(u));
    values[i] = static_cast<float>(r * std::cos(phi));
    if (i + 1 < count)
    {
      values[i + 1] = static_cast<float>(r * std::sin(phi));
    }
  }
}
