// The intracranial mask of a run and the skull stripping of its images.
#include "export/BrainMask.h"

#include <algorithm>

BrainMask::LabelImageType::Pointer
BrainMask::Compute(const LabelImageType * warpedLabels, const std::vector<ProbabilityImageType::Pointer> & tissue)
{
  const auto region = warpedLabels->GetLargestPossibleRegion();
  for (const auto & image : tissue)
  {
    // The voxel loop below reads every image at the same linear offset, so the regions must agree
    // in start index and size before any buffer is touched.
    if (image->GetLargestPossibleRegion() != region)
    {
      itkGenericExceptionMacro(<< "The tissue probabilities do not lie on the grid of the warped labels");
    }
  }
  auto mask = LabelImageType::New();
  mask->CopyInformation(warpedLabels);
  mask->SetRegions(region);
  mask->Allocate();
  const std::size_t     count = mask->GetPixelContainer()->Size();
  const unsigned char * labels = warpedLabels->GetBufferPointer();
  unsigned char *       out = mask->GetBufferPointer();
  for (std::size_t i = 0; i < count; ++i)
  {
    double sum = 0.0;
    for (const auto & image : tissue)
    {
      sum += image->GetBufferPointer()[i];
    }
    // The labels win on their own; otherwise the sum decides. Half of 65535 is 32767.5, so a sum
    // of 32768 enters the mask and 32767 does not. The sum is a double because five 16-bit values
    // can exceed the 16-bit range.
    out[i] = (labels[i] >= 1 && labels[i] <= 5) || sum >= 0.5 * 65535.0 ? 1 : 0;
  }
  return mask;
}

BrainMask::StrippedImageType::Pointer
BrainMask::Strip(const ProbabilityImageType * image, const LabelImageType * mask)
{
  auto stripped = StrippedImageType::New();
  stripped->CopyInformation(image);
  stripped->SetRegions(image->GetLargestPossibleRegion());
  stripped->Allocate();
  if (mask != nullptr && mask->GetLargestPossibleRegion() != image->GetLargestPossibleRegion())
  {
    itkGenericExceptionMacro(<< "The brain mask does not lie on the grid of the image it strips");
  }
  const std::size_t      count = stripped->GetPixelContainer()->Size();
  const unsigned short * in = image->GetBufferPointer();
  short *                out = stripped->GetBufferPointer();
  for (std::size_t i = 0; i < count; ++i)
  {
    // The clamp comes before the narrowing: 40000 becomes 32767, where a plain cast to short would
    // turn it negative.
    const short value = static_cast<short>(std::min<unsigned short>(in[i], 32767));
    if (mask == nullptr)
    {
      out[i] = value;
    }
    else
    {
      // A voxel of value 0 inside the mask comes out as 1, one outside as 0 whatever it held.
      out[i] = mask->GetBufferPointer()[i] != 0 ? std::max<short>(value, 1) : 0;
    }
  }
  return stripped;
}
