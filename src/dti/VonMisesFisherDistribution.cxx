#include "dti/VonMisesFisherDistribution.h"

#include "common/MersenneTwister.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

VonMisesFisherDistribution::VonMisesFisherDistribution(const VectorType & meanDirection, double kappa)
  : m_MeanDirection(meanDirection)
  , m_Kappa(kappa)
{
  const double norm = m_MeanDirection.two_norm();
  if (norm < 1e-8)
  {
    throw std::runtime_error("von Mises-Fisher: undefined mean direction");
  }
  m_MeanDirection /= static_cast<float>(norm);

  m_Dimension = m_MeanDirection.size();
  if (m_Dimension < 2)
  {
    throw std::runtime_error("von Mises-Fisher: dimension needs to be >= 2");
  }

  const double m1 = static_cast<double>(m_Dimension) - 1.0;
  m_B = (std::sqrt(4.0 * kappa * kappa + m1 * m1) - 2.0 * kappa) / m1;
  m_X0 = (1.0 - m_B) / (1.0 + m_B);
  m_HalfDegrees = 0.5 * m1;
  m_C = kappa * m_X0 + m1 * std::log(1.0 - m_X0 * m_X0);
  // For kappa beyond about 6.7e7 (m = 3) the difference in b cancels to 0 in
  // double precision: x0 = 1, c = -inf, and the acceptance test is NaN for
  // every proposal. The distribution is then a point mass at mu to far better
  // than single precision (its angles are of order 1/sqrt(kappa)), so w = 1.
  m_ConcentratedAtMean = !(m_B > 0.0) || !std::isfinite(m_B) || !std::isfinite(m_C);

  // Two reflections: H2 flips the last axis, H1 reflects across the bisector of mu and e_m.
  VectorType lastAxis(m_Dimension, 0.0f);
  lastAxis[m_Dimension - 1] = 1.0f;
  m_Rotation.set_size(m_Dimension, m_Dimension);
  m_Rotation.set_identity();
  if ((lastAxis - m_MeanDirection).two_norm() < 1e-8)
  {
    return;
  }
  VectorType  u = m_MeanDirection + lastAxis;
  const float uNorm = u.two_norm();
  if (uNorm != 0.0f)
  {
    u /= uNorm;
  }
  MatrixType h1(m_Dimension, m_Dimension);
  h1.set_identity();
  h1 -= 2.0f * outer_product(u, u);
  MatrixType h2(m_Dimension, m_Dimension);
  h2.set_identity();
  h2 -= 2.0f * outer_product(lastAxis, lastAxis);
  m_Rotation = h1 * h2;
}

VonMisesFisherDistribution::VectorType
VonMisesFisherDistribution::Generate() const
{
  MersenneTwister * random = MersenneTwister::GetGlobalInstance();
  const double      m1 = static_cast<double>(m_Dimension) - 1.0;

  double w = 1.0;
  while (!m_ConcentratedAtMean)
  {
    const double z = SampleBeta(m_HalfDegrees, m_HalfDegrees);
    const double u = random->RandomUniform();
    w = (1.0 - (1.0 + m_B) * z) / (1.0 - (1.0 - m_B) * z);
    const double t = m_Kappa * w + m1 * std::log(1.0 - m_X0 * w) - m_C;
    if (std::log(u) <= t)
    {
      break;
    }
  }

  // A uniform direction orthogonal to the last axis, scaled to complete w to a unit vector.
  VectorType v(m_Dimension - 1);
  for (unsigned int i = 0; i + 1 < m_Dimension; ++i)
  {
    v[i] = static_cast<float>(random->RandomNormal(0.0, 1.0));
  }
  const float vNorm = v.two_norm();
  if (vNorm != 0.0f)
  {
    v /= vNorm;
  }
  // Round-off can carry |w| a hair past 1; the tangential length is then 0, not NaN.
  const float tangential = static_cast<float>(std::sqrt(std::max(0.0, 1.0 - w * w)));
  VectorType  x(m_Dimension);
  for (unsigned int i = 0; i + 1 < m_Dimension; ++i)
  {
    x[i] = tangential * v[i];
  }
  x[m_Dimension - 1] = static_cast<float>(w);
  return m_Rotation * x;
}

double
VonMisesFisherDistribution::SampleBeta(double a, double b)
{
  MersenneTwister * random = MersenneTwister::GetGlobalInstance();
  if (a <= 1.0 && b <= 1.0)
  {
    // Joehnk's method.
    while (true)
    {
      const double x = std::pow(random->RandomUniform(), 1.0 / a);
      const double y = std::pow(random->RandomUniform(), 1.0 / b);
      if (x + y <= 1.0)
      {
        return x / (x + y);
      }
    }
  }
  const double x = SampleGamma(a);
  const double y = SampleGamma(b);
  return x / (x + y);
}

double
VonMisesFisherDistribution::SampleGamma(double alpha)
{
  MersenneTwister * random = MersenneTwister::GetGlobalInstance();
  if (alpha == 1.0)
  {
    return -std::log(1.0 - random->RandomUniform());
  }
  if (alpha < 1.0)
  {
    while (true)
    {
      const double u = random->RandomUniform();
      const double e = -std::log(1.0 - random->RandomUniform());
      if (u <= 1.0 - alpha)
      {
        const double x = std::pow(u, 1.0 / alpha);
        if (x <= e)
        {
          return x;
        }
      }
      else
      {
        const double y = -std::log((1.0 - u) / alpha);
        const double x = std::pow(1.0 - alpha + alpha * y, 1.0 / alpha);
        if (x <= e + y)
        {
          return x;
        }
      }
    }
  }
  // Marsaglia and Tsang.
  const double d = alpha - 1.0 / 3.0;
  const double c = 1.0 / std::sqrt(9.0 * d);
  while (true)
  {
    double x = 0.0;
    double v = 0.0;
    do
    {
      x = random->RandomNormal(0.0, 1.0);
      v = 1.0 + c * x;
    } while (v <= 0.0);
    v = v * v * v;
    const double u = random->RandomUniform();
    if (u < 1.0 - 0.0331 * x * x * x * x)
    {
      return d * v;
    }
    if (std::log(u) < 0.5 * x * x + d * (1.0 - v + std::log(v)))
    {
      return d * v;
    }
  }
}
