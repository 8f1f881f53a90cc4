// The warp's linear spline derivative against the toolkit's evaluation it replaces.
#include "dti/ComponentSplineFunction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace
{
using ImageType = itk::Image<float, 3>;

// One image geometry to try; direction holds the matrix row by row, so entry (1, 0) is
// direction[3].
struct Fixture
{
  const char * name;
  unsigned     size[3];
  long         start[3];
  double       spacing[3];
  double       direction[9];
};

// Builds the fixture's image and fills it with pseudo-random floats from -10 to 10 in steps of
// 0.001; the fixed seed gives the same image in every run, so a mismatch can be reproduced.
ImageType::Pointer
MakeImage(const Fixture & fixture)
{
  auto                  image = ImageType::New();
  ImageType::RegionType region;
  for (unsigned n = 0; n < 3; ++n)
  {
    region.SetIndex(n, fixture.start[n]);
    region.SetSize(n, fixture.size[n]);
  }
  image->SetRegions(region);
  image->Allocate();
  ImageType::SpacingType   spacing;
  ImageType::DirectionType direction;
  for (unsigned n = 0; n < 3; ++n)
  {
    spacing[n] = fixture.spacing[n];
    for (unsigned j = 0; j < 3; ++j)
    {
      direction[n][j] = fixture.direction[3 * n + j];
    }
  }
  image->SetSpacing(spacing);
  image->SetDirection(direction);
  unsigned state = 2024;
  float *  values = image->GetBufferPointer();
  for (std::size_t i = 0; i < region.GetNumberOfPixels(); ++i)
  {
    // Unsigned overflow wraps by definition, which the generator relies on; the shift below then
    // drops the low bits, which repeat with short periods.
    state = state * 1103515245U + 12345U;
    values[i] = static_cast<float>((state >> 8) % 20001) / 1000.0f - 10.0f;
  }
  return image;
}

TEST(ComponentSplineFunction, TheLinearDerivativeIsTheToolkitsBitForBit)
{
  const double c = std::cos(0.3), s = std::sin(0.3);
  const Fixture fixtures[] = {
    { "anisotropic", { 7, 5, 4 }, { 0, 0, 0 }, { 0.5, 1.25, 2.0 }, { 1, 0, 0, 0, 1, 0, 0, 0, 1 } },
    { "flipped and turned", { 6, 4, 5 }, { 0, 0, 0 }, { 1.0, 0.8, 1.5 }, { -c, s, 0, -s, -c, 0, 0, 0, 1 } },
    { "one sample thick", { 6, 1, 4 }, { 0, 0, 0 }, { 1.0, 1.0, 1.0 }, { 1, 0, 0, 0, 1, 0, 0, 0, 1 } },
    { "shifted region", { 5, 4, 3 }, { 3, -2, 7 }, { 1.0, 2.0, 0.5 }, { 1, 0, 0, 0, -1, 0, 0, 0, -1 } },
  };
  for (const Fixture & fixture : fixtures)
  {
    SCOPED_TRACE(fixture.name);
    const ImageType::Pointer image = MakeImage(fixture);
    auto                     spline = ComponentSplineFunction::New();
    spline->SetInputImage(image);
    spline->SetSplineOrder(1); // the warp's use: cubic coefficients, linear weights
    // The order has to be 1 by now, or this call throws, as the next test checks.
    spline->PrepareLinearDerivative();
    ComponentSplineFunction::Workspace workspace(1);

    // Positions across and beyond the region (the mirrored borders), on and
    // next to the samples (where the single-precision floor of the index
    // differs from the double one), and in between.
    std::vector<double> offsets;
    // Fourteen steps from -1.6 to 1.39; with the seven values below that makes 21 offsets for each
    // k.
    for (double t = -1.6; t <= 1.6; t += 0.23)
    {
      offsets.push_back(t);
    }
    for (double t : { 0.0, 1e-9, -1e-9, 0.5, -0.5, 1e-7, -3e-8 })
    {
      offsets.push_back(t);
    }
    unsigned compared = 0;
    for (unsigned a = 0; a < 3; ++a)
    {
      // k runs from one index before the region to one past its end, so with the offsets x[a] goes
      // from start - 2.6 to start + size + 1.39.
      for (long k = fixture.start[a] - 1; k <= fixture.start[a] + static_cast<long>(fixture.size[a]); ++k)
      {
        for (double t : offsets)
        {
          ComponentSplineFunction::ContinuousIndexType x;
          for (unsigned n = 0; n < 3; ++n)
          {
            // The other axes sweep their range too, off the samples.
            x[n] = fixture.start[n] + 0.37 * ((k + 3 * n) % (fixture.size[n] + 1));
          }
          x[a] = static_cast<double>(k) + t;
          const auto expected = spline->Derivative(x, workspace);
          const auto actual = spline->LinearDerivative(x);
          for (unsigned n = 0; n < 3; ++n)
          {
            // Comparing bytes is stricter than comparing values: 0.0 and -0.0 are equal as doubles
            // but differ here.
            ASSERT_EQ(std::memcmp(&actual[n], &expected[n], sizeof(double)), 0)
              << "axis " << a << " at " << x << ": " << actual << " against " << expected;
          }
          ++compared;
        }
      }
    }
    // Guards against loops that compare nothing; the 6 x 1 x 4 fixture, the smallest, gives (8 + 3
    // + 6) x 21 = 357 comparisons.
    EXPECT_GT(compared, 100U);
  }
}

// Leaves out the SetSplineOrder(1) call of the test above, so the throw shows that the order a new
// spline starts with is refused.
TEST(ComponentSplineFunction, TheLinearDerivativeNeedsOrderOne)
{
  auto spline = ComponentSplineFunction::New();
  spline->SetInputImage(MakeImage({ "cubic", { 4, 4, 4 }, { 0, 0, 0 }, { 1, 1, 1 }, { 1, 0, 0, 0, 1, 0, 0, 0, 1 } }));
  EXPECT_ANY_THROW(spline->PrepareLinearDerivative());
}
} // namespace
