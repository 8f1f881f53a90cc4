// The refinements of the MR synthesis: zero-preserving scaling and magnitude
// noise, the necrotic cavities and texture of the tumour (of amount or of
// contrast), the sharpened rim and the enhancement confined to dense tumour.
#include "common/MersenneTwister.h"
#include "simulation/EnhancementRim.h"
#include "simulation/MRImageSynthesis.h"
#include "simulation/TumourAppearance.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using ImageType = MRImageSynthesis::ImageType;

ImageType::Pointer
Filled(float value, itk::SizeValueType n = 24)
{
  auto image = ImageType::New();
  image->SetRegions(ImageType::SizeType{ { n, n, n } });
  image->Allocate();
  image->FillBuffer(value);
  return image;
}

MRImageSynthesis::ImageList
List(std::initializer_list<float> values)
{
  MRImageSynthesis::ImageList list;
  for (float v : values)
  {
    list.Append(Filled(v));
  }
  return list;
}

TEST(MRSynthesisRefinements, ZeroBackgroundKeepsAirBlackAndMagnitudeNoiseIsNeverNegative)
{
  // Air (0) in the first half of the image, tissue (1000) in the other.
  SynthesizedMRImages images;
  images.Gad = Filled(0.0f);
  images.T1 = Filled(0.0f);
  images.T2 = Filled(0.0f);
  const std::size_t count = images.Gad->GetPixelContainer()->Size();
  for (ImageType * image : { images.Gad.GetPointer(), images.T1.GetPointer(), images.T2.GetPointer() })
  {
    for (std::size_t i = count / 2; i < count; ++i)
    {
      image->GetBufferPointer()[i] = 1000.0f;
    }
  }
  MRSynthesisOptions options;
  options.ZeroBackground = true;
  options.Inhomogeneity = 0.0;
  for (const bool magnitude : { false, true })
  {
    SynthesizedMRImages run;
    run.Gad = Filled(0.0f);
    std::copy(images.Gad->GetBufferPointer(), images.Gad->GetBufferPointer() + count, run.Gad->GetBufferPointer());
    run.T1 = Filled(0.0f);
    std::copy(images.T1->GetBufferPointer(), images.T1->GetBufferPointer() + count, run.T1->GetBufferPointer());
    run.T2 = Filled(0.0f);
    std::copy(images.T2->GetBufferPointer(), images.T2->GetBufferPointer() + count, run.T2->GetBufferPointer());
    options.MagnitudeNoise = magnitude;
    MersenneTwister::GetGlobalInstance()->Seed(7);
    MRImageSynthesis::Finish(run, Filled(0.0f), Filled(0.0f), options);
    double air = 0.0, tissue = 0.0, lowest = 1e9;
    for (std::size_t i = 0; i < count; ++i)
    {
      const float v = run.T1->GetBufferPointer()[i];
      lowest = std::min<double>(lowest, v);
      (i < count / 2 ? air : tissue) += v;
    }
    air /= count / 2;
    tissue /= count - count / 2;
    EXPECT_GE(lowest, 0.0);
    // Noise of 25 on 1000: air stays below a few per cent of tissue, not lifted by
    // the most negative noise value as a minimum-to-zero rescaling would.
    EXPECT_LT(air / tissue, magnitude ? 0.04 : 0.015) << (magnitude ? "magnitude" : "real");
    EXPECT_GT(tissue, 3500.0);
  }
}

