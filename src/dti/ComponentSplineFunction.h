#ifndef quellix_dti_ComponentSplineFunction_h
#define quellix_dti_ComponentSplineFunction_h

#include "filters/ParallelBSplineInterpolateImageFunction.h"

#include <vnl/vnl_matrix.h>

/** \class ComponentSplineFunction
 * \brief The B-spline interpolation of one displacement component, as the
 * destructive tensor warp evaluates its gradient.
 *
 * The coefficients are computed (cubic, on the worker threads) when the image
 * is attached; the warp then sets the spline order to 1 and takes the
 * derivative with linear weights on those coefficients. Derivative() is the
 * toolkit's evaluation of that derivative with a workspace owned by the
 * calling thread. LinearDerivative() gives the same values bit for bit for
 * order 1: the same region of support (the floor of the single-precision
 * index), the same mirrored indices, the same weights, products and sums in
 * the toolkit's order, the division by the spacing and the turn into physical
 * space through the image direction; but without the toolkit's index tables
 * and matrices, several times faster. Call PrepareLinearDerivative() after
 * the order is set to 1 and before LinearDerivative().
 */
class ComponentSplineFunction : public ParallelBSplineInterpolateImageFunction
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(ComponentSplineFunction);

  using Self = ComponentSplineFunction;
  using Superclass = ParallelBSplineInterpolateImageFunction;
  using Pointer = itk::SmartPointer<Self>;

  itkSimpleNewMacro(Self);
  itkCreateAnotherMacro(Self);
  itkCloneMacro(Self);

  struct Workspace
  {
    explicit Workspace(unsigned int order)
      : Index(3, order + 1)
      , Weights(3, order + 1)
      , DerivativeWeights(3, order + 1)
    {
    }
    vnl_matrix<long>   Index;
    vnl_matrix<double> Weights;
    vnl_matrix<double> DerivativeWeights;
  };

  CovariantVectorType Derivative(const ContinuousIndexType & x, Workspace & workspace) const
  {
    return this->EvaluateDerivativeAtContinuousIndexInternal(
      x, workspace.Index, workspace.Weights, workspace.DerivativeWeights);
  }

  /** Caches the grid, the coefficients' layout and the direction for
   * LinearDerivative; raises zel::Exception unless the order is 1. */
  void PrepareLinearDerivative();

  CovariantVectorType LinearDerivative(const ContinuousIndexType & x) const;

protected:
  ComponentSplineFunction() = default;
  ~ComponentSplineFunction() override = default;

private:
  const double * m_CoefficientBuffer { nullptr };
  long           m_BufferStart[3] {};
  long           m_Stride[3] {};
  long           m_Start[3] {};
  long           m_End[3] {};
  bool           m_SingleSample[3] {};
  double         m_Spacing[3] {};
  double         m_Direction[3][3] {};
  bool           m_TurnToPhysical { true };
};

#endif
