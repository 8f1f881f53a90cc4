// The bias field spans its strength over the brain, is smooth, and is a
// function of its seed.
#include "acquisition/BiasFieldModel.h"

#include "HeadFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace
{
// The parameter is the bias strength, the full width of the field's range over the brain.
class BiasStrengths : public ::testing::TestWithParam<double>
{
};

// Recovers the field by dividing the biased image by the untouched fixture, voxel by voxel, and so
// checks Apply without relying on Field.
TEST_P(BiasStrengths, RatioOverTheBrainSpansTheStrength)
{
  const double      strength = GetParam();
  const HeadFixture head;
  auto              image = head.Copy();
  BiasFieldModel::Apply(image, strength, AcquisitionRandom(11, "t1/bias"), head.Masks.Brain);
  double     low = 1e9, high = -1e9, steepest = 0.0;
  const auto size = image->GetLargestPossibleRegion().GetSize();
  for (std::size_t i = 0; i < head.Count(); ++i)
  {
    // Air is zero in the fixture, so a ratio there would divide by zero.
    if (head.Masks.Brain->GetBufferPointer()[i] == 0)
    {
      continue;
    }
    const double ratio = image->GetBufferPointer()[i] / head.Image->GetBufferPointer()[i];
    low = std::min(low, ratio);
    high = std::max(high, ratio);
    // Smooth: the field changes little from one voxel to the next along x.
    if (i % size[0] + 1 < size[0] && head.Masks.Brain->GetBufferPointer()[i + 1] != 0)
    {
      // Read only when voxel i + 1 lies in the same row and in the brain. With 40 voxels per row,
      // i = 39 gives 40 < 40, which is false, so the step never wraps to the next row.
      const double next = image->GetBufferPointer()[i + 1] / head.Image->GetBufferPointer()[i + 1];
      steepest = std::max(steepest, std::abs(next - ratio));
    }
  }
  EXPECT_NEAR(high - low, strength, 1e-5);
  // Together with the span this fixes both ends: a strength of 0.3 runs from 0.85 to 1.15, centred
  // on 1.
  EXPECT_NEAR(low, 1.0 - 0.5 * strength, 1e-5);
  EXPECT_LT(steepest, 0.25 * strength);
}

// The largest strength, 1.0, takes the field from 0.5 to 1.5 over the brain.
INSTANTIATE_TEST_SUITE_P(Strengths, BiasStrengths, ::testing::Values(0.05, 0.3, 1.0));

TEST(BiasFieldModel, FieldIsAFunctionOfItsStreamAndHeldOutsideTheBrain)
{
  const HeadFixture head;
  // The first two fields share seed and stream name and must agree exactly; the third changes only
  // the seed and the fourth only the name, so each part is shown to matter by itself.
  const auto        a = BiasFieldModel::Field(head.Image, 0.4, AcquisitionRandom(3, "t2/bias"), head.Masks.Brain);
  const auto        b = BiasFieldModel::Field(head.Image, 0.4, AcquisitionRandom(3, "t2/bias"), head.Masks.Brain);
  const auto        c = BiasFieldModel::Field(head.Image, 0.4, AcquisitionRandom(4, "t2/bias"), head.Masks.Brain);
  const auto        d = BiasFieldModel::Field(head.Image, 0.4, AcquisitionRandom(3, "flair/bias"), head.Masks.Brain);
  double            differenceSeed = 0.0, differenceName = 0.0;
  for (std::size_t i = 0; i < head.Count(); ++i)
  {
    ASSERT_EQ(a->GetBufferPointer()[i], b->GetBufferPointer()[i]);
    // Checked on the whole grid, air included. Over the brain a strength of 0.4 spans 0.8 to 1.2;
    // elsewhere the field may go further, but not beyond 1 plus or minus the strength.
    ASSERT_GE(a->GetBufferPointer()[i], 0.6f);
    ASSERT_LE(a->GetBufferPointer()[i], 1.4f);
    differenceSeed = std::max(differenceSeed, std::abs(double(a->GetBufferPointer()[i]) - c->GetBufferPointer()[i]));
    differenceName = std::max(differenceName, std::abs(double(a->GetBufferPointer()[i]) - d->GetBufferPointer()[i]));
  }
  EXPECT_GT(differenceSeed, 0.05);
  EXPECT_GT(differenceName, 0.05);
}
} // namespace
