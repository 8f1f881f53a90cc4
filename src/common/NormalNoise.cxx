/*
 * Adds Gaussian noise to image buffers in blocks of 65536 voxels. Each block passes through two
 * steps: its integers are drawn in sequence from each stream's generator, then worker threads turn
 * them into noise. Two sets of integer buffers alternate by the parity of the block number, so
 * that one block can be drawn while the one before it is transformed.
 */
#include "common/NormalNoise.h"

#include "common/ConcurrentTasks.h"
#include "common/ParallelBlocks.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace
{
/** Voxels per block of drawn integers: a few megabytes, whatever the image. */
constexpr std::size_t VoxelsPerBlock = 1 << 16;

/** Integers one voxel draws for a target: three per variate. */
std::size_t
DrawsPerVoxel(const NoiseTarget & target)
{
  return target.Magnitude ? 6 : 3;
}

std::size_t
DrawsPerVoxel(const NoiseStream & stream)
{
  std::size_t draws = 0;
  for (const NoiseTarget & target : stream.Targets)
  {
    draws += DrawsPerVoxel(target);
  }
  return draws;
}

/** The noise of voxels [begin, end) of the block that starts at voxel `first`,
 * from the block's integers (`perVoxel` a voxel). */
void
TransformBlock(const NoiseStream & stream,
               const uint32_t *    integers,
               std::size_t         perVoxel,
               std::size_t         first,
               std::size_t         begin,
               std::size_t         end)
{
  for (std::size_t v = begin; v < end; ++v)
  {
    // The position follows from v alone, so a worker can start at any voxel: with 9 integers a
    // voxel, voxel 3 starts at integer 27.
    const uint32_t * drawn = integers + perVoxel * v;
    for (const NoiseTarget & target : stream.Targets)
    {
      float &      value = target.Buffer[first + v];
      const double sigma = target.StandardDeviation;
      if (!target.Magnitude)
      {
        value =
          static_cast<float>(value + MersenneTwister::NormalFromIntegers(drawn[0], drawn[1], drawn[2], 0.0, sigma));
        drawn += 3;
        continue;
      }
      // The sum stays in double until the modulus is taken; only the final result is rounded to
      // float.
      const double re = value + MersenneTwister::NormalFromIntegers(drawn[0], drawn[1], drawn[2], 0.0, sigma);
      const double im = MersenneTwister::NormalFromIntegers(drawn[3], drawn[4], drawn[5], 0.0, sigma);
      value = static_cast<float>(std::sqrt(re * re + im * im));
      drawn += 6;
    }
  }
}
} // namespace

void
AddNormalNoise(MersenneTwister & random, const std::vector<NoiseTarget> & targets, std::size_t count)
{
  AddNormalNoise({ NoiseStream { &random, targets } }, count);
}

void
AddNormalNoise(const std::vector<NoiseStream> & streams, std::size_t count)
{
  // Rounds up, so 65537 voxels make two blocks, the second with a single voxel.
  const std::size_t blocks = (count + VoxelsPerBlock - 1) / VoxelsPerBlock;
  if (blocks == 0)
  {
    return;
  }
  std::vector<std::size_t> perVoxel;
  for (const NoiseStream & stream : streams)
  {
    perVoxel.push_back(DrawsPerVoxel(stream));
  }
  // Two sets of block buffers: one is drawn into while the other is transformed.
  std::vector<std::vector<uint32_t>> integers[2];
  for (auto & set : integers)
  {
    for (std::size_t s = 0; s < streams.size(); ++s)
    {
      // Sized for the largest block and reused for the later ones. One real and one magnitude
      // target need 3 + 6 = 9 integers a voxel, 589824 for a full block.
      set.emplace_back(perVoxel[s] * std::min(count, VoxelsPerBlock));
    }
  }
  const auto voxelsOf = [&](std::size_t block) { return std::min(VoxelsPerBlock, count - block * VoxelsPerBlock); };
  const auto draw = [&](std::size_t block)
  {
    for (std::size_t s = 0; s < streams.size(); ++s)
    {
      streams[s].Random->RandomIntegers(integers[block % 2][s].data(), perVoxel[s] * voxelsOf(block));
    }
  };
  const auto transform = [&](std::size_t block)
  {
    const std::size_t first = block * VoxelsPerBlock;
    // Workers get disjoint voxel ranges, so no two of them write the same element of a buffer. A
    // full block splits into four ranges of 16384 voxels.
    ParallelBlocks(voxelsOf(block),
                   [&](std::size_t begin, std::size_t end)
                   {
                     for (std::size_t s = 0; s < streams.size(); ++s)
                     {
                       TransformBlock(streams[s], integers[block % 2][s].data(), perVoxel[s], first, begin, end);
                     }
                   });
  };
  // The loop draws only the block after the current one, so the first has to be ready beforehand.
  draw(0);
  for (std::size_t block = 0; block < blocks; ++block)
  {
    if (block + 1 < blocks)
    {
      // Both tasks must have ended before the loop goes on: they hold `block` by reference, and
      // the next round transforms the set drawn here and draws over the set transformed here.
      RunConcurrently({ [&] { transform(block); }, [&] { draw(block + 1); } });
    }
    else
    {
      transform(block);
    }
  }
}
