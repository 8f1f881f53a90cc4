// Discrete Fourier transform of lines of any length.
#include "acquisition/LineFourierTransform.h"

#include <cmath>

namespace
{
const double Pi = 3.14159265358979323846;

// Starting from 1, the result is the smallest power of two not below n; 11 gives 16.
std::size_t
NextPowerOfTwo(std::size_t n)
{
  std::size_t p = 1;
  while (p < n)
  {
    p <<= 1;
  }
  return p;
}
} // namespace

LineFourierTransform::LineFourierTransform(std::size_t length)
  : m_Length(length)
{
  // A power of two has a single bit set, so clearing its lowest bit leaves nothing: 8 & 7 is 0,
  // while 6 & 5 is 4.
  m_PowerOfTwo = length > 0 && (length & (length - 1)) == 0;
  // The lags k - n run from -(N - 1) to N - 1, so 2N - 1 places keep them from overlapping in the
  // circular convolution. Length 6 needs 11 and is padded to 16.
  m_PaddedLength = m_PowerOfTwo ? length : NextPowerOfTwo(2 * length - 1);
  m_Twiddles.resize(m_PaddedLength / 2);
  for (std::size_t j = 0; j < m_Twiddles.size(); ++j)
  {
    const double angle = -2.0 * Pi * static_cast<double>(j) / static_cast<double>(m_PaddedLength);
    m_Twiddles[j] = Complex(std::cos(angle), std::sin(angle));
  }
  if (m_PowerOfTwo || length == 0)
  {
    return;
  }
  // n^2 modulo 2N keeps the chirp's angle small and exact for long lines.
  m_Chirp.resize(length);
  for (std::size_t n = 0; n < length; ++n)
  {
    // Adding 2N to the square turns the angle by a full circle, so the remainder gives the same
    // factor. For N = 6 and n = 5, 25 becomes 1.
    const std::size_t square = (n * n) % (2 * length);
    const double      angle = -Pi * static_cast<double>(square) / static_cast<double>(length);
    m_Chirp[n] = Complex(std::cos(angle), std::sin(angle));
  }
  m_ChirpFilter.assign(m_PaddedLength, Complex(0.0, 0.0));
  m_ChirpFilter[0] = std::conj(m_Chirp[0]);
  for (std::size_t n = 1; n < length; ++n)
  {
    // The chirp is even in n, so lag -n takes the same value, stored from the end. With N = 6 and
    // M = 16, lag -5 sits at 11 and places 6 to 10 stay zero.
    m_ChirpFilter[n] = m_ChirpFilter[m_PaddedLength - n] = std::conj(m_Chirp[n]);
  }
  // Radix2 reads the twiddles, which must be filled by now.
  Radix2(m_ChirpFilter.data(), false);
}

void
LineFourierTransform::Radix2(Complex * data, bool inverse) const
{
  const std::size_t m = m_PaddedLength;
  // Bit-reversal reordering: j is i with its bits reversed, advanced by carrying from the top bit
  // down. Swapping only when i < j exchanges each pair once; for m = 8, 1 goes with 4 and 3 with
  // 6.
  for (std::size_t i = 1, j = 0; i < m; ++i)
  {
    std::size_t bit = m >> 1;
    for (; j & bit; bit >>= 1)
    {
      j ^= bit;
    }
    j ^= bit;
    if (i < j)
    {
      std::swap(data[i], data[j]);
    }
  }
  for (std::size_t half = 1; half < m; half <<= 1)
  {
    const std::size_t stride = m / (2 * half);
    for (std::size_t start = 0; start < m; start += 2 * half)
    {
      for (std::size_t k = 0; k < half; ++k)
      {
        // Conjugate twiddles reverse the sign of the exponent. Nothing is divided by M here, so
        // Forward scales after its backward pass.
        const Complex w = inverse ? std::conj(m_Twiddles[k * stride]) : m_Twiddles[k * stride];
        const Complex t = w * data[start + k + half];
        data[start + k + half] = data[start + k] - t;
        data[start + k] += t;
      }
    }
  }
}

void
LineFourierTransform::Forward(Complex * line, std::vector<Complex> & workspace) const
{
  if (m_Length <= 1)
  {
    return;
  }
  if (m_PowerOfTwo)
  {
    Radix2(line, false);
    return;
  }
  // X_k = w_k sum_n (x_n w_n) conj(w_(k-n)), with w_n = exp(-pi i n^2 / N):
  // a circular convolution of length M >= 2N - 1 done by radix-2 transforms.
  workspace.assign(m_PaddedLength, Complex(0.0, 0.0));
  for (std::size_t n = 0; n < m_Length; ++n)
  {
    workspace[n] = line[n] * m_Chirp[n];
  }
  Radix2(workspace.data(), false);
  for (std::size_t j = 0; j < m_PaddedLength; ++j)
  {
    workspace[j] *= m_ChirpFilter[j];
  }
  Radix2(workspace.data(), true);
  const double scale = 1.0 / static_cast<double>(m_PaddedLength);
  for (std::size_t k = 0; k < m_Length; ++k)
  {
    line[k] = workspace[k] * scale * m_Chirp[k];
  }
}

void
LineFourierTransform::Inverse(Complex * line, std::vector<Complex> & workspace) const
{
  // The inverse transform is the conjugate of the forward transform of the conjugate, over N.
  for (std::size_t n = 0; n < m_Length; ++n)
  {
    line[n] = std::conj(line[n]);
  }
  Forward(line, workspace);
  const double scale = 1.0 / static_cast<double>(m_Length);
  for (std::size_t n = 0; n < m_Length; ++n)
  {
    line[n] = std::conj(line[n]) * scale;
  }
}
