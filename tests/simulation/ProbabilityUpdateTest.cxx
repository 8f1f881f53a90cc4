#include "simulation/ProbabilityUpdate.h"

#include <gtest/gtest.h>
#include <itkDiscreteGaussianImageFilter.h>

namespace
{
using ImageType = ProbabilityUpdate::ImageType;
using SeedImageType = ProbabilityUpdate::SeedImageType;

template <class TImage>
typename TImage::Pointer
Uniform(typename TImage::PixelType value, unsigned n = 6)
{
  auto image = TImage::New();
  image->SetRegions(typename TImage::SizeType{ { n, n, n } });
  const double spacing[3] = { 1.0, 1.0, 1.0 };
  image->SetSpacing(spacing);
  image->Allocate();
  image->FillBuffer(value);
  return image;
}

DisplacementFieldType::Pointer
ZeroField()
{
  return Uniform<DisplacementFieldType>(itk::Vector<float, 3>(0.0f));
}

ProbabilityUpdate::ImageList
Healthy(float white, float gray, float csf)
{
  ProbabilityUpdate::ImageList healthy;
  healthy.Append(Uniform<ImageType>(white));
  healthy.Append(Uniform<ImageType>(gray));
  healthy.Append(Uniform<ImageType>(csf));
  healthy.Append(Uniform<ImageType>(0.3f));
  return healthy;
}

const itk::Index<3> Centre = { { 3, 3, 3 } };

TEST(ProbabilityUpdate, TumourAndEdemaTakeTheirSharesAndTheTotalIsKept)
{
  const auto healthy = Healthy(0.6f, 0.4f, 0.0f);
  auto       early = Uniform<ImageType>(0.2f);
  auto       final = Uniform<ImageType>(0.5f);
  const auto p = ProbabilityUpdate::ComputeTissue(healthy, Uniform<SeedImageType>(0), ZeroField(), ZeroField(), final,
                                                  early);
  ASSERT_EQ(p.GetSize(), 5U);
  const double expected[5] = { 0.225, 0.15, 0.0, 0.375, 0.25 };
  for (unsigned k = 0; k < 5; ++k)
  {
    EXPECT_NEAR(p[k]->GetPixel(Centre), expected[k], 1e-6) << "class " << k;
  }
  // The healthy images are left as they were.
  EXPECT_FLOAT_EQ(healthy[0]->GetPixel(Centre), 0.6f);
}

TEST(ProbabilityUpdate, ConfinedEdemaKeepsTheWhiteMattersShareAndReturnsTheRestToTissue)
{
  // Tissue (white, gray, CSF) making room for 0.2 tumour, then 0.3 edema
  // infiltrated; with a gray-matter share of 0.25 the edema keeps
  // (w + 0.25 g) / (w + g + c) of it. The classes then fill the healthy total
  // again (the room the tumour took, 0.8, scaled back to 1).
  const struct
  {
    float  White, Gray, Csf;
    double Share, Kept;
  } cases[] = {
    { 1.0f, 0.0f, 0.0f, 0.25, 1.0 },    // white matter: all of it
    { 0.0f, 1.0f, 0.0f, 0.25, 0.25 },   // cortex: a quarter
    { 0.0f, 0.0f, 1.0f, 0.25, 0.0 },    // CSF: none
    { 0.5f, 0.3f, 0.2f, 0.25, 0.575 },  // a mixed voxel
    { 0.0f, 1.0f, 0.0f, 1.0, 1.0 },     // share 1: gray matter like white
    { 0.5f, 0.3f, 0.2f, -1.0, 1.0 },    // off: as infiltrated
  };
  for (const auto & c : cases)
  {
    auto       early = Uniform<ImageType>(0.2f);
    const auto p = ProbabilityUpdate::ComputeTissue(Healthy(c.White, c.Gray, c.Csf), Uniform<SeedImageType>(0),
                                                    ZeroField(), ZeroField(), Uniform<ImageType>(0.5f), early, c.Share);
    const std::string what = "w " + std::to_string(c.White) + " g " + std::to_string(c.Gray) + " share " +
                             std::to_string(c.Share);
    const double edema = 0.3 * c.Kept;
    EXPECT_NEAR(p[3]->GetPixel(Centre), edema / 0.8, 1e-6) << what;
    EXPECT_NEAR(p[4]->GetPixel(Centre), 0.2 / 0.8, 1e-6) << what;
    // What the edema leaves goes back to the tissue, in its own proportions.
    const double tissue = (0.8 - 0.2 - edema) / 0.8;
    EXPECT_NEAR(p[0]->GetPixel(Centre), tissue * c.White, 1e-6) << what;
    EXPECT_NEAR(p[1]->GetPixel(Centre), tissue * c.Gray, 1e-6) << what;
    EXPECT_NEAR(p[2]->GetPixel(Centre), tissue * c.Csf, 1e-6) << what;
  }
}

TEST(ProbabilityUpdate, OutsideTheBrainStaysZeroAndAFullSeedEmptiesTissue)
{
  {
    auto       early = Uniform<ImageType>(0.0f);
    const auto p = ProbabilityUpdate::ComputeTissue(Healthy(0, 0, 0), Uniform<SeedImageType>(0), ZeroField(),
                                                    ZeroField(), Uniform<ImageType>(0.0f), early);
    for (unsigned k = 0; k < 5; ++k)
    {
      EXPECT_EQ(p[k]->GetPixel(Centre), 0.0f) << "class " << k;
    }
  }
  {
    auto       early = Uniform<ImageType>(0.0f);
    const auto p = ProbabilityUpdate::ComputeTissue(Healthy(1, 0, 0), Uniform<SeedImageType>(1), ZeroField(),
                                                    ZeroField(), Uniform<ImageType>(0.0f), early);
    for (unsigned k = 0; k < 5; ++k)
    {
      EXPECT_EQ(p[k]->GetPixel(Centre), 0.0f) << "class " << k;
    }
  }
}

TEST(ProbabilityUpdate, VesselMovesWithTheSumOfBothFields)
{
  auto vessel = Uniform<ImageType>(0.0f, 8);
  for (unsigned x = 0; x < 8; ++x)
  {
    for (unsigned y = 0; y < 8; ++y)
    {
      for (unsigned z = 0; z < 8; ++z)
      {
        vessel->SetPixel({ { x, y, z } }, static_cast<float>(x));
      }
    }
  }
  itk::Vector<float, 3> one(0.0f), half(0.0f);
  one[0] = 1.0f;
  half[0] = 0.5f;
  const auto warped = ProbabilityUpdate::WarpVessel(vessel, Uniform<DisplacementFieldType>(one, 8),
                                                    Uniform<DisplacementFieldType>(half, 8));
  // J(y) = I(y + 1.5 mm) along x, linearly interpolated.
  EXPECT_FLOAT_EQ(warped->GetPixel({ { 2, 4, 4 } }), 3.5f);
  EXPECT_EQ(vessel->GetPixel({ { 2, 4, 4 } }), 2.0f);
}

/** The smoothed seed is the toolkit's discrete Gaussian of the byte image, bit
 * for bit: anisotropic spacing, a rotated direction, an axis shorter than the
 * kernel (every tap clamps at the borders), the full byte range. */
TEST(ProbabilityUpdate, SmoothedSeedEqualsTheToolkitsDiscreteGaussian)
{
  auto seed = SeedImageType::New();
  seed->SetRegions(SeedImageType::SizeType{ { 19, 11, 4 } });
  const double spacing[3] = { 0.9, 1.3, 0.45 };
  const double origin[3] = { -3.0, 7.5, 1.0 };
  seed->SetSpacing(spacing);
  seed->SetOrigin(origin);
  SeedImageType::DirectionType direction;
  direction.Fill(0.0);
  direction[0][1] = 1.0;
  direction[1][0] = -1.0;
  direction[2][2] = 1.0;
  seed->SetDirection(direction);
  seed->Allocate();
  unsigned char * labels = seed->GetBufferPointer();
  for (std::size_t i = 0; i < seed->GetPixelContainer()->Size(); ++i)
  {
    labels[i] = static_cast<unsigned char>(i % 7 == 0 ? 255 : (i * 37) % 5);
  }
  auto toolkit = itk::DiscreteGaussianImageFilter<SeedImageType, ImageType>::New();
  toolkit->SetInput(seed);
  toolkit->SetVariance(4.0);
  toolkit->SetUseImageSpacing(true);
  toolkit->Update();
  const ImageType::Pointer smoothed = ProbabilityUpdate::SmoothedSeed(seed);
  ASSERT_EQ(smoothed->GetLargestPossibleRegion(), toolkit->GetOutput()->GetLargestPossibleRegion());
  EXPECT_EQ(smoothed->GetSpacing(), toolkit->GetOutput()->GetSpacing());
  EXPECT_EQ(smoothed->GetOrigin(), toolkit->GetOutput()->GetOrigin());
  EXPECT_EQ(smoothed->GetDirection(), toolkit->GetOutput()->GetDirection());
  const float * a = smoothed->GetBufferPointer();
  const float * b = toolkit->GetOutput()->GetBufferPointer();
  for (std::size_t i = 0; i < seed->GetPixelContainer()->Size(); ++i)
  {
    ASSERT_EQ(a[i], b[i]) << "voxel " << i;
  }
}

} // namespace
