// Gradients of several B-spline interpolators on one grid from one set of weights and one
// mirrored coefficient window per point, with the toolkit's arithmetic.

#include "filters/BSplineGradientEvaluator.h"

#include "common/Exception.h"

#include <cmath>

namespace
{

/** Interpolation and derivative weights of one axis at the coordinate x,
 * from the first index of its window (before mirroring), with the toolkit's
 * formulas and evaluation order. */
template<unsigned TOrder>
struct AxisWeights;

template<>
struct AxisWeights<1>
{
  static void Compute(double x, const long * index, double * weights, double * derivativeWeights)
  {
    const double w = x - static_cast<double>(index[0]);
    weights[1] = w;
    weights[0] = 1.0 - w;
    // The derivative of the linear spline is the difference of the two
    // neighbours (a spline of order 0).
    derivativeWeights[0] = -1.0;
    derivativeWeights[1] = 1.0;
  }
};

template<>
struct AxisWeights<3>
{
  static void Compute(double x, const long * index, double * weights, double * derivativeWeights)
  {
    const double w = x - static_cast<double>(index[1]);
    weights[3] = (1.0 / 6.0) * w * w * w;
    weights[0] = (1.0 / 6.0) + 0.5 * w * (w - 1.0) - weights[3];
    weights[2] = w + weights[0] - 2.0 * weights[3];
    weights[1] = 1.0 - weights[0] - weights[2] - weights[3];

    // The derivative of the cubic spline: differences of the quadratic one
    // taken half a sample further on.
    const double v = x + 0.5 - static_cast<double>(index[2]);
    const double v2 = 0.75 - v * v;
    const double v3 = 0.5 * (v - v2 + 1.0);
    const double v1 = 1.0 - v2 - v3;
    derivativeWeights[0] = 0.0 - v1;
    derivativeWeights[1] = v1 - v2;
    derivativeWeights[2] = v2 - v3;
    derivativeWeights[3] = v3;
  }
};

} // namespace

BSplineGradientEvaluator::BSplineGradientEvaluator(const std::vector<const InterpolatorType *> & interpolators)
{
  if (interpolators.empty() || interpolators.size() > MaximumComponents)
  {
    zelExceptionMacro(<< "[BSplineGradientEvaluator] Between 1 and " << MaximumComponents
                      << " interpolators needed, got " << interpolators.size());
  }
  const InterpolatorType * first = interpolators[0];
  for (std::size_t c = 0; c < interpolators.size(); ++c)
  {
    const InterpolatorType * interpolator = interpolators[c];
    if (interpolator == nullptr || interpolator->GetInputImage() == nullptr ||
        interpolator->GetCoefficientImage() == nullptr)
    {
      zelExceptionMacro(<< "[BSplineGradientEvaluator] Interpolator " << c << " has no image attached");
    }
    const auto * image = interpolator->GetInputImage();
    const auto * coefficients = interpolator->GetCoefficientImage();
    if (interpolator->GetSplineOrder() != first->GetSplineOrder() ||
        interpolator->GetStartIndex() != first->GetStartIndex() ||
        interpolator->GetEndIndex() != first->GetEndIndex() ||
        image->GetSpacing() != first->GetInputImage()->GetSpacing() ||
        image->GetDirection() != first->GetInputImage()->GetDirection() ||
        interpolator->GetUseImageDirection() != first->GetUseImageDirection())
    {
      zelExceptionMacro(<< "[BSplineGradientEvaluator] Interpolator " << c
                        << " differs from the first in its order or grid");
    }
    // The window is addressed in the coefficients' buffer, which must cover
    // exactly the samples the interpolator mirrors at.
    const auto & region = coefficients->GetBufferedRegion();
    for (unsigned d = 0; d < Dimension; ++d)
    {
      if (region.GetIndex(d) != interpolator->GetStartIndex()[d] ||
          region.GetIndex(d) + static_cast<long>(region.GetSize(d)) - 1 != interpolator->GetEndIndex()[d])
      {
        zelExceptionMacro(<< "[BSplineGradientEvaluator] The coefficients of interpolator " << c
                          << " do not cover its image's buffered region");
      }
    }
    m_Coefficients[c] = coefficients->GetBufferPointer();
  }
  m_NumberOfComponents = static_cast<unsigned>(interpolators.size());
  m_SplineOrder = first->GetSplineOrder();
  if (m_SplineOrder != 1 && m_SplineOrder != 3)
  {
    zelExceptionMacro(<< "[BSplineGradientEvaluator] Spline order " << m_SplineOrder << " is not 1 or 3");
  }
  const auto * image = first->GetInputImage();
  long         stride = 1;
  for (unsigned d = 0; d < Dimension; ++d)
  {
    m_Start[d] = first->GetStartIndex()[d];
    m_End[d] = first->GetEndIndex()[d];
    m_Length[d] = m_End[d] - m_Start[d] + 1;
    m_Stride[d] = stride;
    stride *= m_Length[d];
    m_Spacing[d] = image->GetSpacing()[d];
  }
  m_Direction = image->GetDirection();
  m_UseImageDirection = first->GetUseImageDirection();
}

