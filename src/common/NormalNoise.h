#ifndef quellix_common_NormalNoise_h
#define quellix_common_NormalNoise_h

// Gaussian noise added to images with the draws of a one-value-at-a-time loop, the costly
// transform of the draws into normal variates shared out over the toolkit's threads.

#include "common/MersenneTwister.h"

#include <cstddef>
#include <vector>

/** One image that receives noise: its buffer and the standard deviation. */
struct NoiseTarget
{
  float * Buffer;
  double  StandardDeviation;
};

/** For i = 0..count-1 and, within i, target by target: buffer[i] +=
 * random.RandomNormal(0, standardDeviation), in float. The result is that
 * loop's, bit for bit, and the generator ends in the same state: the integers
 * are drawn in the loop's order on the calling thread, a block of voxels at a
 * time, and each variate is computed from its own three integers
 * (MersenneTwister::NormalFromIntegers) on the worker threads. */
void AddNormalNoise(MersenneTwister & random, const std::vector<NoiseTarget> & targets, std::size_t count);

#endif
