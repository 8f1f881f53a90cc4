/*
 * Checks the synthesis of MR images from tissue maps and textures: the smooth bias field, the
 * weighted sums over classes, the noise, the rescaling and the FLAIR image. Most checks ask for
 * equal bits, which works because the noise and the field coefficients come from seeded
 * generators. The shared generator is global state, so tests that draw from it seed it first and
 * then replay the draws or compare the next one. The last test holds the combined finishing of a
 * run against the separate finishing steps.
 */
#include "common/MersenneTwister.h"
#include "simulation/IntensityInhomogeneity.h"
#include "simulation/MRImageSynthesis.h"

#include <gtest/gtest.h>
#include <itkMultiThreaderBase.h>
#include <itkRescaleIntensityImageFilter.h>

#include <cmath>
#include <cstring>
#include <tuple>
#include <vector>

namespace
{
using ImageType = MRImageSynthesis::ImageType;

// The default grid has only 60 voxels. Spacing and origin stay at the toolkit's defaults, so
// images of equal size share a grid and can be combined.
ImageType::Pointer
Filled(float value, itk::SizeValueType nx = 4, itk::SizeValueType ny = 3, itk::SizeValueType nz = 5)
{
  auto image = ImageType::New();
  image->SetRegions(ImageType::SizeType{ { nx, ny, nz } });
  image->Allocate();
  image->FillBuffer(value);
  return image;
}

// Makes one constant image per value; the position in the list is the tissue class, so the order
// of the values matters.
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

TEST(IntensityInhomogeneity, CoefficientOrderNormalisationAndClamp)
{
  // A polynomial of degree 4 in three variables has 7 * 6 * 5 / 6 = 35 terms.
  EXPECT_EQ(IntensityInhomogeneity::NumberOfCoefficients(4), 35U);
  const itk::Size<3> size = { { 4, 8, 16 } };
  const itk::Index<3> voxel = { { 3, 1, 2 } };
  // x = 2 (ix - sx/2) / sx: 0.5, -0.75, -0.75 at this voxel.
  struct Case
  {
    unsigned coefficient;
    double   value;
    double   expectedExponent;
  };
  // The factor is the exponential of the polynomial. Coefficient 0 is the constant, 3 the x term,
  // 4 a product of two -0.75 coordinates (0.5625) and 7 is x times one of them. The last two cases
  // meet the clamp: exp(2) = 7.39 is held at 4 and exp(-2) = 0.135 at 0.25.
  const Case cases[] = { { 0, 1.0, 1.0 }, { 1, 1.0, -0.75 }, { 2, 1.0, -0.75 }, { 3, 1.0, 0.5 },
                         { 4, 1.0, 0.5625 }, { 7, 1.0, 0.5 * -0.75 }, { 0, 2.0, std::log(4.0) },
                         { 0, -2.0, std::log(0.25) } };
  for (const Case & c : cases)
  {
    std::vector<double> coefficients(35, 0.0);
    coefficients[c.coefficient] = c.value;
    const IntensityInhomogeneity field(4, coefficients);
    EXPECT_NEAR(field.Factor(voxel, size), std::exp(c.expectedExponent), 1e-12) << "c_" << c.coefficient;
  }
  const IntensityInhomogeneity zero(4, std::vector<double>(35, 0.0));
  // exp(0) is exactly 1, so a field without coefficients leaves an image unchanged and no
  // tolerance is needed.
  EXPECT_EQ(zero.Factor(voxel, size), 1.0);

  // Indices 0..3 of a size-4 axis map to -1, -0.5, 0, 0.5 (only c_3, the x term, set).
  std::vector<double> xOnly(35, 0.0);
  xOnly[3] = 1.0;
  const IntensityInhomogeneity xField(4, xOnly);
  const double                 expectedX[4] = { -1.0, -0.5, 0.0, 0.5 };
  for (unsigned i = 0; i < 4; ++i)
  {
    // The logarithm recovers the polynomial, as exp(-1) = 0.37 is still above the lower clamp of
    // 0.25.
    EXPECT_NEAR(std::log(xField.Factor({ { i, 0, 0 } }, size)), expectedX[i], 1e-12);
  }
}

TEST(IntensityInhomogeneity, DrawsHalvingCoefficientsAndAppliesTheFactorEverywhere)
{
  MersenneTwister::GetGlobalInstance()->Seed(11U);
  const IntensityInhomogeneity field(4);
  // Seeding again replays the draws the constructor has just made.
  MersenneTwister::GetGlobalInstance()->Seed(11U);
  for (unsigned i = 0; i < 35; ++i)
  {
    const double u = MersenneTwister::GetGlobalInstance()->RandomUniform();
    // One uniform draw per coefficient, in index order, mapped to -1..1 and halved with each
    // index: u = 0.75 gives 0.5 / 4 = 0.125 for coefficient 2.
    EXPECT_EQ(field.GetCoefficients()[i], (2.0 * u - 1.0) / std::pow(2.0, i));
  }

  // One image alone, and two at once (one factor a voxel for both), on rows
  // of odd length; every voxel gets Factor's value, bit for bit.
  auto image = Filled(100.0f, 7, 6, 5);
  field.Apply(image);
  auto first = Filled(0.0f, 7, 6, 5), second = Filled(0.0f, 7, 6, 5);
  // Each voxel gets a different value, and the two images run in opposite directions, so a factor
  // applied to the wrong voxel or image would show.
  for (std::size_t v = 0; v < first->GetPixelContainer()->Size(); ++v)
  {
    first->GetBufferPointer()[v] = 3.0f + 0.37f * static_cast<float>(v);
    second->GetBufferPointer()[v] = 4095.0f - static_cast<float>(v);
  }
  field.Apply(std::vector<ImageType *>{ first, second });
  for (unsigned z = 0; z < 5; ++z)
  {
    for (unsigned y = 0; y < 6; ++y)
    {
      for (unsigned x = 0; x < 7; ++x)
      {
        const itk::Index<3> index = { { x, y, z } };
        const double        f = field.Factor(index, image->GetLargestPossibleRegion().GetSize());
        // The position in the buffer, with x running fastest; it rebuilds the value the voxel was
        // filled with.
        const std::size_t   v = x + 7 * (y + 6 * z);
        // The product is formed in double and rounded to float once; rounding the factor to float
        // first could change the last bit.
        ASSERT_EQ(image->GetPixel(index), static_cast<float>(100.0f * f));
        ASSERT_EQ(first->GetPixel(index), static_cast<float>((3.0f + 0.37f * static_cast<float>(v)) * f));
        ASSERT_EQ(second->GetPixel(index), static_cast<float>((4095.0f - static_cast<float>(v)) * f));
      }
    }
  }
}

TEST(MRImageSynthesis, WeightedSumUsesClassWeights)
{
  // Pure white matter with T1 texture 100 contributes 1.2 * 100.
  const auto sum = MRImageSynthesis::WeightedSum(List({ 100, 50, 20, 10, 5 }), List({ 1, 0, 0, 0, 0 }),
                                                 MRImageSynthesis::T1Weights());
  EXPECT_FLOAT_EQ(sum->GetPixel({ { 1, 1, 1 } }), 120.0f);
  const auto mixed = MRImageSynthesis::WeightedSum(List({ 100, 50, 20, 10, 5, 300 }),
                                                   List({ 0, 0.5f, 0, 0, 0, 0.5f }), MRImageSynthesis::GadWeights());
  // 0.5 * 50 + 0.5 * 2.5 * 300 = 400: the sixth class enters with weight 2.5 and the second with
  // weight 1.
  EXPECT_FLOAT_EQ(mixed->GetPixel({ { 0, 0, 0 } }), 0.5f * 50.0f + 0.5f * 2.5f * 300.0f);
}

TEST(MRImageSynthesis, RepeatsExactlyFromTheSameSeedAndSpansTheRange)
{
  auto run = [] {
    // The seed is set inside the run, so both runs start from the same state.
    MersenneTwister::GetGlobalInstance()->Seed(87584359U);
    return MRImageSynthesis::Synthesize(List({ 0.5f, 0.5f, 0, 0, 0 }), List({ 0.5f, 0.5f, 0, 0, 0, 0 }),
                                        List({ 100, 80, 30, 60, 70, 200 }), List({ 100, 80, 30, 60, 70 }),
                                        List({ 40, 60, 200, 150, 120 }), Filled(0.0f), Filled(0.0f));
  };
  const SynthesizedMRImages a = run();
  const SynthesizedMRImages b = run();
  const std::size_t         count = a.T1->GetPixelContainer()->Size();
  for (std::size_t i = 0; i < count; ++i)
  {
    ASSERT_EQ(a.Gad->GetBufferPointer()[i], b.Gad->GetBufferPointer()[i]);
    ASSERT_EQ(a.T1->GetBufferPointer()[i], b.T1->GetBufferPointer()[i]);
    ASSERT_EQ(a.T2->GetBufferPointer()[i], b.T2->GetBufferPointer()[i]);
  }
  // Before the bias field the rescaled noise image spans 0..4095; the field scales by 0.25..4.
  float low = 1e30f, high = -1e30f;
  for (std::size_t i = 0; i < count; ++i)
  {
    low = std::min(low, a.T2->GetBufferPointer()[i]);
    high = std::max(high, a.T2->GetBufferPointer()[i]);
  }
  // The rescaled image starts at 0 and the factor is positive, so no voxel can become negative.
  EXPECT_GE(low, 0.0f);
  EXPECT_LE(high, 4.0f * 4095.0f);
  // The inputs are constant over the image, so a spread of values can come only from the noise and
  // the bias field.
  EXPECT_GT(high, low);
}

TEST(MRImageSynthesis, FLAIRWeightsGiveTheFluidAttenuatedContrast)
{
  // On T2 textures with the usual class order (CSF > edema > tumour > gray > white),
  // FLAIR darkens CSF below white matter and makes edema the brightest class.
  const double t2Means[5] = { 800.0, 1150.0, 2400.0, 1900.0, 1600.0 };
  const auto   w = MRImageSynthesis::FLAIRWeights();
  // Stops here if the size is wrong, since the loop below indexes five weights.
  ASSERT_EQ(w.GetSize(), 5U);
  double flair[5];
  for (unsigned k = 0; k < 5; ++k)
  {
    // The noise-free signal of a voxel that holds one class only, in the order white, gray, CSF,
    // edema, tumour.
    flair[k] = w[k] * t2Means[k];
  }
  EXPECT_LT(flair[2], 0.2 * flair[0]); // CSF suppressed
  EXPECT_GT(flair[1], 1.15 * flair[0]); // gray above white
  EXPECT_GT(flair[4], flair[1]);        // tumour above gray
  EXPECT_GT(flair[3], flair[4]);        // edema brightest
}

TEST(MRImageSynthesis, FLAIRLeavesTheSharedStreamAloneAndSharesTheT2Field)
{
  const auto tissue = List({ 0.5f, 0.2f, 0.3f, 0, 0 });
  const auto textures = List({ 40, 60, 200, 150, 120 });
  MersenneTwister::GetGlobalInstance()->Seed(87584359U);
  const SynthesizedMRImages images =
    MRImageSynthesis::Synthesize(tissue, List({ 0.5f, 0.2f, 0.3f, 0, 0, 0 }), List({ 100, 80, 30, 60, 70, 200 }),
                                 List({ 100, 80, 30, 60, 70 }), textures, Filled(0.0f), Filled(0.0f));
  ASSERT_EQ(images.T2InhomogeneityCoefficients.size(), 35U);
  // The draw that follows the synthesis marks where the shared generator stands. Below, the same
  // synthesis is repeated with a FLAIR image after it; had FLAIR taken even one number from this
  // generator, the next draw would differ.
  const double nextBefore = MersenneTwister::GetGlobalInstance()->RandomUniform();

  MersenneTwister::GetGlobalInstance()->Seed(87584359U);
  MRImageSynthesis::Synthesize(tissue, List({ 0.5f, 0.2f, 0.3f, 0, 0, 0 }), List({ 100, 80, 30, 60, 70, 200 }),
                               List({ 100, 80, 30, 60, 70 }), textures, Filled(0.0f), Filled(0.0f));
  const auto flair =
    MRImageSynthesis::SynthesizeFLAIR(tissue, textures, Filled(0.0f), images.T2InhomogeneityCoefficients);
  EXPECT_EQ(MersenneTwister::GetGlobalInstance()->RandomUniform(), nextBefore);

  // Its own seeded noise: the same image every time, whatever was drawn before.
  MersenneTwister::GetGlobalInstance()->Seed(3U);
  const auto again =
    MRImageSynthesis::SynthesizeFLAIR(tissue, textures, Filled(0.0f), images.T2InhomogeneityCoefficients);
  const std::size_t count = flair->GetPixelContainer()->Size();
  for (std::size_t i = 0; i < count; ++i)
  {
    ASSERT_EQ(flair->GetBufferPointer()[i], again->GetBufferPointer()[i]);
  }

  // Divided by the T2 image's field, FLAIR is its rescaled image again: 0..4095
  // (no background here).
  const IntensityInhomogeneity field(4, images.T2InhomogeneityCoefficients);
  const itk::Size<3>           size = flair->GetLargestPossibleRegion().GetSize();
  double                       low = 1e30, high = -1e30;
  for (unsigned z = 0; z < size[2]; ++z)
    for (unsigned y = 0; y < size[1]; ++y)
      for (unsigned x = 0; x < size[0]; ++x)
      {
        const itk::Index<3> index = { { x, y, z } };
        // Dividing undoes the bias field up to float rounding, which is why the limits below have
        // a tolerance, wider at the upper end where the values are large.
        const double        unbiased = flair->GetPixel(index) / field.Factor(index, size);
        low = std::min(low, unbiased);
        high = std::max(high, unbiased);
      }
  EXPECT_NEAR(low, 0.0, 1e-2);
  EXPECT_NEAR(high, 4095.0, 1e-1);
}

TEST(MRImageSynthesis, NoiseIsThreeDrawsPerVoxelGadT1T2WithDeviations25And25And144)
{
  // With zero textures the images before rescaling are the noise alone:
  // replaying the draws in the stated order, then the same rescaling and bias
  // fields, must give the same bits.
  const auto zero = List({ 0, 0, 0, 0, 0, 0 });
  // The same generator serves the synthesis and the replay; seeding it before each puts both at
  // the start of the same sequence.
  MersenneTwister * random = MersenneTwister::GetGlobalInstance();
  random->Seed(4242U);
  const SynthesizedMRImages images = MRImageSynthesis::Synthesize(List({ 0, 0, 0, 0, 0 }), zero, zero,
                                                                  List({ 0, 0, 0, 0, 0 }), List({ 0, 0, 0, 0, 0 }),
                                                                  Filled(0.0f), Filled(0.0f));
  random->Seed(4242U);
  ImageType::Pointer expected[3] = { Filled(0.0f), Filled(0.0f), Filled(0.0f) };
  const std::size_t  count = expected[0]->GetPixelContainer()->Size();
  const double       deviations[3] = { 25.0, 25.0, 144.0 };
  // The voxel loop is outside and the image loop inside: one voxel takes its Gad, T1 and T2 draws
  // before the next voxel begins. Swapping the loops would give the same numbers to other voxels.
  for (std::size_t i = 0; i < count; ++i)
  {
    for (unsigned m = 0; m < 3; ++m)
    {
      expected[m]->GetBufferPointer()[i] = static_cast<float>(0.0f + random->RandomNormal(0.0, deviations[m]));
    }
  }
  // The smallest noise value of each image goes to 0 and the largest to 4095, each image by its
  // own range.
  for (auto & image : expected)
  {
    auto rescale = itk::RescaleIntensityImageFilter<ImageType, ImageType>::New();
    rescale->SetInput(image);
    rescale->SetOutputMinimum(0.0f);
    rescale->SetOutputMaximum(4095.0f);
    rescale->Update();
    // The smart pointer keeps the output alive after the filter goes out of scope, and drops the
    // image before rescaling.
    image = rescale->GetOutput();
    for (std::size_t i = 0; i < count; ++i)
    {
      // Stands for adding the background, which is zero in this test and comes after the
      // rescaling.
      image->GetBufferPointer()[i] += 0.0f;
    }
  }
  // Each constructor draws 35 coefficients from the shared generator, so this must follow all the
  // noise draws and go through the images in the order Gad, T1, T2.
  for (auto & image : expected)
  {
    IntensityInhomogeneity(4).Apply(image);
  }
  // The same order as in expected, so that index m means the same image in both.
  const ImageType * written[3] = { images.Gad, images.T1, images.T2 };
  for (unsigned m = 0; m < 3; ++m)
  {
    for (std::size_t i = 0; i < count; ++i)
    {
      ASSERT_EQ(written[m]->GetBufferPointer()[i], expected[m]->GetBufferPointer()[i]) << "image " << m << ", voxel " << i;
    }
  }
}

// The finishing of a whole run in one noise pass against the finishes one by
// one (Finish, FinishFLAIR, FinishHealthy, FinishFLAIR with the healthy seed):
// the same bits in all eight images, the same coefficients and the shared
// generator at the same next draw, with the fixed and with refined settings
// (real and magnitude noise, both scalings), on a grid of more than one block
// of noise, for one and for several threads.
TEST(MRImageSynthesis, FinishingTheRunAtOnceEqualsTheFinishesOneByOne)
{
  // Values not set here keep their defaults, so each option set differs from the defaults only in
  // the listed settings.
  MRSynthesisOptions magnitude;
  magnitude.Noise[0] = 10.0;
  magnitude.Noise[3] = 60.0;
  magnitude.MagnitudeNoise = true;
  magnitude.ZeroBackground = true;
  magnitude.Inhomogeneity = 0.5;
  MRSynthesisOptions real;
  real.Noise[2] = 90.0;
  // The null pointer selects the fixed settings, through the calls that take no options.
  const MRSynthesisOptions * settings[] = { nullptr, &magnitude, &real };
  // 70 000 voxels: a block of noise and part of another.
  const auto image = [](float base)
  {
    auto i = Filled(0.0f, 50, 40, 35);
    // 997 is a prime and no divisor of the row or slice size, so the pattern does not line up with
    // the grid. The different bases tell the images apart.
    for (std::size_t v = 0; v < i->GetPixelContainer()->Size(); ++v)
      i->GetBufferPointer()[v] = base + static_cast<float>(v % 997);
    return i;
  };
  const auto run = [&](const MRSynthesisOptions * options, bool atOnce)
  {
    std::vector<ImageType::Pointer> out;
    // Built anew for each run, because finishing changes the images in place; the three empty
    // lists are the coefficients still to be filled in.
    SynthesizedMRImages             images { image(100), image(200), image(300), {}, {}, {} };
    SynthesizedMRImages             healthy { image(110), image(210), image(310), {}, {}, {} };
    ImageType::Pointer              flair = image(400), healthyFLAIR = image(410);
    const auto                      t1Background = image(1), t2Background = image(2);
    MersenneTwister::GetGlobalInstance()->Seed(20240611U);
    if (atOnce)
      MRImageSynthesis::FinishRun(images, flair, &healthy, &healthyFLAIR, t1Background, t2Background, options);
    else
    {
      // Finish has to come first: it draws the bias fields, and the T2 coefficients it stores are
      // used by the FLAIR images after it.
      if (options)
        MRImageSynthesis::Finish(images, t1Background, t2Background, *options);
      else
        MRImageSynthesis::Finish(images, t1Background, t2Background);
      // A reference into images, so both FLAIR images get the same field as its T2 image.
      const auto & c = images.T2InhomogeneityCoefficients;
      flair = options ? MRImageSynthesis::FinishFLAIR(flair, t2Background, c, *options)
                      : MRImageSynthesis::FinishFLAIR(flair, t2Background, c);
      // Takes the finished images as well, since the healthy set reuses their bias fields instead
      // of drawing its own; the check on the T2 coefficients below relies on this.
      MRImageSynthesis::FinishHealthy(healthy, images, t1Background, t2Background, options);
      // The healthy FLAIR image names its noise seed, while the call for the first FLAIR image
      // leaves it at the default.
      const uint32_t seed = MRImageSynthesis::HealthyFLAIRNoiseSeed;
      healthyFLAIR = options ? MRImageSynthesis::FinishFLAIR(healthyFLAIR, t2Background, c, *options, seed)
                             : MRImageSynthesis::FinishFLAIR(healthyFLAIR, t2Background, c, seed);
    }
    EXPECT_EQ(healthy.T2InhomogeneityCoefficients, images.T2InhomogeneityCoefficients);
    out = { images.Gad, images.T1, images.T2, flair, healthy.Gad, healthy.T1, healthy.T2, healthyFLAIR };
    // Taken after all finishing: it is equal for two runs only if they left the shared generator
    // in the same state.
    const double next = MersenneTwister::GetGlobalInstance()->RandomUniform();
    return std::make_tuple(out, images.GadInhomogeneityCoefficients, next);
  };
  // The thread number is a setting of the whole process, so it is put back at the end for the
  // tests that follow.
  const unsigned saved = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  for (const MRSynthesisOptions * options : settings)
  {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(1);
    // The reference is computed step by step on one thread, once per setting; the combined finish
    // is then compared with it for one and for three threads.
    const auto expected = run(options, false);
    for (unsigned threads : { 1U, 3U })
    {
      itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
      const auto actual = run(options, true);
      for (std::size_t k = 0; k < 8; ++k)
      {
        const ImageType * a = std::get<0>(actual)[k];
        const ImageType * e = std::get<0>(expected)[k];
        // Equal sizes are asserted first, as the comparison below reads the same number of bytes
        // from both buffers.
        ASSERT_EQ(a->GetPixelContainer()->Size(), e->GetPixelContainer()->Size());
        // Comparing bytes is stricter than comparing floats: it tells 0 from -0, and equal NaN
        // bits would count as equal.
        EXPECT_EQ(
          std::memcmp(a->GetBufferPointer(), e->GetBufferPointer(), a->GetPixelContainer()->Size() * sizeof(float)), 0)
          << "image " << k << ", settings "
          << (options == nullptr      ? 0
              : options == &magnitude ? 1
                                      : 2)
          << ", " << threads << " threads";
      }
      EXPECT_EQ(std::get<1>(actual), std::get<1>(expected));
      EXPECT_EQ(std::get<2>(actual), std::get<2>(expected));
    }
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(saved);
}

} // namespace
