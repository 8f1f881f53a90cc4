// Noise at a white-matter SNR: measured in the uniform white matter of the
// head (mean over standard deviation) and from the Rayleigh background.
#include "acquisition/RicianNoiseModel.h"

#include "HeadFixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
// The parameter is the SNR asked for in white matter.
class NoiseLevels : public ::testing::TestWithParam<double>
{
};

// Estimates the noise twice from separate voxels, once from the spread in white matter and once
// from the level of the air, so an error in one regime cannot hide behind the other.
TEST_P(NoiseLevels, MeasuredWhiteMatterSNRIsTheAskedOne)
{
  const double      snr = GetParam();
  const HeadFixture head;
  auto              image = head.Copy();
  const double      mean = RicianNoiseModel::MaskMean(image, head.Masks.WhiteMatter);
  // An ASSERT because the noise level below is derived from this mean: at SNR 20 it is 1000 / 20 =
  // 50.
  ASSERT_DOUBLE_EQ(mean, HeadFixture::WhiteMatter);
  RicianNoiseModel::Apply(image, mean / snr, AcquisitionRandom(5, "t1/noise"));

  double      sum = 0, squares = 0, background = 0;
  std::size_t n = 0, outside = 0;
  for (std::size_t i = 0; i < head.Count(); ++i)
  {
    const double v = image->GetBufferPointer()[i];
    if (head.Masks.WhiteMatter->GetBufferPointer()[i] != 0)
    {
      sum += v;
      squares += v * v;
      ++n;
    }
    else if (head.Masks.Brain->GetBufferPointer()[i] == 0)
    {
      background += v;
      ++outside;
    }
  }
  const double measuredMean = sum / n;
  const double deviation = std::sqrt(squares / n - measuredMean * measuredMean);
  EXPECT_NEAR(measuredMean / deviation, snr, 0.1 * snr);
  // Background: Rayleigh, mean sigma sqrt(pi / 2).
  const double sigma = background / outside / std::sqrt(M_PI / 2.0);
  // Worked for SNR 20: a sigma of 50 lifts the empty background to a mean of about 62.7, and
  // dividing by 1.2533 gives 50 again. The tolerance is 10 %.
  EXPECT_NEAR(HeadFixture::WhiteMatter / sigma, snr, 0.1 * snr);
}

INSTANTIATE_TEST_SUITE_P(SNR, NoiseLevels, ::testing::Values(5.0, 20.0, 80.0));

TEST(RicianNoiseModel, NoWhiteMatterIsAnError)
{
  const HeadFixture head;
  auto              none = AcquisitionMasks::MaskImageType::New();
  none->SetRegions(head.Image->GetLargestPossibleRegion());
  // Passing true fills the buffer with zeros, so this mask is valid but selects no voxel. The null
  // mask is tried separately below, and both have to throw because there is no mean to return.
  none->Allocate(true);
  EXPECT_THROW(RicianNoiseModel::MaskMean(head.Image, none), itk::ExceptionObject);
  EXPECT_THROW(RicianNoiseModel::MaskMean(head.Image, nullptr), itk::ExceptionObject);
}
} // namespace
