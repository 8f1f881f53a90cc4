// The line transform against the defining sum, for power-of-two lengths and
// for the lengths of real grids (155 = 5 x 31, 192, 240).
#include "acquisition/LineFourierTransform.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using Complex = LineFourierTransform::Complex;

// The parameter is the line length.
class LineFourierTransformLengths : public ::testing::TestWithParam<std::size_t>
{
};

// Checks Forward against a direct O(n²) sum and then Inverse against the original line, both in
// place and sharing one workspace.
TEST_P(LineFourierTransformLengths, MatchesTheDefiningSumAndInvertsIt)
{
  const std::size_t          n = GetParam();
  const LineFourierTransform transform(n);
  std::vector<Complex>       workspace = transform.MakeWorkspace();
  std::vector<Complex>       x(n);
  for (std::size_t j = 0; j < n; ++j)
  {
    // Mixes incommensurate waves with short integer patterns in both the real and the imaginary
    // part, so the input has no symmetry that could hide a swapped or conjugated coefficient.
    x[j] = Complex(std::sin(0.7 * j + 0.3) + (j % 3), std::cos(1.3 * j) - 0.5 * (j % 2));
  }
  std::vector<Complex> transformed = x;
  transform.Forward(transformed.data(), workspace);
  double scale = 0.0;
  for (const Complex & v : x)
  {
    // The sum of magnitudes bounds every coefficient, so tolerances scaled by it suit short and
    // long lines alike.
    scale += std::abs(v);
  }
  for (std::size_t k = 0; k < n; ++k)
  {
    Complex sum(0.0, 0.0);
    for (std::size_t j = 0; j < n; ++j)
    {
      // The product is reduced modulo n because whole turns do not change the value, and a small
      // angle loses less precision: for n = 8, j = 3, k = 5 the factor is 7, not 15.
      const double angle = -2.0 * M_PI * static_cast<double>((j * k) % n) / static_cast<double>(n);
      sum += x[j] * Complex(std::cos(angle), std::sin(angle));
    }
    ASSERT_NEAR(std::abs(transformed[k] - sum), 0.0, 1e-11 * scale) << "n " << n << " k " << k;
  }
  transform.Inverse(transformed.data(), workspace);
  for (std::size_t j = 0; j < n; ++j)
  {
    // Getting x back without dividing by n shows that Inverse includes the normalisation.
    ASSERT_NEAR(std::abs(transformed[j] - x[j]), 0.0, 1e-12 * scale) << "n " << n << " j " << j;
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, LineFourierTransformLengths, ::testing::Values(1, 2, 3, 8, 64, 7, 96, 155, 192, 240));
} // namespace
