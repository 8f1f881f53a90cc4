#include "common/NormalNoise.h"

#include "common/ParallelBlocks.h"

#include <algorithm>

namespace
{
/** Voxels per block of drawn integers: a few megabytes, whatever the image. */
constexpr std::size_t VoxelsPerBlock = 1 << 16;
} // namespace

void
AddNormalNoise(MersenneTwister & random, const std::vector<NoiseTarget> & targets, std::size_t count)
{
  const std::size_t     perVoxel = 3 * targets.size();
  std::vector<uint32_t> integers(perVoxel * std::min(count, VoxelsPerBlock));
  for (std::size_t first = 0; first < count; first += VoxelsPerBlock)
  {
    const std::size_t voxels = std::min(VoxelsPerBlock, count - first);
    for (std::size_t k = 0; k < perVoxel * voxels; ++k)
    {
      integers[k] = random.RandomInteger();
    }
    ParallelBlocks(voxels, [&](std::size_t begin, std::size_t end) {
      for (std::size_t v = begin; v < end; ++v)
      {
        const uint32_t * drawn = &integers[perVoxel * v];
        for (std::size_t t = 0; t < targets.size(); ++t, drawn += 3)
        {
          float & value = targets[t].Buffer[first + v];
          value = static_cast<float>(
            value + MersenneTwister::NormalFromIntegers(drawn[0], drawn[1], drawn[2], 0.0, targets[t].StandardDeviation));
        }
      }
    });
  }
}
