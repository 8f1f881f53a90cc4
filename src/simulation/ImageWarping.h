#ifndef quellix_simulation_ImageWarping_h
#define quellix_simulation_ImageWarping_h

#include <itkImage.h>
#include <itkImageRegionConstIteratorWithIndex.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkNearestNeighborInterpolateImageFunction.h>
#include <itkVector.h>
#include <itkMultiThreaderBase.h>
#include <itkWarpImageFilter.h>

#include <vector>

using DisplacementFieldType = itk::Image<itk::Vector<float, 3>, 3>;

/** Resamples an image into the deformed anatomy, J(y) = I(y + d(y)), with the
 * toolkit's warp filter: edge padding 0, the image's own spacing and origin.
 * Labels use nearest-neighbour interpolation, continuous maps linear. */
template <class TImage, template <class, class> class TInterpolator>
typename TImage::Pointer
WarpImage(const TImage * image, const DisplacementFieldType * field)
{
  using WarpType = itk::WarpImageFilter<TImage, TImage, DisplacementFieldType>;
  auto warp = WarpType::New();
  warp->SetInput(image);
  warp->SetInterpolator(TInterpolator<TImage, double>::New());
  warp->SetEdgePaddingValue(0);
  warp->SetOutputSpacing(image->GetSpacing());
  warp->SetOutputOrigin(image->GetOrigin());
  warp->SetOutputDirection(image->GetDirection());
  warp->SetDisplacementField(field);
  warp->Update();
  typename TImage::Pointer output = warp->GetOutput();
  output->DisconnectPipeline();
  return output;
}

template <class TImage>
typename TImage::Pointer
WarpLabels(const TImage * labels, const DisplacementFieldType * field)
{
  return WarpImage<TImage, itk::NearestNeighborInterpolateImageFunction>(labels, field);
}

template <class TImage>
typename TImage::Pointer
WarpLinear(const TImage * image, const DisplacementFieldType * field)
{
  return WarpImage<TImage, itk::LinearInterpolateImageFunction>(image, field);
}

/** The linear warp of several images by one field in a single pass: per
 * voxel the mapped point and its continuous index are computed once and every
 * image is interpolated there with its own toolkit interpolator, the steps
 * the warp filter takes per image. So each result is the image WarpLinear
 * gives, bit for bit. The shared pass needs the images and the field on one
 * grid (region, spacing, origin and direction equal); otherwise the images
 * are warped one by one. */
template <class TImage>
std::vector<typename TImage::Pointer>
WarpLinearTogether(const std::vector<const TImage *> & images, const DisplacementFieldType * field)
{
  std::vector<typename TImage::Pointer> outputs;
  if (images.empty())
  {
    return outputs;
  }
  const TImage * reference = images[0];
  auto           sameGrid = [reference](const itk::ImageBase<3> * other) {
    return other->GetLargestPossibleRegion() == reference->GetLargestPossibleRegion() &&
           other->GetBufferedRegion() == reference->GetLargestPossibleRegion() &&
           other->GetSpacing() == reference->GetSpacing() && other->GetOrigin() == reference->GetOrigin() &&
           other->GetDirection() == reference->GetDirection();
  };
  bool shared = sameGrid(field);
  for (const TImage * image : images)
  {
    shared = shared && sameGrid(image);
  }
  if (!shared)
  {
    for (const TImage * image : images)
    {
      outputs.push_back(WarpLinear<TImage>(image, field));
    }
    return outputs;
  }

  using InterpolatorType = itk::LinearInterpolateImageFunction<TImage, double>;
  using PixelType = typename TImage::PixelType;
  std::vector<typename InterpolatorType::Pointer> interpolators;
  std::vector<PixelType *>                        buffers;
  for (const TImage * image : images)
  {
    auto interpolator = InterpolatorType::New();
    interpolator->SetInputImage(image);
    interpolators.push_back(interpolator);
    auto output = TImage::New();
    output->CopyInformation(image);
    output->SetRegions(image->GetLargestPossibleRegion());
    output->Allocate();
    buffers.push_back(output->GetBufferPointer());
    outputs.push_back(output);
  }

  const auto                     region = reference->GetLargestPossibleRegion();
  const auto                     size = region.GetSize();
  const auto                     start = region.GetIndex();
  const itk::Vector<float, 3> *  displacement = field->GetBufferPointer();
  itk::MultiThreaderBase::New()->ParallelizeImageRegion<3>(
    region,
    [&](const itk::ImageRegion<3> & piece) {
      itk::ImageRegionConstIteratorWithIndex<TImage> it(reference, piece);
      typename TImage::PointType                     point;
      typename InterpolatorType::ContinuousIndexType index;
      for (; !it.IsAtEnd(); ++it)
      {
        const itk::Index<3> voxel = it.GetIndex();
        const std::size_t   offset =
          ((voxel[2] - start[2]) * size[1] + (voxel[1] - start[1])) * size[0] + (voxel[0] - start[0]);
        reference->TransformIndexToPhysicalPoint(voxel, point);
        for (unsigned j = 0; j < 3; ++j)
        {
          point[j] += displacement[offset][j];
        }
        // What IsInsideBuffer(point) and Evaluate(point) each compute first.
        reference->TransformPhysicalPointToContinuousIndex(point, index);
        for (std::size_t k = 0; k < images.size(); ++k)
        {
          buffers[k][offset] = interpolators[k]->IsInsideBuffer(index)
                                 ? static_cast<PixelType>(interpolators[k]->EvaluateAtContinuousIndex(index))
                                 : PixelType(0);
        }
      }
    },
    nullptr);
  return outputs;
}

#endif
