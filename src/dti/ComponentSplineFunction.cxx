/*
 * Evaluates the gradient of a spline from its eight surrounding coefficients. A preparation step
 * copies the grid geometry and the buffer layout into plain arrays, and the const evaluation then
 * reads only those arrays and the coefficient buffer. Preparation must therefore be repeated
 * whenever the image, its coefficients or the direction setting changes.
 */
#include "dti/ComponentSplineFunction.h"

#include "common/Exception.h"

#include <cmath>
#include <sstream>

void
ComponentSplineFunction::PrepareLinearDerivative()
{
  if (this->GetSplineOrder() != 1 || !m_Coefficients)
  {
    zelExceptionMacro(<< "[ComponentSplineFunction] The linear derivative needs spline order 1 and coefficients");
  }
  const CoefficientImageType::RegionType buffered = m_Coefficients->GetBufferedRegion();
  // This is a bare pointer that keeps nothing alive; the coefficient image must outlive its use.
  m_CoefficientBuffer = m_Coefficients->GetBufferPointer();
  long stride = 1;
  for (unsigned int n = 0; n < 3; ++n)
  {
    m_BufferStart[n] = buffered.GetIndex(n);
    // A buffer of 10 x 20 x 30 gives strides of 1, 10 and 200.
    m_Stride[n] = stride;
    stride *= static_cast<long>(buffered.GetSize(n));
    m_Start[n] = this->GetStartIndex()[n];
    m_End[n] = this->GetEndIndex()[n];
    m_SingleSample[n] = m_DataLength[n] == 1;
    m_Spacing[n] = this->GetInputImage()->GetSpacing()[n];
    for (unsigned int j = 0; j < 3; ++j)
    {
      m_Direction[n][j] = this->GetInputImage()->GetDirection()[n][j];
    }
  }
  m_TurnToPhysical = this->GetUseImageDirection();
}

ComponentSplineFunction::CovariantVectorType
ComponentSplineFunction::LinearDerivative(const ContinuousIndexType & x) const
{
  // Region of support and weights of a linear spline; the derivative weights are -1 and 1.
  long   offset[3][2];
  double weights[3][2];
  for (unsigned int n = 0; n < 3; ++n)
  {
    long index[2];
    // The floor is taken in single precision but the weight in double: an index just below 3 can
    // round up to 3, which makes w slightly negative while the two weights still sum to 1.
    index[0] = static_cast<long>(std::floor(static_cast<float>(x[n]) + 0.0f));
    index[1] = index[0] + 1;
    const double w = x[n] - static_cast<double>(index[0]);
    weights[n][1] = w;
    weights[n][0] = 1.0 - w;
    for (long & k : index)
    {
      if (m_SingleSample[n])
      {
        k = 0;
        continue;
      }
      // Indices are mirrored once about the end samples: with a range of 0 to 9, -1 becomes 1 and
      // 10 becomes 8.
      if (k < m_Start[n])
      {
        k = m_Start[n] + (m_Start[n] - k);
      }
      if (k >= m_End[n])
      {
        k = m_End[n] - (k - m_End[n]);
      }
    }
    offset[n][0] = (index[0] - m_BufferStart[n]) * m_Stride[n];
    offset[n][1] = (index[1] - m_BufferStart[n]) * m_Stride[n];
  }
  constexpr double derivativeWeights[2] = { -1.0, 1.0 };

  CovariantVectorType derivative;
  for (unsigned int n = 0; n < 3; ++n)
  {
    double sum = 0.0;
    // Points in the toolkit's order: the first axis fastest.
    for (unsigned int p = 0; p < 8; ++p)
    {
      const unsigned int i0 = p & 1U;
      const unsigned int i1 = (p >> 1) & 1U;
      const unsigned int i2 = (p >> 2) & 1U;
      double             product = 1.0;
      // Along the differentiated axis the weights -1 and 1 take a difference of neighbours; the
      // other two axes interpolate linearly.
      product *= n == 0 ? derivativeWeights[i0] : weights[0][i0];
      product *= n == 1 ? derivativeWeights[i1] : weights[1][i1];
      product *= n == 2 ? derivativeWeights[i2] : weights[2][i2];
      sum += m_CoefficientBuffer[offset[0][i0] + offset[1][i1] + offset[2][i2]] * product;
    }
    // Dividing by the spacing turns a change per index step into a change per unit of length.
    derivative[n] = sum / m_Spacing[n];
  }
  if (!m_TurnToPhysical)
  {
    return derivative;
  }
  CovariantVectorType physical;
  for (unsigned int i = 0; i < 3; ++i)
  {
    double sum = 0.0;
    for (unsigned int j = 0; j < 3; ++j)
    {
      sum += m_Direction[i][j] * derivative[j];
    }
    physical[i] = sum;
  }
  return physical;
}
