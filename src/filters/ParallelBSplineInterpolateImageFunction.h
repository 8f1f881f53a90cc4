#ifndef quellix_filters_ParallelBSplineInterpolateImageFunction_h
#define quellix_filters_ParallelBSplineInterpolateImageFunction_h

#include <itkBSplineInterpolateImageFunction.h>
#include <itkImage.h>

/** \class ParallelBSplineInterpolateImageFunction
 * \brief The toolkit's B-spline interpolation of a float volume, whose
 * coefficients are computed line by line on several threads.
 *
 * The coefficients of an interpolating B-spline follow from the samples by a
 * recursive filter run along every line of the image, axis after axis
 * (mirror boundaries, the causal sum truncated at the tolerance 1e-10 of the
 * pole). The toolkit runs those lines one after the other; here tiles of
 * sixteen neighbouring lines run interleaved, lane by lane, on the toolkit's
 * worker threads. Each line goes
 * through exactly the toolkit's operations in the toolkit's order, the same
 * gain, the same initial values and the same two recursions per pole, and no
 * line depends on another of the same axis; so the coefficients are the
 * toolkit's bit for bit, for any number of threads. Evaluation is the
 * toolkit's.
 *
 * The coefficients use the spline order set when the image is attached (3 by
 * default), as the toolkit's do.
 */
class ParallelBSplineInterpolateImageFunction
  : public itk::BSplineInterpolateImageFunction<itk::Image<float, 3>, double, double>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(ParallelBSplineInterpolateImageFunction);

  using Self = ParallelBSplineInterpolateImageFunction;
  using Superclass = itk::BSplineInterpolateImageFunction<itk::Image<float, 3>, double, double>;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;
  using ImageType = itk::Image<float, 3>;
  using CoefficientImageType = Superclass::CoefficientImageType;

  itkSimpleNewMacro(Self);
  itkCreateAnotherMacro(Self);
  itkCloneMacro(Self);
  itkTypeMacro(ParallelBSplineInterpolateImageFunction, BSplineInterpolateImageFunction);

  /** Threads for the coefficients (default 0: the toolkit's global number).
   * One keeps the computation on the calling thread, for callers that run
   * it beside other work. */
  void     SetCoefficientWorkUnits(unsigned workUnits) { m_CoefficientWorkUnits = workUnits; }
  unsigned GetCoefficientWorkUnits() const { return m_CoefficientWorkUnits; }

  /** The coefficients of the attached image (null before one is attached). */
  const CoefficientImageType * GetCoefficientImage() const { return m_Coefficients.GetPointer(); }

  /** Attaches the image and computes its coefficients over its buffered region. */
  void SetInputImage(const ImageType * image) override;

  /** The coefficients of a spline of the given order (0 to 5) through the
   * buffered samples of the image, on that many threads (0: the toolkit's
   * global number). Raises zel::Exception for another order. */
  static CoefficientImageType::Pointer ComputeCoefficients(const ImageType * image,
                                                           unsigned          splineOrder,
                                                           unsigned          workUnits = 0);

protected:
  ParallelBSplineInterpolateImageFunction() = default;
  ~ParallelBSplineInterpolateImageFunction() override = default;

private:
  unsigned m_CoefficientWorkUnits { 0 };
};

#endif
