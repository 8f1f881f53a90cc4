/*
 * Checks AddNormalNoise against plain reference loops that draw one RandomNormal at a time. Both
 * sides start from equal float arrays and equally seeded generators. The loop fills the expected
 * arrays, while AddNormalNoise changes the actual arrays in place through raw pointers. The arrays
 * are then compared byte for byte, and one further draw from both generators shows whether they
 * stand at the same place. The thread count is a process-wide ITK setting, so each test saves it
 * first and puts it back at the end.
 */
#include "common/NormalNoise.h"

#include <gtest/gtest.h>
#include <itkMultiThreaderBase.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace
{

// The block-wise noise against the loop it replaces, one RandomNormal per value in voxel
// order: the same floats bit for bit and the generator at the same next draw, for counts
// inside one block, across a block boundary and on one, with one and with three targets.
TEST(NormalNoise, EqualsTheOneValueAtATimeLoopBitForBit)
{
  struct Case
  {
    std::size_t         Count;
    // One entry per target; its length decides how many arrays the case has.
    std::vector<double> Deviations;
    unsigned            Threads;
  };
  // 65536 + 7 leaves 7 values after a full run of 65536, while 2 * 65536 ends exactly on a
  // multiple.
  const Case     cases[] = { { 1, { 25.0, 25.0, 144.0 }, 2 },
                             { 65536 + 7, { 25.0, 25.0, 144.0 }, 3 },
                             { 2 * 65536, { 144.0 }, 1 },
                             { 0, { 144.0 }, 2 } };
  const unsigned saved = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.Count);
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(c.Threads);
    std::vector<std::vector<float>> expected(c.Deviations.size()), actual(c.Deviations.size());
    for (std::size_t t = 0; t < c.Deviations.size(); ++t)
    {
      // The start values differ between targets, so noise written to the wrong array shows: for i
      // = 4097, target 1 starts at 1 * 2.5 = 2.5.
      for (std::size_t i = 0; i < c.Count; ++i)
        expected[t].push_back(static_cast<float>(i % 4096) * (t + 1.5f));
      actual[t] = expected[t];
    }
    MersenneTwister loop;
    MersenneTwister blocks;
    loop.Seed(4711);
    blocks.Seed(4711);
    // The target loop is the inner one, which fixes the order of the draws: with three targets,
    // value i of target t gets call number 3 * i + t. Swapping the loops would hand the same draws
    // to other values.
    for (std::size_t i = 0; i < c.Count; ++i)
      for (std::size_t t = 0; t < c.Deviations.size(); ++t)
        expected[t][i] = static_cast<float>(expected[t][i] + loop.RandomNormal(0.0, c.Deviations[t]));
    // The targets hold pointers into the actual arrays, which must not be resized until the
    // comparison is done.
    std::vector<NoiseTarget> targets;
    for (std::size_t t = 0; t < c.Deviations.size(); ++t)
      targets.push_back({ actual[t].data(), c.Deviations[t] });
    AddNormalNoise(blocks, targets, c.Count);
    // With a count of 0 the vectors are empty and data() may be null, which memcmp must not be
    // given, so the count is tested first.
    for (std::size_t t = 0; t < c.Deviations.size(); ++t)
      EXPECT_TRUE(c.Count == 0 || std::memcmp(expected[t].data(), actual[t].data(), c.Count * sizeof(float)) == 0)
        << "target " << t;
    // Equal next draws show that both sides used up the same amount of the sequence; for a count
    // of 0, AddNormalNoise must have drawn nothing.
    EXPECT_EQ(loop.RandomInteger(), blocks.RandomInteger());
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(saved);
}

// Several streams at once against each stream's own one-value-at-a-time loop:
// real and magnitude targets mixed within a stream, counts inside one block and
// over several, one to three threads; each generator ends at the loop's next draw.
TEST(NormalNoise, StreamsSideBySideEqualTheirOwnLoops)
{
  struct Target
  {
    double Deviation;
    bool   Magnitude;
  };
  // Per voxel, the first stream calls RandomNormal 2 + 1 + 2 = 5 times, the second once and the
  // third twice.
  const std::vector<std::vector<Target>> streams = { { { 25.0, true }, { 25.0, false }, { 144.0, true } },
                                                     { { 144.0, false } },
                                                     { { 30.0, true } } };
  const unsigned                         saved = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  for (const auto & [count, threads] : { std::make_pair(std::size_t { 1000 }, 1U),
                                         std::make_pair(std::size_t { 3 * 65536 + 11 }, 2U),
                                         std::make_pair(std::size_t { 65536 }, 3U) })
  {
    SCOPED_TRACE(count);
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
    // The generators are created up front because the streams keep their addresses; growing this
    // vector later would leave those pointers dangling.
    std::vector<MersenneTwister>                 loops(streams.size()), generators(streams.size());
    std::vector<std::vector<std::vector<float>>> expected(streams.size()), actual(streams.size());
    std::vector<NoiseStream>                     noise;
    for (std::size_t s = 0; s < streams.size(); ++s)
    {
      loops[s].Seed(100 + static_cast<uint32_t>(s));
      generators[s].Seed(100 + static_cast<uint32_t>(s));
      expected[s].resize(streams[s].size());
      // The values start below zero, so the magnitude has a sign to remove: for i = 10 and t = 0
      // the value is 10 * 0.5 - 20 = -15.
      for (std::size_t t = 0; t < streams[s].size(); ++t)
        for (std::size_t i = 0; i < count; ++i)
          expected[s][t].push_back(static_cast<float>(i % 1000) * (t + 0.5f) - 20.0f);
      actual[s] = expected[s];
      for (std::size_t i = 0; i < count; ++i)
        for (std::size_t t = 0; t < streams[s].size(); ++t)
        {
          float &      value = expected[s][t][i];
          const double sigma = streams[s][t].Deviation;
          if (!streams[s][t].Magnitude)
          {
            value = static_cast<float>(value + loops[s].RandomNormal(0.0, sigma));
            continue;
          }
          // The real part must be drawn before the imaginary one, hence two statements. The sum
          // stays in double until the final cast: re = -15 and im = 8 give 17.
          const double re = value + loops[s].RandomNormal(0.0, sigma);
          const double im = loops[s].RandomNormal(0.0, sigma);
          value = static_cast<float>(std::sqrt(re * re + im * im));
        }
      NoiseStream stream { &generators[s], {} };
      for (std::size_t t = 0; t < streams[s].size(); ++t)
        stream.Targets.push_back({ actual[s][t].data(), streams[s][t].Deviation, streams[s][t].Magnitude });
      noise.push_back(stream);
    }
    // One call handles the streams together, although each reference loop ran by itself; a draw
    // taken from another stream's generator would change the result.
    AddNormalNoise(noise, count);
    for (std::size_t s = 0; s < streams.size(); ++s)
    {
      for (std::size_t t = 0; t < streams[s].size(); ++t)
        EXPECT_EQ(std::memcmp(expected[s][t].data(), actual[s][t].data(), count * sizeof(float)), 0)
          << "stream " << s << ", target " << t;
      EXPECT_EQ(loops[s].RandomInteger(), generators[s].RandomInteger()) << "stream " << s;
    }
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(saved);
}

} // namespace
