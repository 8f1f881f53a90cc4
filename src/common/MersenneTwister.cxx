/*
 * Draws pseudo-random 32-bit integers from a state of 624 words and derives the floating-point
 * variates from them. A draw tempers the word at m_Position and moves on; once the words are used
 * up, Regenerate twists the whole state and starts again at word 0. Seed only fills the state and
 * leaves the twist to the next draw. The variates consume integers from this same sequence, so
 * adding, removing or reordering a draw changes all later results.
 */
#include "common/MersenneTwister.h"

#include <algorithm>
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
  // Marks the words as used up, so the next draw twists them first; the raw seeded words are never
  // given out.
  m_Position = StateSize;
}

void
MersenneTwister::Regenerate()
{
  // NeverSeeded is 625, above StateSize, so a first draw without a seed also arrives here.
  if (m_Position == NeverSeeded)
  {
    Seed(5489U);
  }
  // The twist of every word in turn, in place: word k takes word k + 1 and word
  // k + Shift (taken round the end of the state, where the twisted words are
  // read), in three loops without a remainder.
  const auto twist = [](uint32_t current, uint32_t following, uint32_t shifted)
  {
    const uint32_t y = (current & UpperMask) | (following & LowerMask);
    return shifted ^ (y >> 1) ^ ((y & 1U) ? MatrixA : 0U);
  };
  unsigned k = 0;
  for (; k < StateSize - Shift; ++k)
  {
    m_State[k] = twist(m_State[k], m_State[k + 1], m_State[k + Shift]);
  }
  // From k = 227 on, k + 397 passes the end: word 227 reads word 0, which the first loop has
  // already twisted.
  for (; k < StateSize - 1; ++k)
  {
    m_State[k] = twist(m_State[k], m_State[k + 1], m_State[k + Shift - StateSize]);
  }
  m_State[StateSize - 1] = twist(m_State[StateSize - 1], m_State[0], m_State[Shift - 1]);
  m_Position = 0;
}

namespace
{
// Works on a copy, since the next twist needs the untempered word.
inline uint32_t
Tempered(uint32_t y)
{
  y ^= (y >> 11);
  y ^= (y << 7) & 0x9d2c5680U;
  y ^= (y << 15) & 0xefc60000U;
  y ^= (y >> 18);
  return y;
}
} // namespace

uint32_t
MersenneTwister::RandomInteger()
{
  if (m_Position >= StateSize)
  {
    Regenerate();
  }
  return Tempered(m_State[m_Position++]);
}

void
MersenneTwister::RandomIntegers(uint32_t * out, std::size_t count)
{
  while (count > 0)
  {
    if (m_Position >= StateSize)
    {
      Regenerate();
    }
    // At position 600 a request for 50 takes 24 words, twists, then takes 26.
    const std::size_t take = std::min<std::size_t>(count, StateSize - m_Position);
    const uint32_t *  state = m_State + m_Position;
    for (std::size_t i = 0; i < take; ++i)
    {
      out[i] = Tempered(state[i]);
    }
    m_Position += static_cast<unsigned>(take);
    out += take;
    count -= take;
  }
}

uint32_t
MersenneTwister::RandomInteger(uint32_t n)
{
  // Fills in the bits below the highest one of n: 5 gives the mask 7, and 6 and 7 are drawn again.
  // The number of integers consumed therefore varies.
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
  // Separate statements fix the draw order, which C++ leaves open between function arguments.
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
  // u stays between 0 and 1, so the logarithm is finite; its extreme, u = 1 - 2^-33, limits the
  // radius to about 6.76 deviations.
  return mean + std::sqrt(-2.0 * std::log(1.0 - u)) * standardDeviation * std::cos(phi);
}
