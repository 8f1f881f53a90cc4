/*
 * Checks interpolation of a tensor image at physical positions: the error raised without an image,
 * and the values at voxel centres, between them, near the upper border and outside. The image
 * holds multiples of the identity that encode the voxel's index, so one number per case reveals
 * which voxels were mixed and with what weights.
 */
#include "dti/DTImageInterpolator.h"

#include "common/Exception.h"

#include "TensorTestHelpers.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using tensortest::Diagonal;
using tensortest::TensorNear;

TEST(DTImageInterpolator, FailsWithoutAnInputImage)
{
  DTImageInterpolator interpolator;
  const double        position[3] = { 0, 0, 0 };
  try
  {
    interpolator.Evaluate(position);
    FAIL() << "no exception";
  }
  catch (const zel::Exception & e)
  {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("zel::Exception, in "), 0u) << text;
    // The last 23 characters are the line break and the 22 of the message; what stands between
    // prefix and message is not checked.
    EXPECT_EQ(text.substr(text.size() - 23), "\nNo input image defined") << text;
  }
}

TEST(DTImageInterpolator, TrilinearEuclideanWithRenormalisedWeightsAndBackgroundOutside)
{
  // 3 x 2 x 2 voxels; voxel (x, y, z) holds (1 + 2x + 10y + 100z) x identity, so weights show in the value.
  const double origin[3] = { 10, -5, 2 };
  const double spacing[3] = { 2, 1, 0.5 };
  auto         make = [](unsigned x, unsigned y, unsigned z)
  {
    const double v = 1 + 2 * x + 10 * y + 100 * z;
    return Diagonal(v, v, v);
  };
  auto image = tensortest::MakeTensorImage(3, 2, 2, make, origin, spacing);
  auto shifted = tensortest::MakeTensorImage(3, 2, 2, make, nullptr, spacing);

  struct Case
  {
    const char * name;
    double       index[3]; // continuous index
    // Zero can stand for the background because the smallest voxel value is 1.
    double       expected; // diagonal value; 0 for the background tensor
  };
  // Inside, the value is 1 + 2x + 10y + 100z. At x = 2.5 the neighbour at index 3 does not exist,
  // so voxel 2 has weight 0.5, rescaled to 1, and gives 5; on all three axes only voxel (2, 1, 1)
  // is left, with 1/8 rescaled to 1, giving 115.
  const Case cases[] = {
    { "voxel centre", { 1, 1, 0 }, 13 },
    { "another centre", { 2, 0, 1 }, 105 },
    { "halfway along x between diag(1) and diag(3)", { 0.5, 0, 0 }, 2 },
    { "trilinear inside", { 0.25, 0.5, 0.5 }, 1 + 0.5 + 5 + 50 },
    { "size - 0.5 on x: last voxel", { 2.5, 0, 0 }, 5 },
    { "size - 0.5 on all axes", { 2.5, 1.5, 1.5 }, 115 },
    { "-0.01 on x", { -0.01, 0, 0 }, 0 },
    { "-0.01 on z", { 1, 1, -0.01 }, 0 },
    { "exactly size on y", { 1, 2, 0 }, 0 },
  };
  DTImageInterpolator interpolator;
  DTImageInterpolator atOrigin;
  interpolator.SetInputImage(image);
  atOrigin.SetInputImage(shifted);
  for (const Case & c : cases)
  {
    double position[3];
    double positionAtOrigin[3];
    for (unsigned int a = 0; a < 3; ++a)
    {
      // Evaluate takes physical positions, so the index is scaled by the spacing; both images must
      // agree once the origin is added for one of them.
      positionAtOrigin[a] = c.index[a] * spacing[a];
      position[a] = positionAtOrigin[a] + origin[a];
    }
    const DiffusionTensor expected =
      c.expected == 0 ? DiffusionTensor::Background() : Diagonal(c.expected, c.expected, c.expected);
    EXPECT_TRUE(TensorNear(interpolator.Evaluate(position), expected, 1e-6)) << c.name;
    EXPECT_TRUE(TensorNear(atOrigin.Evaluate(positionAtOrigin), expected, 1e-6)) << c.name << " (origin 0)";
  }
}

} // namespace
