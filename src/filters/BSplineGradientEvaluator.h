#ifndef quellix_filters_BSplineGradientEvaluator_h
#define quellix_filters_BSplineGradientEvaluator_h

#include "filters/ParallelBSplineInterpolateImageFunction.h"

#include <itkContinuousIndex.h>
#include <itkCovariantVector.h>
#include <itkMatrix.h>

#include <vector>

/** \class BSplineGradientEvaluator
 * \brief The gradients of several B-spline interpolators on one grid at a
 * point, evaluated together and exactly as the toolkit's interpolator
 * evaluates each of them.
 *
 * The gradient of a spline at a point needs the window of coefficients around
 * it, the interpolation weights and the derivative weights of every axis;
 * they depend on the point and the grid only, so one evaluation serves all
 * the splines of a vector field's components. The weights follow the
 * toolkit's formulas for the interpolators' order (1 or 3), the window is
 * mirrored at the borders as the toolkit mirrors it, the sums over the window
 * run in the toolkit's order in double precision, the spacing divides each
 * axis and the grid's direction turns the result into physical axes as the
 * toolkit does: each gradient is the toolkit's
 * EvaluateDerivativeAtContinuousIndex bit for bit.
 *
 * The interpolators must have their images attached, with the same buffered
 * region, spacing and direction and the same order; they are read when the
 * evaluator is made (their images may release their pixels after that) and
 * must outlive it. Evaluation is const and thread safe.
 */
class BSplineGradientEvaluator
{
public:
  static constexpr unsigned Dimension = 3;
  static constexpr unsigned MaximumComponents = 3;

  using InterpolatorType = ParallelBSplineInterpolateImageFunction;
  using ContinuousIndexType = InterpolatorType::ContinuousIndexType;
  using GradientType = InterpolatorType::CovariantVectorType;

  /** Raises zel::Exception for no or too many interpolators, one without
   * image, differing grids or orders, or an order other than 1 and 3. */
  explicit BSplineGradientEvaluator(const std::vector<const InterpolatorType *> & interpolators);

  unsigned GetNumberOfComponents() const { return m_NumberOfComponents; }

  /** The gradient of every interpolator at the continuous index x (inside
   * the buffered region), in the order they were given. */
  void Evaluate(const ContinuousIndexType & x, GradientType * gradients) const;

private:
  template<unsigned TOrder, unsigned TComponents>
  void EvaluateOrder(const ContinuousIndexType & x, GradientType * gradients) const;

  unsigned       m_NumberOfComponents { 0 };
  unsigned       m_SplineOrder { 3 };
  const double * m_Coefficients[MaximumComponents] {};
  long           m_Start[Dimension] {};
  long           m_End[Dimension] {};
  long           m_Length[Dimension] {};
  long           m_Stride[Dimension] {};
  double         m_Spacing[Dimension] {};
  itk::Matrix<double, Dimension, Dimension> m_Direction;
  bool                                      m_UseImageDirection { true };
};

#endif
