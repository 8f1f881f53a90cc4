#include "common/NormalNoise.h"

#include <gtest/gtest.h>
#include <itkMultiThreaderBase.h>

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
    std::vector<double> Deviations;
    unsigned            Threads;
  };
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
      for (std::size_t i = 0; i < c.Count; ++i)
        expected[t].push_back(static_cast<float>(i % 4096) * (t + 1.5f));
      actual[t] = expected[t];
    }
    MersenneTwister loop;
    MersenneTwister blocks;
    loop.Seed(4711);
    blocks.Seed(4711);
    for (std::size_t i = 0; i < c.Count; ++i)
      for (std::size_t t = 0; t < c.Deviations.size(); ++t)
        expected[t][i] = static_cast<float>(expected[t][i] + loop.RandomNormal(0.0, c.Deviations[t]));
    std::vector<NoiseTarget> targets;
    for (std::size_t t = 0; t < c.Deviations.size(); ++t)
      targets.push_back({ actual[t].data(), c.Deviations[t] });
    AddNormalNoise(blocks, targets, c.Count);
    for (std::size_t t = 0; t < c.Deviations.size(); ++t)
      EXPECT_EQ(0, std::memcmp(expected[t].data(), actual[t].data(), c.Count * sizeof(float))) << "target " << t;
    EXPECT_EQ(loop.RandomInteger(), blocks.RandomInteger());
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(saved);
}

} // namespace
