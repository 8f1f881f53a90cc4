#include "common/MersenneTwister.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{

// The standard library's mt19937 is the reference generator: same
// initialisation, twist and tempering.
TEST(MersenneTwister, NeverSeededAndSeed5489GiveTheReferenceSequence)
{
  const uint32_t  firstOutputs[] = { 3499211612U, 581869302U, 3890346734U, 3586334585U, 545404204U };
  MersenneTwister unseeded;
  MersenneTwister seeded;
  seeded.Seed(5489U);
  for (uint32_t expected : firstOutputs)
  {
    EXPECT_EQ(unseeded.RandomInteger(), expected);
    EXPECT_EQ(seeded.RandomInteger(), expected);
  }
}

TEST(MersenneTwister, MatchesReferenceOverSeveralRegenerations)
{
  for (uint32_t seed : { 0U, 1U, 87584359U, 4294967295U })
  {
    std::mt19937    reference(seed);
    MersenneTwister generator;
    generator.Seed(seed);
    for (int i = 0; i < 5000; ++i)
    {
      ASSERT_EQ(generator.RandomInteger(), reference()) << "seed " << seed << " draw " << i;
    }
  }
}

// The block draw gives the same integers as the one-at-a-time draw, in pieces
// that start and end anywhere in the state, cross its regenerations and
// alternate with single draws.
TEST(MersenneTwister, BlockDrawsContinueTheReferenceSequence)
{
  std::mt19937    reference(87584359U);
  MersenneTwister generator;
  generator.Seed(87584359U);
  std::vector<uint32_t> drawn;
  for (std::size_t count : { 0, 1, 622, 624, 1, 2000, 624 * 3 + 5 })
  {
    drawn.assign(count + 1, 0U);
    generator.RandomIntegers(drawn.data(), count);
    for (std::size_t i = 0; i < count; ++i)
      ASSERT_EQ(drawn[i], reference()) << "piece of " << count << ", draw " << i;
    EXPECT_EQ(drawn[count], 0U); // nothing written past the piece
    EXPECT_EQ(generator.RandomInteger(), reference());
  }
  MersenneTwister unseeded;
  uint32_t        first = 0;
  unseeded.RandomIntegers(&first, 1);
  EXPECT_EQ(first, 3499211612U); // a generator never seeded starts as seeded with 5489
}

TEST(MersenneTwister, DerivedDrawsFollowTheirFormulas)
{
  std::mt19937    reference(87584359U);
  MersenneTwister generator;
  generator.Seed(87584359U);

  EXPECT_EQ(generator.RandomUniform(), reference() * (1.0 / 4294967295.0));

  const uint32_t a = reference() >> 5;
  const uint32_t b = reference() >> 6;
  EXPECT_EQ(generator.RandomUniform53(), (a * 67108864.0 + b) / 9007199254740992.0);

  EXPECT_EQ(generator.RandomUniformOpen(), (reference() + 0.5) / 4294967296.0);

  const double   u = (reference() + 0.5) / 4294967296.0;
  const uint32_t c = reference() >> 5;
  const uint32_t d = reference() >> 6;
  const double   phi = 2.0 * 3.14159265358979323846 * ((c * 67108864.0 + d) / 9007199254740992.0);
  EXPECT_DOUBLE_EQ(generator.RandomNormal(3.0, 2.0), 3.0 + std::sqrt(-2.0 * std::log(1.0 - u)) * 2.0 * std::cos(phi));

  // Exactly two raw draws per normal variate: the streams stay aligned.
  EXPECT_EQ(generator.RandomInteger(), reference());
}

TEST(MersenneTwister, RandomIntegerMasksAndRejects)
{
  MersenneTwister generator;
  generator.Seed(1234U);
  std::mt19937 reference(1234U);
  for (int i = 0; i < 200; ++i)
  {
    uint32_t expected;
    do
    {
      expected = reference() & 7U;
    } while (expected > 5U);
    ASSERT_EQ(generator.RandomInteger(5U), expected);
  }
  for (int i = 0; i < 20; ++i)
  {
    EXPECT_EQ(generator.RandomInteger(0U), 0U);
  }
  // n = 0 consumes one raw draw per call.
  for (int i = 0; i < 20; ++i)
  {
    reference();
  }
  EXPECT_EQ(generator.RandomInteger(), reference());
}

TEST(MersenneTwister, UniformRangesIncludeOrExcludeTheEnds)
{
  MersenneTwister generator;
  generator.Seed(7U);
  for (int i = 0; i < 100000; ++i)
  {
    const double open = generator.RandomUniformOpen();
    ASSERT_GT(open, 0.0);
    ASSERT_LT(open, 1.0);
    const double half = generator.RandomUniform53();
    ASSERT_GE(half, 0.0);
    ASSERT_LT(half, 1.0);
  }
}

TEST(MersenneTwister, GlobalInstanceIsOneObject)
{
  EXPECT_EQ(MersenneTwister::GetGlobalInstance(), MersenneTwister::GetGlobalInstance());
}

} // namespace
