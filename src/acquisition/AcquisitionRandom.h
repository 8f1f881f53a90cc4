#ifndef quellix_acquisition_AcquisitionRandom_h
#define quellix_acquisition_AcquisitionRandom_h

#include <cstdint>
#include <string>

/** \class AcquisitionRandom
 * \brief Counter-based random numbers for the acquisition model: the n-th
 * draw of a stream is a hash of the stream's key and n alone.
 *
 * A stream's key is made from the protocol's seed and names (the sequence,
 * the effect), so every sequence and effect draws its own numbers, and a voxel
 * that draws by its own index gets the same number whatever thread computes
 * it: the images are the same bits for any thread count. The hash is the
 * 64-bit finaliser of a Weyl-sequence generator (splitmix), whose outputs pass
 * the usual statistical batteries; the variates are derived here so that they
 * do not depend on the standard library's implementation.
 */
class AcquisitionRandom
{
public:
  /** The stream of a seed and a name, e.g. (seed, "t1/noise"). */
  AcquisitionRandom(std::uint64_t seed, const std::string & name);

  std::uint64_t GetKey() const { return m_Key; }

  /** The n-th 64-bit output. */
  std::uint64_t Bits(std::uint64_t n) const;
  /** The n-th number in [0, 1), 53 bits. */
  double Uniform(std::uint64_t n) const;
  /** The n-th pair of independent standard normal numbers (Box-Muller). */
  void NormalPair(std::uint64_t n, double & first, double & second) const;

  /** The splitmix64 finaliser: a bijection of 64-bit words with full avalanche. */
  static std::uint64_t Mix(std::uint64_t x);

private:
  std::uint64_t m_Key;
};

#endif
