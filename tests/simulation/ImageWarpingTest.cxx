#include "simulation/ImageWarping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
using ImageType = itk::Image<float, 3>;

template<class TImage>
typename TImage::Pointer
OnGrid(const double origin[3], const double spacing[3])
{
  auto image = TImage::New();
  image->SetRegions(typename TImage::SizeType { { 37, 29, 23 } });
  image->SetOrigin(origin);
  image->SetSpacing(spacing);
  image->Allocate();
  return image;
}

/** The shared pass must give, for every image, the toolkit warp filter's
 * result bit for bit: smooth tissue-like maps, a field of a few voxels that
 * pushes points across the border (edge padding) and onto voxel faces. */
TEST(ImageWarping, SeveralImagesInOnePassEqualTheWarpFilterBitForBit)
{
  const double                    origin[3] = { -41.5, 17.25, 3.0 };
  const double                    spacing[3] = { 1.25, 0.9, 2.0 };
  std::vector<ImageType::Pointer> images;
  for (unsigned k = 0; k < 5; ++k)
  {
    auto    image = OnGrid<ImageType>(origin, spacing);
    float * buffer = image->GetBufferPointer();
    for (std::size_t i = 0; i < image->GetPixelContainer()->Size(); ++i)
    {
      buffer[i] = static_cast<float>(0.5 + 0.5 * std::sin(0.05 * (k + 1) * i + k));
    }
    images.push_back(image);
  }
  auto   field = OnGrid<DisplacementFieldType>(origin, spacing);
  auto * d = field->GetBufferPointer();
  for (std::size_t i = 0; i < field->GetPixelContainer()->Size(); ++i)
  {
    for (unsigned j = 0; j < 3; ++j)
    {
      // Mostly sub-voxel, now and then whole voxels (exact faces) or far out.
      const double s = std::sin(0.013 * i * (j + 2));
      d[i][j] = static_cast<float>(i % 97 == 0 ? 40.0 * s : (i % 13 == 0 ? std::round(3 * s) * spacing[j] : 3.5 * s));
    }
  }

  std::vector<const ImageType *>        inputs(images.begin(), images.end());
  const std::vector<ImageType::Pointer> together = WarpLinearTogether<ImageType>(inputs, field);
  ASSERT_EQ(together.size(), images.size());
  std::size_t padded = 0;
  for (std::size_t k = 0; k < images.size(); ++k)
  {
    const ImageType::Pointer alone = WarpLinear<ImageType>(images[k], field);
    EXPECT_EQ(together[k]->GetLargestPossibleRegion(), alone->GetLargestPossibleRegion());
    EXPECT_EQ(together[k]->GetOrigin(), alone->GetOrigin());
    EXPECT_EQ(together[k]->GetSpacing(), alone->GetSpacing());
    const float * a = together[k]->GetBufferPointer();
    const float * b = alone->GetBufferPointer();
    for (std::size_t i = 0; i < alone->GetPixelContainer()->Size(); ++i)
    {
      ASSERT_EQ(a[i], b[i]) << "image " << k << " voxel " << i;
      padded += k == 0 && b[i] == 0.0f;
    }
  }
  EXPECT_GT(padded, 0U) << "some points should fall outside";

  // A field on another grid takes the warp filter itself.
  const double shifted[3] = { origin[0] + 0.5, origin[1], origin[2] };
  auto         other = OnGrid<DisplacementFieldType>(shifted, spacing);
  other->FillBuffer(itk::Vector<float, 3>(0.25f));
  const auto fallback = WarpLinearTogether<ImageType>(inputs, other);
  const auto reference = WarpLinear<ImageType>(images[2], other);
  for (std::size_t i = 0; i < reference->GetPixelContainer()->Size(); ++i)
  {
    ASSERT_EQ(fallback[2]->GetBufferPointer()[i], reference->GetBufferPointer()[i]) << "voxel " << i;
  }
}
} // namespace
