#ifndef quellix_dataset_PhantomRandomSource_h
#define quellix_dataset_PhantomRandomSource_h

#include <cstddef>
#include <cstdint>
#include <random>

/** \class PhantomRandomSource
 * \brief The phantom's own seeded random stream: MT19937 started from the user's seed
 * and a stream number, with uniform and normal variates built on its raw output.
 *
 * Every random part of the anatomy (gyral pattern, shape noise, textures, seed
 * position) draws from a stream of its own, so changing one part never shifts the
 * draws of another. The simulator's process-wide generator is never touched: it
 * seeds itself at start-up. Only std::mt19937 and std::seed_seq are used, whose
 * outputs the C++ standard fixes, so a seed means the same phantom everywhere.
 */
class PhantomRandomSource
{
public:
  PhantomRandomSource(uint32_t seed, uint32_t stream);

  /** Uniform double in [0, 1) with 53 random bits. */
  double Uniform();
  /** Uniform double in [low, high). */
  double Uniform(double low, double high) { return low + (high - low) * Uniform(); }
  /** Standard normal variate (Box-Muller, cosine branch). */
  double Normal();
  /** Fills an array with standard normal variates in single precision, two per pair
   * of 32-bit draws (both Box-Muller branches): the fast path for noise lattices. */
  void FillNormal(float * values, std::size_t count);
  /** Integer in [0, n); n must be positive. */
  uint32_t Integer(uint32_t n);

private:
  std::mt19937 m_Engine;
};

#endif
