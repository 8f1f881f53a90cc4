#include "common/MersenneTwister.h"

#include <cmath>

namespace
{
constexpr unsigned Shift = 397;
constexpr uint32_t MatrixA = 0x9908b0dfU;
constexpr uint32_t UpperMask = 0x80000000U;
constexpr uint32_t LowerMask = 0x7fffffffU;
constexpr double   Pi = 3.14159265358979323846;
} // namespace

MersenneTwister *
MersenneTwister::GetGlobalInstance()
{
  static MersenneTwister instance;
  return &instance;
}

void
MersenneTwister::Seed(uint32_t seed)
{
  m_State[0] = seed;
  for (unsigned i = 1; i < StateSize; ++i)
  {
    m_State[i] = 1812433253U * (m_State[i - 1] ^ (m_State[i - 1] >> 30)) + i;
  }
  m_Position = StateSize;
}

void
MersenneTwister::Regenerate()
{
  if (m_Position == NeverSeeded)
  {
    Seed(5489U);
  }
  for (unsigned k = 0; k < StateSize; ++k)
  {
    const uint32_t y = (m_State[k] & UpperMask) | (m_State[(k + 1) % StateSize] & LowerMask);
    m_State[k] = m_State[(k + Shift) % StateSize] ^ (y >> 1) ^ ((y & 1U) ? MatrixA : 0U);
  }
  m_Position = 0;
}

uint32_t
MersenneTwister::RandomInteger()
{
  if (m_Position >= StateSize)
  {
    Regenerate();
  }
  uint32_t y = m_State[m_Position++];
  y ^= (y >> 11);
  y ^= (y << 7) & 0x9d2c5680U;
  y ^= (y << 15) & 0xefc60000U;
  y ^= (y >> 18);
  return y;
}

uint32_t
MersenneTwister::RandomInteger(uint32_t n)
{
  uint32_t mask = n;
  mask |= mask >> 1;
  mask |= mask >> 2;
  mask |= mask >> 4;
  mask |= mask >> 8;
  mask |= mask >> 16;
  uint32_t value;
  do
  {
    value = RandomInteger() & mask;
  } while (value > n);
  return value;
}

double
MersenneTwister::RandomUniform()
{
  return static_cast<double>(RandomInteger()) * (1.0 / 4294967295.0);
}

double
MersenneTwister::RandomUniform53()
{
  const uint32_t a = RandomInteger() >> 5;
  const uint32_t b = RandomInteger() >> 6;
  return (a * 67108864.0 + b) * (1.0 / 9007199254740992.0);
}

double
MersenneTwister::RandomUniformOpen()
{
  return (static_cast<double>(RandomInteger()) + 0.5) * (1.0 / 4294967296.0);
}

double
MersenneTwister::RandomNormal(double mean, double standardDeviation)
{
  const uint32_t radius = RandomInteger();
  const uint32_t angleHigh = RandomInteger();
  const uint32_t angleLow = RandomInteger();
  return NormalFromIntegers(radius, angleHigh, angleLow, mean, standardDeviation);
}

double
MersenneTwister::NormalFromIntegers(uint32_t radius, uint32_t angleHigh, uint32_t angleLow, double mean,
                                    double standardDeviation)
{
  // RandomUniformOpen and RandomUniform53 of these integers.
  const double u = (static_cast<double>(radius) + 0.5) * (1.0 / 4294967296.0);
  const double phi =
    2.0 * Pi * (((angleHigh >> 5) * 67108864.0 + (angleLow >> 6)) * (1.0 / 9007199254740992.0));
  return mean + std::sqrt(-2.0 * std::log(1.0 - u)) * standardDeviation * std::cos(phi);
}
