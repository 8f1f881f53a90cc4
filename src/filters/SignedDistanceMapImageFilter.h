#ifndef quellix_filters_SignedDistanceMapImageFilter_h
#define quellix_filters_SignedDistanceMapImageFilter_h

#include <itkImage.h>
#include <itkImageToImageFilter.h>

#include <vector>

/** \class SignedDistanceMapImageFilter
 * \brief Signed Euclidean distance (mm) to the boundary of a binary mask, by
 * Danielsson's vector propagation: negative inside by default.
 *
 * Non-zero input voxels form the object. The outside map propagates, for every
 * voxel off the object, the offset vector to its nearest object voxel; the
 * inside map does the same inside the object towards the complement dilated by
 * the 18-neighbourhood (the radius-1 ball), so that the boundary layer of the
 * object reads 0 in both maps. The signed map is outside minus inside.
 *
 * The propagation is the toolkit's own sweep order, vector arithmetic and
 * comparisons, on flat buffers: the four sweeps of every slice run x forward
 * from 1 and back from n - 2, the rows y forward and back, the slices z forward
 * and back, and each visit offers the neighbour's vector plus the step along
 * each axis, taken when strictly shorter. Vectors are compared by their squared
 * length in millimetres as the toolkit computes it, in double precision, or in
 * exact integers when every spacing is the same power of two (then both orders
 * agree). Components live in 16-bit integers when the grid is small enough for
 * every value the sweeps produce (below 10923 voxels per axis), else in 32-bit
 * ones; in the exact integer order on grids below 342 voxels per axis they are
 * packed with their squared length in one 64-bit word, so that an offer, a
 * neighbour's vector one step longer, is its word plus a constant.
 * The inside map sweeps only the bounding box of the mask and the layer around
 * it: outside, every visit leaves the zero vectors of the complement as they
 * are. The result is the toolkit's signed Danielsson map bit for bit.
 *
 * The outside and inside maps are independent and run as separate tasks on the
 * toolkit's threads; ComputeMaps runs the maps of several masks with all their
 * sweeps sharing the threads, the longest first. The result does not depend on
 * the number of threads.
 */
class SignedDistanceMapImageFilter : public itk::ImageToImageFilter<itk::Image<unsigned char, 3>, itk::Image<float, 3>>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(SignedDistanceMapImageFilter);

  using Self = SignedDistanceMapImageFilter;
  using Superclass = itk::ImageToImageFilter<itk::Image<unsigned char, 3>, itk::Image<float, 3>>;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(SignedDistanceMapImageFilter, ImageToImageFilter);

  using InputImageType = itk::Image<unsigned char, 3>;
  using OutputImageType = itk::Image<float, 3>;

  /** Positive inside the object, negative outside (default off). */
  itkSetMacro(InsideIsPositive, bool);
  itkGetConstMacro(InsideIsPositive, bool);
  itkBooleanMacro(InsideIsPositive);

  /** Distances in millimetres (on, the default) or in voxels. */
  itkSetMacro(UseImageSpacing, bool);
  itkGetConstMacro(UseImageSpacing, bool);
  itkBooleanMacro(UseImageSpacing);

  /** The signed maps of several masks, each held whole in memory; their
   * sweeps run side by side on the toolkit's threads. */
  static std::vector<OutputImageType::Pointer> ComputeMaps(const std::vector<const InputImageType *> & masks,
                                                           bool insideIsPositive = false,
                                                           bool useImageSpacing = true);

protected:
  SignedDistanceMapImageFilter() = default;
  ~SignedDistanceMapImageFilter() override = default;

  void GenerateInputRequestedRegion() override;
  void EnlargeOutputRequestedRegion(itk::DataObject * output) override;
  void GenerateData() override;
  void PrintSelf(std::ostream & os, itk::Indent indent) const override;

private:
  bool m_InsideIsPositive { false };
  bool m_UseImageSpacing { true };
};

#endif
