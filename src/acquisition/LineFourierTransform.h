#ifndef quellix_acquisition_LineFourierTransform_h
#define quellix_acquisition_LineFourierTransform_h

#include <complex>
#include <cstddef>
#include <vector>

/** \class LineFourierTransform
 * \brief The discrete Fourier transform of lines of one length, any length:
 * an iterative radix-2 transform when the length is a power of two, and
 * Bluestein's chirp transform (a convolution done with radix-2 transforms of
 * twice the length or more) otherwise.
 *
 * Forward: X_k = sum_n x_n exp(-2 pi i n k / N); Inverse divides by N, so
 * that Inverse(Forward(x)) = x. The tables are made once; a transform touches
 * only the line and the caller's workspace, so several threads may transform
 * their own lines with one object, and each line's result is the same bits
 * whatever thread computes it.
 */
class LineFourierTransform
{
public:
  using Complex = std::complex<double>;

  explicit LineFourierTransform(std::size_t length);

  std::size_t GetLength() const { return m_Length; }

  /** Workspace for one thread's transforms. */
  std::vector<Complex> MakeWorkspace() const { return std::vector<Complex>(m_PaddedLength); }

  void Forward(Complex * line, std::vector<Complex> & workspace) const;
  void Inverse(Complex * line, std::vector<Complex> & workspace) const;

private:
  /** In-place radix-2 transform of the padded length, forward (sign -1) or backward. */
  void Radix2(Complex * data, bool inverse) const;

  std::size_t          m_Length;
  std::size_t          m_PaddedLength; // a power of two: the length itself, or >= 2 N - 1 for Bluestein
  bool                 m_PowerOfTwo;
  std::vector<Complex> m_Twiddles;    // exp(-2 pi i j / M), j < M / 2
  std::vector<Complex> m_Chirp;       // exp(-pi i n^2 / N), n < N
  std::vector<Complex> m_ChirpFilter; // transform of the conjugate chirp, wrapped
};

#endif
