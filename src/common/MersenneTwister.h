#ifndef quellix_common_MersenneTwister_h
#define quellix_common_MersenneTwister_h

#include <cstddef>
#include <cstdint>

/** \class MersenneTwister
 * \brief The program's one random source: the MT19937 generator with the
 * reference initialisation, twist and tempering, and the variates derived
 * from it.
 *
 * One process-wide instance, seeded once at start-up so that every run repeats
 * the same draws. Not synchronised: only the main thread draws.
 */
class MersenneTwister
{
public:
  static MersenneTwister * GetGlobalInstance();

  MersenneTwister() = default;

  void Seed(uint32_t seed);

  /** Next tempered 32-bit output. */
  uint32_t RandomInteger();
  /** The next `count` outputs of RandomInteger into out, in order, and faster. */
  void RandomIntegers(uint32_t * out, std::size_t count);
  /** Integer in [0, n], both ends included, by masked rejection. */
  uint32_t RandomInteger(uint32_t n);
  /** Double in [0, 1], both ends included. */
  double RandomUniform();
  /** Double in [0, 1) with 53-bit resolution (two draws). */
  double RandomUniform53();
  /** Double in (0, 1). */
  double RandomUniformOpen();
  /** One normal variate by the Box-Muller cosine branch (two draws). */
  double RandomNormal(double mean, double standardDeviation);
  /** The variate RandomNormal makes of the three integers it draws, in draw
   * order: the first for the radius (RandomUniformOpen), the other two for
   * the angle (RandomUniform53). Lets callers draw the integers in order and
   * do the transform, the costly part, elsewhere. */
  static double NormalFromIntegers(uint32_t radius, uint32_t angleHigh, uint32_t angleLow, double mean,
                                   double standardDeviation);

private:
  static constexpr unsigned StateSize = 624;
  static constexpr unsigned NeverSeeded = 625;

  void Regenerate();

  uint32_t m_State[StateSize]{};
  unsigned m_Position{ NeverSeeded };
};

#endif
