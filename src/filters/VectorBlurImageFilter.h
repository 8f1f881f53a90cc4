#ifndef quellix_filters_VectorBlurImageFilter_h
#define quellix_filters_VectorBlurImageFilter_h

#include <itkImageToImageFilter.h>

#include <vector>

/** \class VectorBlurImageFilter
 * \brief Smooths an image of vectors (displacement fields) with a truncated,
 * normalised Gaussian kernel.
 *
 * The kernel covers a box of (2 r_a + 1) voxels per axis a; the weight of an
 * offset o is exp(-0.5 |o * spacing|^2 / Variance), with the physical spacing,
 * so the blur is isotropic in millimetres on anisotropic grids. The weights are
 * divided by (1e-20 + their sum). Outside the image the nearest edge voxel is
 * replicated (zero-flux Neumann boundary), so a constant field stays constant
 * up to the border; the kernel is not renormalised to the inside.
 *
 * The Gaussian weight is a product of one-dimensional weights and the edge
 * replication clamps every axis on its own, so the box sum equals a sequence
 * of one-dimensional passes, one per axis. The filter runs those passes by
 * default: (2r+1) instead of (2r+1)^3 multiply-adds per component and pass.
 * SeparableKernel off runs the direct box sum, the reference the passes agree
 * with to single-precision round-off. Both accumulate in the output's
 * component precision and are split over the toolkit's worker threads; every
 * output voxel is computed on its own, so the result does not depend on the
 * number of threads.
 *
 * Pixels are fixed-length vectors (itk::Vector, itk::FixedArray) of equal
 * length on input and output.
 *
 * InPlace on (separable passes, the same pixel type on input and output, the
 * output covering the input's whole buffer) lets the output take over the
 * input's buffer: every pass copies the lines it reads into a small per-worker
 * scratch and writes its results back in place, so the blur needs no
 * full-size intermediate image. Each output value is the same sum of the same
 * terms in the same order as out of place, so the results are identical; the
 * input image then holds the blurred values. Where those conditions fail the
 * filter runs out of place.
 */
template<typename TInputImage, typename TOutputImage = TInputImage>
class VectorBlurImageFilter : public itk::ImageToImageFilter<TInputImage, TOutputImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(VectorBlurImageFilter);

  using Self = VectorBlurImageFilter;
  using Superclass = itk::ImageToImageFilter<TInputImage, TOutputImage>;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  itkSimpleNewMacro(Self);
  itkCreateAnotherMacro(Self);
  itkCloneMacro(Self);
  itkTypeMacro(VectorBlurImageFilter, ImageToImageFilter);

  using InputImageType = TInputImage;
  using OutputImageType = TOutputImage;
  using InputPixelType = typename InputImageType::PixelType;
  using OutputPixelType = typename OutputImageType::PixelType;
  using ValueType = typename OutputPixelType::ValueType;
  using OutputRegionType = typename OutputImageType::RegionType;
  using InputRegionType = typename InputImageType::RegionType;
  using RadiusType = typename InputImageType::SizeType;

  static constexpr unsigned int ImageDimension = InputImageType::ImageDimension;
  static constexpr unsigned int NumberOfComponents = OutputPixelType::Dimension;

  /** Half-width of the kernel box in voxels, per axis (default 1). */
  itkSetMacro(Radius, RadiusType);
  itkGetConstReferenceMacro(Radius, RadiusType);

  /** Gaussian variance in mm^2, the same on all axes (default 1); must be positive. */
  itkSetMacro(Variance, double);
  itkGetConstMacro(Variance, double);

  /** One-dimensional passes (on, the default) or the direct box sum (off). */
  itkSetMacro(SeparableKernel, bool);
  itkGetConstMacro(SeparableKernel, bool);
  itkBooleanMacro(SeparableKernel);

  /** Blur in the input's buffer where possible (default off). */
  itkSetMacro(InPlace, bool);
  itkGetConstMacro(InPlace, bool);
  itkBooleanMacro(InPlace);

protected:
  VectorBlurImageFilter();
  ~VectorBlurImageFilter() override = default;

  /** The output's requested region padded by the radius and cropped to the input. */
  void GenerateInputRequestedRegion() override;

  void VerifyPreconditions() ITKv5_CONST override;

  void GenerateData() override;

  void PrintSelf(std::ostream & os, itk::Indent indent) const override;

private:
  /** Normalised weights of the offsets -r..r along one axis (before the 1e-20 guard). */
  std::vector<double> AxisWeights(unsigned int axis, double & sum) const;

  void DirectBoxSum(const OutputRegionType & region, const std::vector<ValueType> & weights);

  /** Whether this update can run in the input's buffer (see InPlace). */
  bool CanRunInPlace() const;

  void SeparablePasses(bool inPlace);

  RadiusType m_Radius;
  double     m_Variance { 1.0 };
  bool       m_SeparableKernel { true };
  bool       m_InPlace { false };
};

#ifndef ITK_MANUAL_INSTANTIATION
#include "filters/VectorBlurImageFilter.hxx"
#endif

#endif