TEST(MRSynthesisRefinements, NecrosisFillsItsShareOfTheNonEnhancingCoreOnly)
{
  // Non-enhancing tumour in the first third of the voxels (by index), enhancing
  // tumour in the second, edema in the rest.
  MRImageSynthesis::ImageList tissue = List({ 0, 0, 0, 0, 1 });
  MRImageSynthesis::ImageList enhanced = List({ 0, 0, 0, 0, 0, 0 });
  const std::size_t           count = tissue[0]->GetPixelContainer()->Size();
  for (std::size_t i = 0; i < count; ++i)
  {
    const int part = static_cast<int>(3 * i / count);
    tissue[4]->GetBufferPointer()[i] = part < 2 ? 1.0f : 0.0f;
    tissue[3]->GetBufferPointer()[i] = part == 2 ? 1.0f : 0.0f;
    enhanced[4]->GetBufferPointer()[i] = part == 0 ? 1.0f : 0.0f;
    enhanced[5]->GetBufferPointer()[i] = part == 1 ? 1.0f : 0.0f;
    enhanced[3]->GetBufferPointer()[i] = part == 2 ? 1.0f : 0.0f;
  }
  MRSynthesisOptions options;
  options.NecrosisShare = 0.4;
  options.NecrosisWidth = 3.0;
  options.TextureAmplitude = 0.2;
  const TumourAppearance appearance(options, tissue, enhanced);
  double inCore = 0.0, elsewhere = 0.0, textureLow = 1e9, textureHigh = 0.0;
  for (std::size_t i = 0; i < count; ++i)
  {
    const double n = appearance.GetNecrosis()->GetBufferPointer()[i];
    (3 * i / count == 0 ? inCore : elsewhere) += n;
    // Necrosis is taken out of the tumour, never added on top of it.
    EXPECT_LE(n, tissue[4]->GetBufferPointer()[i] + 1e-6);
    if (3 * i / count == 2)
    {
      textureLow = std::min<double>(textureLow, appearance.GetTissue()[3]->GetBufferPointer()[i]);
      textureHigh = std::max<double>(textureHigh, appearance.GetTissue()[3]->GetBufferPointer()[i]);
    }
  }
  EXPECT_EQ(elsewhere, 0.0);
  EXPECT_NEAR(inCore / (count / 3), 0.4, 0.15);
  EXPECT_LT(textureLow, 0.95); // the edema is textured around its probability
  EXPECT_GT(textureHigh, 1.05);
  EXPECT_NEAR(TumourAppearance::UpperQuantile(0.5), 0.0, 1e-9);
  EXPECT_NEAR(TumourAppearance::UpperQuantile(0.158655), 1.0, 1e-4);
}

TEST(MRSynthesisRefinements, SharpenedRimKeepsTheTumourAndSteepensTheFraction)
{
  // Enhancing fractions 0.2, 0.45, 0.55, 0.8 of a tumour of 0.8 with a vessel share of 0.1.
  const float                 fractions[] = { 0.2f, 0.45f, 0.55f, 0.8f };
  MRImageSynthesis::ImageList enhanced = List({ 0, 0, 0, 0, 0, 0 });
  ImageType::Pointer          tumour = Filled(0.8f);
  ImageType::Pointer          vessel = Filled(0.1f);
  const std::size_t           count = tumour->GetPixelContainer()->Size();
  for (std::size_t i = 0; i < count; ++i)
  {
    const double c = fractions[i % 4];
    enhanced[4]->GetBufferPointer()[i] = static_cast<float>(0.8 * (1.0 - c));
    enhanced[5]->GetBufferPointer()[i] = static_cast<float>(0.9 * c);
  }
  EnhancementRim::Apply(enhanced, tumour, vessel, 0.5, 0.3);
  const double expected[] = { 0.0, 0.2593, 0.7407, 1.0 }; // the smooth step over 0.35 .. 0.65
  for (std::size_t i = 0; i < 4; ++i)
  {
    EXPECT_NEAR(enhanced[5]->GetBufferPointer()[i] / 0.9, expected[i], 1e-4) << fractions[i];
    EXPECT_NEAR(enhanced[4]->GetBufferPointer()[i], 0.8 * (1.0 - expected[i]), 1e-4) << fractions[i];
  }
}

