#ifndef quellix_common_ImageOnGrid_h
#define quellix_common_ImageOnGrid_h

#include <itkImageBase.h>

/** A new, allocated (not initialised) image with the region, spacing and
 * origin of a reference image; the direction is left at identity. */
template <class TImage>
typename TImage::Pointer
CreateImageOnGrid(const itk::ImageBase<3> * reference)
{
  auto image = TImage::New();
  image->SetRegions(reference->GetLargestPossibleRegion());
  image->SetSpacing(reference->GetSpacing());
  image->SetOrigin(reference->GetOrigin());
  image->Allocate();
  return image;
}

/** The same, filled with a value. */
template <class TImage>
typename TImage::Pointer
CreateImageOnGrid(const itk::ImageBase<3> * reference, const typename TImage::PixelType & value)
{
  typename TImage::Pointer image = CreateImageOnGrid<TImage>(reference);
  image->FillBuffer(value);
  return image;
}

#endif
