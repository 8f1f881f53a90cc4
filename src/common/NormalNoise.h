#ifndef quellix_common_NormalNoise_h
#define quellix_common_NormalNoise_h

// Gaussian noise added to images with the draws of a one-value-at-a-time loop: the integers of
// each generator drawn in that loop's order, the costly transform of the draws into normal
// variates shared out over the toolkit's threads, and several generators drawing side by side.

#include "common/MersenneTwister.h"

#include <cstddef>
#include <vector>

/** One image that receives noise: its buffer, the standard deviation and the
 * kind of noise. Real noise: buffer[i] += RandomNormal(0, deviation), in float.
 * Magnitude noise (the modulus of the signal with complex Gaussian noise): two
 * variates, re = buffer[i] + RandomNormal(0, deviation), then im =
 * RandomNormal(0, deviation), and buffer[i] = sqrt(re * re + im * im), in float. */
struct NoiseTarget
{
  float * Buffer;
  double  StandardDeviation;
  bool    Magnitude = false;
};

/** One generator and the images it gives noise to: voxel by voxel in index
 * order and, within a voxel, target by target. The generator belongs to the
 * stream alone. */
struct NoiseStream
{
  MersenneTwister *        Random;
  std::vector<NoiseTarget> Targets;
};

/** For i = 0..count-1 and, within i, target by target: the noise of each
 * target from `random`. The result is that loop's, bit for bit, and the
 * generator ends in the same state: the integers are drawn in the loop's order,
 * a block of voxels at a time, and each variate is computed from its own three
 * integers (MersenneTwister::NormalFromIntegers) on the worker threads. */
void AddNormalNoise(MersenneTwister & random, const std::vector<NoiseTarget> & targets, std::size_t count);

/** AddNormalNoise of several streams over the same count of voxels, with the
 * results of calling it stream by stream (each stream's generator draws only
 * for its own targets). The next block's integers of every stream are drawn on
 * a thread of their own while the workers transform the current block. */
void AddNormalNoise(const std::vector<NoiseStream> & streams, std::size_t count);

#endif