TEST(MRSynthesisRefinements, ContrastTextureKeepsTheProbabilitiesAndVariesAroundThem)
{
  // Edema 0.7 and tumour 0.3 everywhere, half of the tumour non-enhancing.
  MRImageSynthesis::ImageList tissue = List({ 0, 0, 0, 0.7f, 0.3f });
  MRImageSynthesis::ImageList enhanced = List({ 0, 0, 0, 0.7f, 0.15f, 0.15f });
  MRSynthesisOptions          options;
  options.TextureAmplitude = 0.5;
  options.TextureWidth = 3.0;
  options.NecrosisShare = 0.3;
  options.NecrosisWidth = 3.0;
  options.TextureContrast = true;
  const TumourAppearance appearance(options, tissue, enhanced);
  ASSERT_TRUE(appearance.GetEdemaContrast() && appearance.GetTumourContrast() &&
              appearance.GetNonEnhancingContrast());
  const std::size_t count = tissue[0]->GetPixelContainer()->Size();
  double            sum = 0.0, squares = 0.0;
  for (std::size_t i = 0; i < count; ++i)
  {
    const double n = appearance.GetNecrosis()->GetBufferPointer()[i];
    // The amount of each class is that of the simulation, less the necrosis.
    EXPECT_FLOAT_EQ(appearance.GetTissue()[3]->GetBufferPointer()[i], 0.7f);
    EXPECT_NEAR(appearance.GetTissue()[4]->GetBufferPointer()[i], 0.3 - n, 1e-6);
    EXPECT_NEAR(appearance.GetEnhanced()[4]->GetBufferPointer()[i], 0.15 - n, 1e-6);
    EXPECT_FLOAT_EQ(appearance.GetEnhanced()[5]->GetBufferPointer()[i], 0.15f);
    // The deviations share one field: p (m - 1), m never below 0.
    const double e = appearance.GetEdemaContrast()->GetBufferPointer()[i];
    EXPECT_GE(e, -0.7 - 1e-6);
    EXPECT_NEAR(appearance.GetTumourContrast()->GetBufferPointer()[i], (0.3 - n) * e / 0.7, 1e-5);
    sum += e / 0.7;
    squares += e * e / 0.49;
  }
  const double mean = sum / count;
  const double deviation = std::sqrt(squares / count - mean * mean);
  EXPECT_NEAR(mean, 0.0, 0.2);
  EXPECT_NEAR(deviation, 0.5, 0.2);
  // Without the contrast texture there are no deviations and the amounts vary.
  options.TextureContrast = false;
  const TumourAppearance amount(options, tissue, enhanced);
  EXPECT_FALSE(amount.GetEdemaContrast());
}

TEST(MRSynthesisRefinements, ConfinedEnhancementLeavesTheEdemaUnenhancedAndKeepsTheTumour)
{
  // Tumour, edema and enhancing fraction per voxel, vessel 0.1; the step over
  // shares 0.5 .. 0.6.
  struct Case
  {
    float  tumour, edema, fraction;
    double step;
  };
  const Case cases[] = {
    { 0.3f, 0.6f, 0.8f, 0.0 },   // infiltrated edema: the barrier holds
    { 0.5f, 0.5f, 0.8f, 0.0 },   // the core's bound under the nested labels
    { 0.55f, 0.45f, 0.8f, 0.5 }, // half-way up the step
    { 0.8f, 0.1f, 0.6f, 1.0 },   // dense tumour keeps its fraction
    { 0.0f, 0.0f, 0.7f, 0.0 },   // vessels alone
  };
  const std::size_t           n = sizeof(cases) / sizeof(cases[0]);
  MRImageSynthesis::ImageList enhanced = List({ 0, 0, 0, 0, 0, 0 });
  ImageType::Pointer          tumour = Filled(0.0f);
  ImageType::Pointer          vessel = Filled(0.1f);
  const std::size_t           count = tumour->GetPixelContainer()->Size();
  for (std::size_t i = 0; i < count; ++i)
  {
    const Case & c = cases[i % n];
    tumour->GetBufferPointer()[i] = c.tumour;
    enhanced[3]->GetBufferPointer()[i] = c.edema;
    enhanced[4]->GetBufferPointer()[i] = c.tumour * (1.0f - c.fraction);
    enhanced[5]->GetBufferPointer()[i] = (c.tumour + 0.1f) * c.fraction;
  }
  EnhancementRim::ConfineToDenseTumour(enhanced, tumour, vessel, 0.55, 0.1);
  for (std::size_t i = 0; i < n; ++i)
  {
    const Case & c = cases[i];
    const double tumourShare = c.tumour * c.fraction * c.step;
    EXPECT_NEAR(enhanced[5]->GetBufferPointer()[i], tumourShare + 0.1 * c.fraction, 1e-6) << i;
    EXPECT_NEAR(enhanced[4]->GetBufferPointer()[i], c.tumour - tumourShare, 1e-6) << i;
    EXPECT_FLOAT_EQ(enhanced[3]->GetBufferPointer()[i], c.edema) << i;
  }
}
} // namespace
