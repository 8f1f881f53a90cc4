#include "simulation/ImageWarping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
using ImageType = itk::Image<float, 3>;
using LabelImageType = itk::Image<unsigned char, 3>;

/** A grid of the warp tests: anisotropic spacing, and optionally a rotated,
 * flipped direction and a region that does not start at index 0. */
struct Grid
{
  const char * Name;
  double       Origin[3];
  double       Spacing[3];
  bool         Oblique;
  long         Start[3];
};

const Grid Grids[] = {
  { "axis-aligned", { -41.5, 17.25, 3.0 }, { 1.25, 0.9, 2.0 }, false, { 0, 0, 0 } },
  { "oblique", { 12.0, -8.5, 40.25 }, { 0.8, 1.5, 1.1 }, true, { 3, -2, 5 } },
};

template<class TImage>
typename TImage::Pointer
OnGrid(const Grid & grid)
{
  auto                           image = TImage::New();
  typename TImage::RegionType    region;
  region.SetSize(typename TImage::SizeType { { 37, 29, 23 } });
  region.SetIndex(typename TImage::IndexType { { grid.Start[0], grid.Start[1], grid.Start[2] } });
  image->SetRegions(region);
  image->SetOrigin(grid.Origin);
  image->SetSpacing(grid.Spacing);
  if (grid.Oblique)
  {
    // A rotation of 30 degrees about z, with the y axis flipped.
    typename TImage::DirectionType direction;
    direction.SetIdentity();
    const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
    direction[0][0] = c;
    direction[0][1] = s;
    direction[1][0] = s;
    direction[1][1] = -c;
    image->SetDirection(direction);
  }
  image->Allocate();
  return image;
}

/** Mostly sub-voxel, now and then whole voxels (exact faces), far out or not a number. */
DisplacementFieldType::Pointer
Field(const Grid & grid)
{
  auto   field = OnGrid<DisplacementFieldType>(grid);
  auto * d = field->GetBufferPointer();
  for (std::size_t i = 0; i < field->GetPixelContainer()->Size(); ++i)
  {
    for (unsigned j = 0; j < 3; ++j)
    {
      const double s = std::sin(0.013 * i * (j + 2));
      d[i][j] = static_cast<float>(i % 97 == 0 ? 40.0 * s
                                   : (i % 13 == 0 ? std::round(3 * s) * grid.Spacing[j] : 3.5 * s));
    }
    if (i % 1009 == 0)
    {
      d[i][i % 3] = std::nanf("");
    }
  }
  return field;
}

template<class TImage>
void
ExpectSameImage(const TImage * a, const TImage * b, const std::string & what)
{
  EXPECT_EQ(a->GetLargestPossibleRegion(), b->GetLargestPossibleRegion()) << what;
  EXPECT_EQ(a->GetOrigin(), b->GetOrigin()) << what;
  EXPECT_EQ(a->GetSpacing(), b->GetSpacing()) << what;
  EXPECT_EQ(a->GetDirection(), b->GetDirection()) << what;
  const auto * pa = a->GetBufferPointer();
  const auto * pb = b->GetBufferPointer();
  for (std::size_t i = 0; i < b->GetPixelContainer()->Size(); ++i)
  {
    ASSERT_EQ(pa[i], pb[i]) << what << " voxel " << i;
  }
}

/** The flat warps must give the toolkit warp filter's result bit for bit:
 * smooth tissue-like maps and labels, a field of a few voxels that pushes
 * points across the border (edge padding), onto voxel faces and to NaN, on an
 * axis-aligned and on an oblique grid; the warp by a sum of two fields against
 * the warp by the summed field. */
TEST(ImageWarping, FlatWarpsEqualTheToolkitsWarpFilterBitForBit)
{
  for (const Grid & grid : Grids)
  {
    SCOPED_TRACE(grid.Name);
    std::vector<ImageType::Pointer> images;
    for (unsigned k = 0; k < 5; ++k)
    {
      auto    image = OnGrid<ImageType>(grid);
      float * buffer = image->GetBufferPointer();
      for (std::size_t i = 0; i < image->GetPixelContainer()->Size(); ++i)
      {
        buffer[i] = static_cast<float>(0.5 + 0.5 * std::sin(0.05 * (k + 1) * i + k));
      }
      images.push_back(image);
    }
    auto            labels = OnGrid<LabelImageType>(grid);
    unsigned char * label = labels->GetBufferPointer();
    for (std::size_t i = 0; i < labels->GetPixelContainer()->Size(); ++i)
    {
      label[i] = static_cast<unsigned char>((i / 7 + i / 300) % 9);
    }
    const auto field = Field(grid);

    std::vector<const ImageType *>        inputs(images.begin(), images.end());
    const std::vector<ImageType::Pointer> together = WarpLinearTogether<ImageType>(inputs, field);
    ASSERT_EQ(together.size(), images.size());
    std::size_t padded = 0;
    for (std::size_t k = 0; k < images.size(); ++k)
    {
      const ImageType::Pointer toolkit = WarpImage<ImageType, itk::LinearInterpolateImageFunction>(images[k], field);
      ExpectSameImage<ImageType>(together[k], toolkit, "together " + std::to_string(k));
      ExpectSameImage<ImageType>(WarpLinear<ImageType>(images[k], field), toolkit, "alone " + std::to_string(k));
      for (std::size_t i = 0; k == 0 && i < toolkit->GetPixelContainer()->Size(); ++i)
      {
        padded += toolkit->GetBufferPointer()[i] == 0.0f;
      }
    }
    EXPECT_GT(padded, 0U) << "some points should fall outside";
    // The warp by the sum of two fields, against the warp filter by the summed field.
    auto second = OnGrid<DisplacementFieldType>(grid);
    auto summed = OnGrid<DisplacementFieldType>(grid);
    for (std::size_t i = 0; i < second->GetPixelContainer()->Size(); ++i)
    {
      for (unsigned j = 0; j < 3; ++j)
      {
        second->GetBufferPointer()[i][j] = static_cast<float>(0.7 * std::cos(0.021 * i + j));
      }
      summed->GetBufferPointer()[i] = field->GetBufferPointer()[i] + second->GetBufferPointer()[i];
    }
    ExpectSameImage<ImageType>(WarpLinearBySum<ImageType>(images[1], field, second),
                               WarpImage<ImageType, itk::LinearInterpolateImageFunction>(images[1], summed), "sum");
    ExpectSameImage<LabelImageType>(WarpLabels<LabelImageType>(labels, field),
                                    WarpImage<LabelImageType, itk::NearestNeighborInterpolateImageFunction>(labels, field),
                                    "labels");
  }

  // A field on another grid takes the warp filter itself.
  const Grid & grid = Grids[0];
  auto         image = OnGrid<ImageType>(grid);
  float *      buffer = image->GetBufferPointer();
  for (std::size_t i = 0; i < image->GetPixelContainer()->Size(); ++i)
  {
    buffer[i] = static_cast<float>(i % 11);
  }
  Grid shifted = grid;
  shifted.Origin[0] += 0.5;
  auto other = OnGrid<DisplacementFieldType>(shifted);
  other->FillBuffer(itk::Vector<float, 3>(0.25f));
  const std::vector<const ImageType *> inputs{ image, image };
  ExpectSameImage<ImageType>(WarpLinearTogether<ImageType>(inputs, other)[1],
                             WarpImage<ImageType, itk::LinearInterpolateImageFunction>(image, other), "other grid");
}
} // namespace
