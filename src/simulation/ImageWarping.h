#ifndef quellix_simulation_ImageWarping_h
#define quellix_simulation_ImageWarping_h

#include <itkImage.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkNearestNeighborInterpolateImageFunction.h>
#include <itkVector.h>
#include <itkWarpImageFilter.h>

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

#endif
