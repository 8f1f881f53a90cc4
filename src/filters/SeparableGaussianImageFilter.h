#ifndef quellix_filters_SeparableGaussianImageFilter_h
#define quellix_filters_SeparableGaussianImageFilter_h

#include <itkImage.h>
#include <itkImageToImageFilter.h>

/** \class SeparableGaussianImageFilter
 * \brief Smooths a float image with the toolkit's discrete Gaussian kernel,
 * one axis after the other: z first, then y, then x.
 *
 * Each pass convolves with the toolkit's Gaussian operator of the variance in
 * voxels along that axis (Variance, in mm^2, over the squared spacing),
 * truncated where its error stays below MaximumError and at MaximumKernelWidth
 * taps; voxels beyond the border take the value of the nearest border voxel
 * (zero-flux Neumann). Every output voxel of a pass is the double-precision sum
 * of the taps in ascending offset, stored in single precision, as the toolkit's
 * discrete Gaussian filter computes it: the result is that filter's, bit for
 * bit, on flat buffers. The voxels of a pass are split over the toolkit's
 * threads; each is computed on its own, so the result does not depend on the
 * number of threads.
 */
class SeparableGaussianImageFilter : public itk::ImageToImageFilter<itk::Image<float, 3>, itk::Image<float, 3>>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(SeparableGaussianImageFilter);

  using ImageType = itk::Image<float, 3>;
  using Self = SeparableGaussianImageFilter;
  using Superclass = itk::ImageToImageFilter<ImageType, ImageType>;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(SeparableGaussianImageFilter, ImageToImageFilter);

  /** Variance of the Gaussian in mm^2, the same along every axis (default 0). */
  itkSetMacro(Variance, double);
  itkGetConstMacro(Variance, double);

  /** Largest error of the truncated kernel (default 0.01). */
  itkSetMacro(MaximumError, double);
  itkGetConstMacro(MaximumError, double);

  /** Largest kernel width in taps (default 32). */
  itkSetMacro(MaximumKernelWidth, unsigned int);
  itkGetConstMacro(MaximumKernelWidth, unsigned int);

protected:
  SeparableGaussianImageFilter() = default;
  ~SeparableGaussianImageFilter() override = default;

  void GenerateInputRequestedRegion() override;
  void EnlargeOutputRequestedRegion(itk::DataObject * output) override;
  void GenerateData() override;
  void PrintSelf(std::ostream & os, itk::Indent indent) const override;

private:
  double       m_Variance { 0.0 };
  double       m_MaximumError { 0.01 };
  unsigned int m_MaximumKernelWidth { 32 };
};

#endif
