#include "enhancement/BinaryBallDilation.h"

#include <gtest/gtest.h>
#include <itkBinaryBallStructuringElement.h>
#include <itkBinaryDilateImageFilter.h>

namespace
{
using ImageType = BinaryBallDilation::ImageType;

ImageType::Pointer
ToolkitDilation(const ImageType * image, unsigned radius, unsigned char foreground)
{
  using KernelType = itk::BinaryBallStructuringElement<unsigned char, 3>;
  KernelType kernel;
  kernel.SetRadius(radius);
  kernel.CreateStructuringElement();
  auto dilate = itk::BinaryDilateImageFilter<ImageType, ImageType, KernelType>::New();
  dilate->SetInput(image);
  dilate->SetKernel(kernel);
  dilate->SetForegroundValue(foreground);
  dilate->Update();
  return dilate->GetOutput();
}

/** The toolkit's binary dilation, voxel for voxel: seeds in corners, on faces,
 * side by side and inside, other values that must stay as they are, balls of
 * several radii (one wider than the image along z). */
TEST(BinaryBallDilation, EqualsTheToolkitsBinaryDilation)
{
  auto image = ImageType::New();
  image->SetRegions(ImageType::SizeType{ { 13, 9, 5 } });
  const double spacing[3] = { 0.7, 1.0, 2.5 };
  image->SetSpacing(spacing);
  image->Allocate();
  image->FillBuffer(0);
  const itk::Index<3> seeds[] = { { { 0, 0, 0 } }, { { 12, 8, 4 } }, { { 6, 0, 2 } }, { { 6, 4, 2 } },
                                  { { 7, 4, 2 } }, { { 3, 6, 4 } }, { { 12, 3, 0 } } };
  for (const itk::Index<3> & seed : seeds)
  {
    image->SetPixel(seed, 1);
  }
  image->SetPixel({ { 9, 6, 1 } }, 2);
  image->SetPixel({ { 1, 1, 0 } }, 7);
  for (unsigned radius : { 0U, 1U, 2U, 3U })
  {
    const auto    expected = ToolkitDilation(image, radius, 1);
    const auto    dilated = BinaryBallDilation::Apply(image, radius, 1);
    const auto *  a = dilated->GetBufferPointer();
    const auto *  b = expected->GetBufferPointer();
    std::size_t   on = 0;
    for (std::size_t i = 0; i < image->GetPixelContainer()->Size(); ++i)
    {
      ASSERT_EQ(int(a[i]), int(b[i])) << "radius " << radius << " voxel " << i;
      on += b[i] == 1;
    }
    EXPECT_GE(on, radius == 0 ? 7U : 20U);
    EXPECT_EQ(dilated->GetSpacing(), expected->GetSpacing());
  }
  // Dilating the other value leaves the seeds of value 1 alone.
  const auto expected = ToolkitDilation(image, 1, 2);
  const auto dilated = BinaryBallDilation::Apply(image, 1, 2);
  for (std::size_t i = 0; i < image->GetPixelContainer()->Size(); ++i)
  {
    ASSERT_EQ(int(dilated->GetBufferPointer()[i]), int(expected->GetBufferPointer()[i])) << "voxel " << i;
  }
}
} // namespace
