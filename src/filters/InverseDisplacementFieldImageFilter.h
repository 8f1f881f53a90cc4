#ifndef quellix_filters_InverseDisplacementFieldImageFilter_h
#define quellix_filters_InverseDisplacementFieldImageFilter_h

#include <itkImage.h>
#include <itkImageToImageFilter.h>
#include <itkVector.h>

/** \class InverseDisplacementFieldImageFilter
 * \brief The inverse of a displacement field by a per-voxel search: for every
 * voxel x, the displacement e with x + e + d(x + e) as close to x as the
 * search finds.
 *
 * The first guess is the negated field warped by itself, -d(x - d(x)) with
 * linear interpolation (0 where x - d(x) leaves the field). From x + e the
 * search tries a step of the x spacing forward and backward along each axis
 * in turn, keeps the trial point with the smallest error |p + d(p) - x| (mm),
 * halves the step after an iteration that kept none, and stops after
 * NumberOfIterations iterations or once the error is below StopValue.
 *
 * This is the toolkit's iterative inverse filter, arithmetic for arithmetic:
 * the same interpolation, the same order of trials and comparisons, the same
 * drift of the trial coordinate, and the one state the toolkit carries from
 * voxel to voxel in raster order: a voxel whose start lies outside the field
 * begins with the error its predecessor ended with. The output equals the
 * toolkit's bit for bit. Voxels are split over the toolkit's threads, slices
 * taken by free threads in turn; a slice whose first voxel inherits an error
 * recomputes its predecessors' errors first, so the result does not depend on
 * the number of threads. A voxel whose starting error is exactly 0 (the field
 * is zero around it) skips the search: no trial can be strictly better, so
 * the search would end where it began. On axis-aligned grids and processors
 * with four-double vectors the six trials of an iteration are interpolated
 * side by side, each sum formed exactly as the scalar loop forms it.
 *
 * The field must be held in memory over its whole region.
 */
class InverseDisplacementFieldImageFilter
  : public itk::ImageToImageFilter<itk::Image<itk::Vector<float, 3>, 3>, itk::Image<itk::Vector<float, 3>, 3>>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(InverseDisplacementFieldImageFilter);

  using FieldType = itk::Image<itk::Vector<float, 3>, 3>;
  using Self = InverseDisplacementFieldImageFilter;
  using Superclass = itk::ImageToImageFilter<FieldType, FieldType>;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(InverseDisplacementFieldImageFilter, ImageToImageFilter);

  /** Search iterations per voxel (default 5); 0 gives the first guess. */
  itkSetMacro(NumberOfIterations, unsigned int);
  itkGetConstMacro(NumberOfIterations, unsigned int);

  /** Error in mm below which a voxel's search stops (default 0). */
  itkSetMacro(StopValue, double);
  itkGetConstMacro(StopValue, double);

  /** Whether the search on axis-aligned grids may use the processor's
   * four-double vectors where it has them (default on); the result is the
   * same either way. */
  itkSetMacro(WideVectors, bool);
  itkGetConstMacro(WideVectors, bool);

protected:
  InverseDisplacementFieldImageFilter() = default;
  ~InverseDisplacementFieldImageFilter() override = default;

  void GenerateInputRequestedRegion() override;
  void EnlargeOutputRequestedRegion(itk::DataObject * output) override;
  void GenerateData() override;
  void PrintSelf(std::ostream & os, itk::Indent indent) const override;

private:
  unsigned int m_NumberOfIterations { 5 };
  double       m_StopValue { 0.0 };
  bool         m_WideVectors { true };
};

#endif
