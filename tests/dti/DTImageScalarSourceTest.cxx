/*
 * Checks the mean-diffusivity map that DTImageScalarSource derives from a tensor image: its
 * values, its grid and the moment it is computed. Both tests build a small image with
 * MakeTensorImage, hand it over with SetInput and read the map through GetMDImage. The map is a
 * snapshot, so a later edit of the tensors shows up only after Update.
 */
#include "dti/DTImageScalarSource.h"

#include "TensorTestHelpers.h"

#include <gtest/gtest.h>

namespace
{
using tensortest::Diagonal;
using tensortest::FromComponents;

TEST(DTImageScalarSource, MeanDiffusivityIsTheMeanEigenvalueOnTheTensorGrid)
{
  const double origin[3] = { 1, 2, 3 };
  const double spacing[3] = { 0.5, 2, 1 };
  // diag(1, 2, 3) and a rotated tensor with eigenvalues 4, 5, 6 (trace 15).
  auto image = tensortest::MakeTensorImage(
    2,
    3,
    1,
    [](unsigned x, unsigned, unsigned) { return x == 0 ? Diagonal(1, 2, 3) : FromComponents(4.5, 0.5, 0, 4.5, 0, 6); },
    origin,
    spacing);

  auto source = DTImageScalarSource::New();
  EXPECT_EQ(source->GetMDImage(), nullptr);
  source->SetInput(image);
  const auto * md = source->GetMDImage();
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(md->GetLargestPossibleRegion(), image->GetLargestPossibleRegion());
  EXPECT_EQ(md->GetOrigin(), image->GetOrigin());
  EXPECT_EQ(md->GetSpacing(), image->GetSpacing());
  // The mean is a third of the trace: (1 + 2 + 3) / 3 = 2 in the column x = 0 and 15 / 3 = 5 in
  // the column x = 1.
  for (unsigned int y = 0; y < 3; ++y)
  {
    EXPECT_NEAR(md->GetPixel({ { 0, y, 0 } }), 2.0f, 1e-6);
    EXPECT_NEAR(md->GetPixel({ { 1, y, 0 } }), 5.0f, 1e-6);
  }
}

TEST(DTImageScalarSource, RecomputesOnlyWhenAskedAndForgetsAClearedInput)
{
  auto image = tensortest::MakeTensorImage(1, 1, 1, [](unsigned, unsigned, unsigned) { return Diagonal(3, 3, 3); });
  auto source = DTImageScalarSource::New();
  source->SetInput(image);
  // Held by smart pointer, so that this map outlives its replacement in Update and can still be
  // read afterwards.
  const DTImageScalarSource::ScalarImageType::Pointer first = source->GetMDImage();

  image->SetPixel({ { 0, 0, 0 } }, Diagonal(6, 6, 6));
  EXPECT_EQ(source->GetMDImage()->GetPixel({ { 0, 0, 0 } }), 3.0f);
  source->Update();
  EXPECT_NEAR(source->GetMDImage()->GetPixel({ { 0, 0, 0 } }), 6.0f, 1e-6);
  EXPECT_NEAR(first->GetPixel({ { 0, 0, 0 } }), 3.0f, 1e-6) << "a map taken earlier is not overwritten";

  source->SetInput(nullptr);
  EXPECT_EQ(source->GetMDImage(), nullptr);
  source->Update();
  EXPECT_EQ(source->GetMDImage(), nullptr);
}

} // namespace