void
BSplineGradientEvaluator::Evaluate(const ContinuousIndexType & x, GradientType * gradients) const
{
  // Order and number of components fixed at compile time keep the sums in registers.
  const unsigned kind = 3 * (m_SplineOrder == 1 ? 0 : 1) + (m_NumberOfComponents - 1);
  switch (kind)
  {
    case 0:
      this->EvaluateOrder<1, 1>(x, gradients);
      break;
    case 1:
      this->EvaluateOrder<1, 2>(x, gradients);
      break;
    case 2:
      this->EvaluateOrder<1, 3>(x, gradients);
      break;
    case 3:
      this->EvaluateOrder<3, 1>(x, gradients);
      break;
    case 4:
      this->EvaluateOrder<3, 2>(x, gradients);
      break;
    default:
      this->EvaluateOrder<3, 3>(x, gradients);
      break;
  }
}

template<unsigned TOrder, unsigned TComponents>
void
BSplineGradientEvaluator::EvaluateOrder(const ContinuousIndexType & x, GradientType * gradients) const
{
  constexpr unsigned Support = TOrder + 1;
  double             weights[Dimension][Support];
  double             derivativeWeights[Dimension][Support];
  long               offsets[Dimension][Support];
  for (unsigned n = 0; n < Dimension; ++n)
  {
    // The window starts where the toolkit starts it, from the coordinate
    // rounded to single precision; even orders centre it half a sample on.
    constexpr float halfOffset = (TOrder & 1) ? 0.0f : 0.5f;
    long            index[Support];
    long            first = static_cast<long>(std::floor(static_cast<float>(x[n]) + halfOffset)) - TOrder / 2;
    for (unsigned k = 0; k < Support; ++k)
    {
      index[k] = first++;
    }
    AxisWeights<TOrder>::Compute(x[n], index, weights[n], derivativeWeights[n]);
    // Mirror boundaries about the first and last samples. An axis of one
    // sample reads that sample everywhere.
    for (unsigned k = 0; k < Support; ++k)
    {
      long i = index[k];
      if (m_Length[n] == 1)
      {
        i = m_Start[n];
      }
      else
      {
        if (i < m_Start[n])
        {
          i = m_Start[n] + (m_Start[n] - i);
        }
        if (i >= m_End[n])
        {
          i = m_End[n] - (i - m_End[n]);
        }
      }
      offsets[n][k] = (i - m_Start[n]) * m_Stride[n];
    }
  }

  // Each component of each gradient sums over the window, x fastest, the
  // products of one derivative weight along its axis and interpolation
  // weights along the others, multiplied in axis order.
  double         derivative[TComponents][Dimension];
  const double * coefficients[TComponents];
  for (unsigned c = 0; c < TComponents; ++c)
  {
    coefficients[c] = m_Coefficients[c];
  }
  for (unsigned n = 0; n < Dimension; ++n)
  {
    double sum[TComponents];
    for (unsigned c = 0; c < TComponents; ++c)
    {
      sum[c] = 0.0;
    }
    const double * w0 = n == 0 ? derivativeWeights[0] : weights[0];
    const double * w1 = n == 1 ? derivativeWeights[1] : weights[1];
    const double * w2 = n == 2 ? derivativeWeights[2] : weights[2];
    for (unsigned k2 = 0; k2 < Support; ++k2)
    {
      for (unsigned k1 = 0; k1 < Support; ++k1)
      {
        const long offset12 = offsets[1][k1] + offsets[2][k2];
        for (unsigned k0 = 0; k0 < Support; ++k0)
        {
          double product = 1.0;
          product *= w0[k0];
          product *= w1[k1];
          product *= w2[k2];
          const long offset = offsets[0][k0] + offset12;
          for (unsigned c = 0; c < TComponents; ++c)
          {
            sum[c] += coefficients[c][offset] * product;
          }
        }
      }
    }
    for (unsigned c = 0; c < TComponents; ++c)
    {
      derivative[c][n] = sum[c] / m_Spacing[n];
    }
  }

  for (unsigned c = 0; c < TComponents; ++c)
  {
    GradientType & gradient = gradients[c];
    if (!m_UseImageDirection)
    {
      for (unsigned i = 0; i < Dimension; ++i)
      {
        gradient[i] = derivative[c][i];
      }
      continue;
    }
    for (unsigned i = 0; i < Dimension; ++i)
    {
      double sum = 0.0;
      for (unsigned j = 0; j < Dimension; ++j)
      {
        sum += m_Direction[i][j] * derivative[c][j];
      }
      gradient[i] = sum;
    }
  }
}
