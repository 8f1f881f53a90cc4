#ifndef quellix_filters_ConnectedComponentsFilter_h
#define quellix_filters_ConnectedComponentsFilter_h

#include "common/ToolkitObjectMacros.h"

#include <itkImageToImageFilter.h>

#include <cstdint>

/** \class ConnectedComponentsFilter
 * \brief Labels the 26-connected components of the foreground (every non-zero voxel)
 * of a binary volume and numbers them by decreasing size: the largest component is 1,
 * the next 2, and so on, background stays 0.
 *
 * One raster pass joins each voxel to the components of its already visited
 * 26-neighbours through a fixed equivalence table of 254 provisional labels; a
 * component met after the table is full shares the last label, so at most 254
 * components come out (later ones merge into one). Components of equal size are
 * ranked in the order the size heap releases them, which depends only on the input.
 * Expects three-dimensional images; runs on one thread.
 */
template<typename TInputImage, typename TOutputImage>
class ConnectedComponentsFilter : public itk::ImageToImageFilter<TInputImage, TOutputImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(ConnectedComponentsFilter);

  using Self = ConnectedComponentsFilter;
  using Superclass = itk::ImageToImageFilter<TInputImage, TOutputImage>;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  // clang-format off
  itkNewMacro(Self)
  itkTypeMacro(ConnectedComponentsFilter, ImageToImageFilter);
  // clang-format on

  using InputImageType = TInputImage;
  using OutputImageType = TOutputImage;
  using InputPixelType = typename InputImageType::PixelType;
  using OutputPixelType = typename OutputImageType::PixelType;

  static_assert(TInputImage::ImageDimension == 3 && TOutputImage::ImageDimension == 3,
                "ConnectedComponentsFilter labels three-dimensional volumes");

  /** Provisional labels available; label 0 is the background. */
  static constexpr unsigned MaximumNumberOfClusters = 254;

protected:
  ConnectedComponentsFilter() = default;
  ~ConnectedComponentsFilter() override = default;

  /** The labelling is global: it needs the whole input and makes the whole output. */
  void GenerateInputRequestedRegion() override;
  void EnlargeOutputRequestedRegion(itk::DataObject * output) override;

  void GenerateData() override;

  void PrintSelf(std::ostream & os, itk::Indent indent) const override;

private:
  /** One provisional label: the root it is merged into, its final rank and its voxel count. */
  struct ClusterRecord
  {
    uint32_t label { 0 };
    uint32_t rank { 0 };
    uint32_t count { 0 };

    /** Heap order: the larger component comes first, equal sizes are equivalent. */
    bool operator<(const ClusterRecord & other) const { return count > other.count; }
  };
};

#include "filters/ConnectedComponentsFilter.hxx"

#endif
