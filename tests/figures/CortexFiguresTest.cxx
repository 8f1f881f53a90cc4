#include "figures/CortexFigures.h"

#include <gtest/gtest.h>

namespace
{
using LabelImage = CortexFigures::LabelImage;

/** A 12 x 12 x 12 block of 1 mm voxels: a white cube (4..7) inside a gray shell
 * (2..9) in CSF that reaches the background, with a closed one-voxel ventricle in
 * the middle of the white cube. */
LabelImage::Pointer
Brain()
{
  auto                 image = LabelImage::New();
  LabelImage::SizeType size;
  size.Fill(12);
  image->SetRegions(size);
  image->Allocate();
  image->FillBuffer(0);
  for (long z = 0; z < 12; ++z)
  {
    for (long y = 0; y < 12; ++y)
    {
      for (long x = 0; x < 12; ++x)
      {
        const auto inBox = [&](long lo, long hi)
        { return x >= lo && x <= hi && y >= lo && y <= hi && z >= lo && z <= hi; };
        unsigned char label = 0;
        if (inBox(4, 7))
        {
          label = 1;
        }
        else if (inBox(2, 9))
        {
          label = 2;
        }
        else if (inBox(1, 10))
        {
          label = 3;
        }
        image->SetPixel({ { x, y, z } }, label);
      }
    }
  }
  image->SetPixel({ { 5, 5, 5 } }, 3); // closed ventricle
  return image;
}

TEST(CortexFiguresTest, ClosedVentriclesDoNotExposeWhiteMatter)
{
  const auto          brain = Brain();
  const CortexFigures f = CortexFigures::Measure(brain);
  EXPECT_DOUBLE_EQ(f.exposedWhiteFraction, 0.0);
  EXPECT_DOUBLE_EQ(f.grayOuterSurfaceFraction, 1.0);
  EXPECT_DOUBLE_EQ(f.whiteVolume, 63 / 1000.0);
  EXPECT_DOUBLE_EQ(f.grayVolume, (512 - 64) / 1000.0);
  EXPECT_DOUBLE_EQ(f.grayWhiteRatio, 448.0 / 63.0);
}

TEST(CortexFiguresTest, AHoleInTheCortexOrAnOpenVentricleExposesWhiteMatter)
{
  // A sulcus of CSF through the gray shell down to the white cube: the white voxel
  // at its fundus is exposed, and its walls in the inner gray layer join the surface.
  auto sulcus = Brain();
  sulcus->SetPixel({ { 5, 5, 2 } }, 3);
  sulcus->SetPixel({ { 5, 5, 3 } }, 3);
  CortexFigures f = CortexFigures::Measure(sulcus);
  EXPECT_DOUBLE_EQ(f.exposedWhiteFraction, 1.0 / 63.0);
  const double surfaceGray = 8 * 8 * 8 - 6 * 6 * 6 - 1 /* the sulcus */ + 4 /* its walls at z 3 */;
  EXPECT_DOUBLE_EQ(f.grayOuterSurfaceFraction, surfaceGray / (surfaceGray + 1.0));

  // A channel of CSF from the outside into the ventricle opens it: its white walls
  // are then exposed (the channel's own walls too).
  auto open = Brain();
  for (long z = 2; z <= 4; ++z)
  {
    open->SetPixel({ { 5, 5, z } }, 3);
  }
  f = CortexFigures::Measure(open);
  // White neighbours of the channel at z 4 and of the ventricle at z 5.
  EXPECT_DOUBLE_EQ(f.exposedWhiteFraction, (4.0 + 4.0 + 1.0) / 62.0);
}

TEST(CortexFiguresTest, TheFieldOfViewIsNoSurface)
{
  // A white bar that leaves the image, like the spinal cord: its end is not exposed.
  auto                 image = LabelImage::New();
  LabelImage::SizeType size;
  size.Fill(5);
  image->SetRegions(size);
  image->Allocate();
  image->FillBuffer(2);
  for (long z = 0; z < 3; ++z)
  {
    image->SetPixel({ { 2, 2, z } }, 1);
  }
  const CortexFigures f = CortexFigures::Measure(image);
  EXPECT_DOUBLE_EQ(f.exposedWhiteFraction, 0.0);
  EXPECT_DOUBLE_EQ(f.grayOuterSurfaceFraction, 0.0); // no outer surface at all
}

} // namespace
