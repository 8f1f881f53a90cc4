/*
 * Checks the von Mises-Fisher sampler: constructor errors, the rotation onto the mean direction,
 * the order of its random draws and the statistics of its samples. The sampler draws from the
 * shared MersenneTwister, so the draw-order and moment tests seed that instance first to get the
 * same numbers on each run. One test replays the algorithm by hand with a second generator; the
 * others compare sample averages with closed-form moments or look at the limit of extreme
 * concentrations.
 */
#include "dti/VonMisesFisherDistribution.h"

#include "common/MersenneTwister.h"

#include <gtest/gtest.h>
#include <vnl/vnl_det.h>
#include <vnl/vnl_matrix_fixed.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace
{
using VectorType = VonMisesFisherDistribution::VectorType;

VectorType
Vector(std::initializer_list<float> values)
{
  VectorType   v(static_cast<unsigned int>(values.size()));
  unsigned int i = 0;
  for (float x : values)
  {
    v[i++] = x;
  }
  return v;
}

TEST(VonMisesFisherDistribution, ConstructionErrors)
{
  struct Case
  {
    VectorType   mean;
    const char * message;
  };
  // The length test comes before the dimension test: the one-dimensional 1e-9 reports an undefined
  // direction, while the one-dimensional 1 gets as far as the dimension error.
  const Case cases[] = {
    { Vector({ 1e-9f, 0, 0 }), "von Mises-Fisher: undefined mean direction" },
    { VectorType(), "von Mises-Fisher: undefined mean direction" },
    { Vector({ 1e-9f }), "von Mises-Fisher: undefined mean direction" },
    { Vector({ 1 }), "von Mises-Fisher: dimension needs to be >= 2" },
  };
  for (const Case & c : cases)
  {
    try
    {
      VonMisesFisherDistribution sampler(c.mean, 1.0);
      ADD_FAILURE() << "no exception for " << c.message;
    }
    catch (const std::runtime_error & e)
    {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(VonMisesFisherDistribution, RotationCarriesTheLastAxisOntoTheMeanDirection)
{
  const VonMisesFisherDistribution up(Vector({ 0, 0, 1 }), 5.0);
  EXPECT_TRUE(up.GetRotation().is_identity());

  const VonMisesFisherDistribution down(Vector({ 0, 0, -1 }), 5.0);
  // For the direction opposite to the last axis the expected matrix just negates z. It has
  // determinant -1, unlike the tilted case below.
  const float                      flip[9] = { 1, 0, 0, 0, 1, 0, 0, 0, -1 };
  EXPECT_EQ(down.GetRotation(), VonMisesFisherDistribution::MatrixType(flip, 3, 3));

  const VonMisesFisherDistribution tilted(Vector({ 1, -2, 0.5f }), 5.0); // length about 2.29
  const VectorType                 mean = tilted.GetMeanDirection();
  EXPECT_NEAR(mean.two_norm(), 1.0, 1e-6);
  EXPECT_NEAR(mean[0] * 2.0f, -mean[1], 1e-6);
  const auto & rotation = tilted.GetRotation();
  for (unsigned int i = 0; i < 3; ++i)
  {
    // The last column of the matrix is the image of the last axis, so it must equal the mean
    // direction.
    EXPECT_NEAR(rotation(i, 2), mean[i], 1e-6);
  }
  // Orthonormal columns alone would also admit a mirror; the determinant of 1 below rules that
  // out.
  EXPECT_TRUE((rotation.transpose() * rotation).is_identity(1e-6));
  EXPECT_NEAR(vnl_det(vnl_matrix_fixed<float, 3, 3>(rotation.data_block())), 1.0, 1e-6) << "a proper rotation";
}

// For m = 3 and kappa = 0 every proposal is accepted: Joehnk's pairs until their sum is at most 1,
// the acceptance draw, then two normal variates.
TEST(VonMisesFisherDistribution, DrawsFromTheSharedSourceInTheStatedOrder)
{
  MersenneTwister * shared = MersenneTwister::GetGlobalInstance();
  for (uint32_t seed : { 87584359u, 1u, 20240601u })
  {
    shared->Seed(seed);
    const VonMisesFisherDistribution sampler(Vector({ 0, 0, 1 }), 0.0);
    const VectorType                 sample = sampler.Generate();

    // A private generator with the same seed yields the same sequence, so each draw can be
    // repeated here without touching the shared one.
    MersenneTwister replay;
    replay.Seed(seed);
    double x = 0, y = 0;
    // For m = 3 both Beta parameters are (m - 1) / 2 = 1, so Joehnk's method uses the uniform
    // draws without raising them to a power.
    do
    {
      x = replay.RandomUniform();
      y = replay.RandomUniform();
    } while (x + y > 1.0);
    // With kappa = 0 the constant b is 1 and the proposal reduces to w = 1 - 2z; z = 0.25 gives w
    // = 0.5.
    const double w = 1.0 - 2.0 * (x / (x + y));
    // The value does not matter at kappa = 0, but the draw has to be consumed or the normal
    // variates would come from the wrong place in the sequence.
    replay.RandomUniform();
    // Elements of a braced list are evaluated left to right, so the first variate goes to v[0].
    float       v[2] = { static_cast<float>(replay.RandomNormal(0, 1)), static_cast<float>(replay.RandomNormal(0, 1)) };
    const float norm = std::sqrt(v[0] * v[0] + v[1] * v[1]);
    // Completes w to a unit vector. The mean is the last axis, so the rotation is the identity and
    // the components can be compared directly.
    const float tangential = static_cast<float>(std::sqrt(1.0 - w * w));

    EXPECT_FLOAT_EQ(sample[0], tangential * (v[0] / norm)) << "seed " << seed;
    EXPECT_FLOAT_EQ(sample[1], tangential * (v[1] / norm)) << "seed " << seed;
    EXPECT_FLOAT_EQ(sample[2], static_cast<float>(w)) << "seed " << seed;
    // The next number of both generators agrees only if the sampler consumed as many draws as the
    // replay.
    EXPECT_EQ(shared->RandomInteger(), replay.RandomInteger()) << "the same number of draws, seed " << seed;
  }
}

// coth(kappa) - 1 / kappa, about 0.537 at kappa = 2. It divides by kappa, so the table enters 0
// directly for kappa = 0.
double
MeanResultantLength3(double kappa)
{
  return 1.0 / std::tanh(kappa) - 1.0 / kappa;
}

// The square-root factor common to both Bessel functions cancels in the ratio and is left out. At
// kappa = 2 the result is 0.704 / 1.949, about 0.361.
double
MeanResultantLength5(double kappa)
{
  // I_{5/2}(k) / I_{3/2}(k) in closed form.
  const double i32 = std::cosh(kappa) - std::sinh(kappa) / kappa;
  const double i52 = (1.0 + 3.0 / (kappa * kappa)) * std::sinh(kappa) - 3.0 * std::cosh(kappa) / kappa;
  return i52 / i32;
}

TEST(VonMisesFisherDistribution, SamplesFollowTheDistribution)
{
  MersenneTwister::GetGlobalInstance()->Seed(4242);
  struct Case
  {
    const char * name;
    VectorType   mean;
    double       kappa;
    double       expectedCosine;
  };
  const Case cases[] = {
    { "m = 3, kappa = 0: uniform", Vector({ 0, 1, 0 }), 0.0, 0.0 },
    { "m = 3, kappa = 2 (Joehnk proposal)", Vector({ 0.6f, 0, -0.8f }), 2.0, MeanResultantLength3(2.0) },
    { "m = 5, kappa = 2 (Gamma proposal)", Vector({ 1, 1, 0, 0, 1 }), 2.0, MeanResultantLength5(2.0) },
    { "m = 2, kappa = 1", Vector({ 0, -1 }), 1.0, std::cyl_bessel_i(1.0, 1.0) / std::cyl_bessel_i(0.0, 1.0) },
  };
  // In the uniform case a cosine has standard deviation 0.577, so the mean of 20000 has an error
  // of about 0.004 and the tolerance 0.015 is more than three times that.
  const int samples = 20000;
  for (const Case & c : cases)
  {
    const VonMisesFisherDistribution sampler(c.mean, c.kappa);
    const VectorType                 mu = sampler.GetMeanDirection();
    double                           sum = 0.0;
    double                           sumSquares = 0.0;
    for (int s = 0; s < samples; ++s)
    {
      const VectorType x = sampler.Generate();
      ASSERT_NEAR(x.two_norm(), 1.0, 1e-5) << c.name;
      const double cosine = dot_product(x, mu);
      sum += cosine;
      sumSquares += cosine * cosine;
    }
    EXPECT_NEAR(sum / samples, c.expectedCosine, 0.015) << c.name;
    if (c.kappa == 0.0)
    {
      // In three dimensions a coordinate of a uniform direction is itself uniform in [-1, 1], with
      // mean square 1/3.
      EXPECT_NEAR(sumSquares / samples, 1.0 / 3.0, 0.015) << c.name << ": w uniform in [-1, 1]";
    }
  }

  // A large concentration: angles of the order 1/sqrt(kappa), mean sqrt(pi / 2) / sqrt(kappa) in 3-D.
  const double                     kappa = 1e6;
  const VonMisesFisherDistribution sharp(Vector({ 0, 0.6f, 0.8f }), kappa);
  double                           angles = 0.0;
  for (int s = 0; s < 2000; ++s)
  {
    const VectorType x = sharp.Generate();
    const VectorType m = sharp.GetMeanDirection();
    // The angle comes from the cross product, not from acos: at 1e-3 radians the cosine is 1 -
    // 5e-7, just a few float steps below 1.
    const double     cx = x[1] * m[2] - x[2] * m[1], cy = x[2] * m[0] - x[0] * m[2], cz = x[0] * m[1] - x[1] * m[0];
    angles += std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz), dot_product(x, m));
  }
  EXPECT_NEAR(angles / 2000 * std::sqrt(kappa), std::sqrt(M_PI / 2), 0.15);
}

TEST(VonMisesFisherDistribution, ConcentrationsBeyondTheRejectionTestGiveTheMeanDirection)
{
  // b = (sqrt(4 kappa^2 + 4) - 2 kappa) / 2 cancels to 0 from about 6.8e7 on
  // (the test could then never accept); below that the sampler draws as written.
  VonMisesFisherDistribution::VectorType mean(3);
  mean[0] = 0.6f;
  mean[1] = 0.0f;
  mean[2] = -0.8f;
  // The root exceeds 2 kappa by about 1 / kappa = 1.49e-8, one step of a double just below 2^27.
  // Once 2 kappa passes 2^27 the step doubles and the difference rounds to 0.
  EXPECT_FALSE(VonMisesFisherDistribution(mean, 6.7e7).IsConcentratedAtMean());
  // From 1e300 on kappa squared overflows a double, so these values also cover the infinite case.
  for (double kappa : { 6.8e7, 1e9, 1e20, 1e300, std::numeric_limits<double>::max() })
  {
    const VonMisesFisherDistribution sampler(mean, kappa);
    EXPECT_TRUE(sampler.IsConcentratedAtMean()) << kappa;
    for (int i = 0; i < 3; ++i)
    {
      const auto x = sampler.Generate();
      EXPECT_NEAR(x[0], 0.6f, 1e-6) << kappa;
      EXPECT_NEAR(x[1], 0.0f, 1e-6) << kappa;
      EXPECT_NEAR(x[2], -0.8f, 1e-6) << kappa;
    }
  }
  // Just below the limit the draws still scatter, by about 1/sqrt(kappa).
  const VonMisesFisherDistribution sampler(mean, 6.7e7);
  const auto                       x = sampler.Generate();
  // Rounding can lift the dot product slightly above 1, where acos would return NaN.
  const double                     angle = std::acos(std::min(1.0, static_cast<double>(dot_product(x, mean))));
  EXPECT_LT(angle, 20.0 / std::sqrt(6.7e7));
}

TEST(VonMisesFisherDistribution, BetaAndGammaVariatesHaveTheirMoments)
{
  MersenneTwister::GetGlobalInstance()->Seed(77);
  const int n = 40000;
  struct Case
  {
    const char * name;
    bool         gamma;
    double       a, b;
    double       mean, variance;
  };
  // Gamma(a) has mean and variance a, and its b is unused. Beta(a, b) has mean a / (a + b) and
  // variance ab / ((a + b)^2 (a + b + 1)); for (2, 3) that is 6 / (25 * 6) = 0.04.
  const Case cases[] = {
    { "Gamma(0.5)", true, 0.5, 0, 0.5, 0.5 },     { "Gamma(1)", true, 1.0, 0, 1.0, 1.0 },
    { "Gamma(2.5)", true, 2.5, 0, 2.5, 2.5 },     { "Beta(0.5, 0.5)", false, 0.5, 0.5, 0.5, 0.125 },
    { "Beta(1, 1)", false, 1, 1, 0.5, 1.0 / 12 }, { "Beta(2, 3)", false, 2, 3, 0.4, 0.04 },
  };
  for (const Case & c : cases)
  {
    double sum = 0.0, sumSquares = 0.0;
    for (int i = 0; i < n; ++i)
    {
      const double x =
        c.gamma ? VonMisesFisherDistribution::SampleGamma(c.a) : VonMisesFisherDistribution::SampleBeta(c.a, c.b);
      sum += x;
      sumSquares += x * x;
    }
    const double mean = sum / n;
    // Relative tolerances with a lower bound, so small moments are not held to a tighter limit
    // than the sample noise allows: 0.075 for the mean of Gamma(2.5), 0.03 for the Beta means.
    EXPECT_NEAR(mean, c.mean, 0.03 * std::max(1.0, c.mean)) << c.name;
    EXPECT_NEAR(sumSquares / n - mean * mean, c.variance, 0.06 * std::max(0.1, c.variance)) << c.name;
  }
}

} // namespace
