#include "simulation/MRImageSynthesis.h"

#include "common/Log.h"
#include "common/MersenneTwister.h"
#include "common/NormalNoise.h"
#include "common/ImageOnGrid.h"
#include "common/ParallelBlocks.h"
#include "simulation/IntensityInhomogeneity.h"

#include <itkRescaleIntensityImageFilter.h>

#include <algorithm>
#include <cmath>

namespace
{
using ImageType = MRImageSynthesis::ImageType;

DynArray<double>
Weights(std::initializer_list<double> values)
{
  DynArray<double> weights;
  for (double v : values)
  {
    weights.Append(v);
  }
  return weights;
}

/** Scales by 4095 over the maximum, so that 0 stays 0; values below 0 become 0. */
ImageType::Pointer
ScaledFromZero(ImageType * image)
{
  float * const     value = image->GetBufferPointer();
  const std::size_t count = image->GetPixelContainer()->Size();
  float             highest = 0.0f;
  for (std::size_t i = 0; i < count; ++i)
  {
    highest = std::max(highest, value[i]);
  }
  const double scale = highest > 0.0f ? 4095.0 / highest : 0.0;
  ParallelBlocks(count, [=](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
    {
      value[i] = static_cast<float>(std::max(0.0, value[i] * scale));
    }
  });
  return image;
}

/** Adds noise of deviation sigma to one voxel: real Gaussian noise, or the
 * modulus of the signal with complex Gaussian noise (two variates). */
inline float
Noisy(float value, double sigma, bool magnitude, MersenneTwister & random)
{
  if (!magnitude)
  {
    return static_cast<float>(value + random.RandomNormal(0.0, sigma));
  }
  const double re = value + random.RandomNormal(0.0, sigma);
  const double im = random.RandomNormal(0.0, sigma);
  return static_cast<float>(std::sqrt(re * re + im * im));
}

ImageType::Pointer
Rescaled(const ImageType * image)
{
  auto rescale = itk::RescaleIntensityImageFilter<ImageType, ImageType>::New();
  rescale->SetInput(image);
  rescale->SetOutputMinimum(0.0f);
  rescale->SetOutputMaximum(4095.0f);
  rescale->Update();
  ImageType::Pointer output = rescale->GetOutput();
  output->DisconnectPipeline();
  return output;
}

void
AddImage(ImageType * image, const ImageType * addend)
{
  float * const       out = image->GetBufferPointer();
  const float * const in = addend->GetBufferPointer();
  ParallelBlocks(image->GetPixelContainer()->Size(), [=](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
    {
      out[i] += in[i];
    }
  });
}
} // namespace

DynArray<double>
MRImageSynthesis::GadWeights()
{
  return Weights({ 1.2, 1.0, 0.8, 0.4, 0.6, 2.5 });
}

DynArray<double>
MRImageSynthesis::T1Weights()
{
  return Weights({ 1.2, 1.0, 0.8, 0.4, 0.6 });
}

DynArray<double>
MRImageSynthesis::T2Weights()
{
  return Weights({ 0.6, 1.0, 1.2, 1.8, 1.4 });
}

DynArray<double>
MRImageSynthesis::FLAIRWeights()
{
  // On T2 textures whose class means run white 800, gray 1150, CSF 2400, edema
  // 1900, tumour 1600 (the phantom's), these give white 880, gray 1150, CSF 120,
  // edema 2280, tumour 1680: the inversion pulse nulls free water, gray matter
  // stays about 1.3 times white matter, and the bound water of vasogenic edema
  // and tumour is bright, edema brightest.
  return Weights({ 1.1, 1.0, 0.05, 1.2, 1.05 });
}

void
MRImageSynthesis::AddWeighted(ImageType * sum, const ImageType * texture, const ImageType * probability,
                              double weight)
{
  float * const       out = sum->GetBufferPointer();
  const float * const t = texture->GetBufferPointer();
  const float * const p = probability->GetBufferPointer();
  ParallelBlocks(sum->GetPixelContainer()->Size(), [=](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
    {
      out[i] = static_cast<float>(out[i] + t[i] * (static_cast<double>(p[i]) * weight));
    }
  });
}

ImageType::Pointer
MRImageSynthesis::WeightedSum(const ImageList & textures, const ImageList & probabilities,
                              const DynArray<double> & weights)
{
  ImageType::Pointer image = CreateImageOnGrid<ImageType>(probabilities[0], 0.0f);
  for (unsigned k = 0; k < textures.GetSize(); ++k)
  {
    AddWeighted(image, textures[k], probabilities[k], weights[k]);
  }
  return image;
}

namespace
{
/** Noise (three variates per voxel in index order, Gad then T1 then T2),
 * rescaling to 0..4095 and the background textures. */
void
AddNoiseRescaleAndBackground(SynthesizedMRImages & images, MersenneTwister & random, const ImageType * t1Background,
                             const ImageType * t2Background, const MRSynthesisOptions * options = nullptr)
{
  if (options)
  {
    // The refined noise and scaling: per-sequence deviations, magnitude noise,
    // a scaling that keeps zero at zero.
    float * const     gad = images.Gad->GetBufferPointer();
    float * const     t1 = images.T1->GetBufferPointer();
    float * const     t2 = images.T2->GetBufferPointer();
    const std::size_t count = images.Gad->GetPixelContainer()->Size();
    const bool        magnitude = options->MagnitudeNoise;
    for (std::size_t i = 0; i < count; ++i)
    {
      gad[i] = Noisy(gad[i], options->Noise[0], magnitude, random);
      t1[i] = Noisy(t1[i], options->Noise[1], magnitude, random);
      t2[i] = Noisy(t2[i], options->Noise[2], magnitude, random);
    }
    const auto scale = [&](const ImageType * image) {
      return options->ZeroBackground ? ScaledFromZero(const_cast<ImageType *>(image)) : Rescaled(image);
    };
    images.Gad = scale(images.Gad);
    images.T1 = scale(images.T1);
    images.T2 = scale(images.T2);
    AddImage(images.Gad, t1Background);
    AddImage(images.T1, t1Background);
    AddImage(images.T2, t2Background);
    return;
  }
  float * const     gad = images.Gad->GetBufferPointer();
  float * const     t1 = images.T1->GetBufferPointer();
  float * const     t2 = images.T2->GetBufferPointer();
  const std::size_t count = images.Gad->GetPixelContainer()->Size();
  AddNormalNoise(random, { { gad, 25.0 }, { t1, 25.0 }, { t2, 144.0 } }, count);

  images.Gad = Rescaled(images.Gad);
  images.T1 = Rescaled(images.T1);
  images.T2 = Rescaled(images.T2);

  AddImage(images.Gad, t1Background);
  AddImage(images.T1, t1Background);
  AddImage(images.T2, t2Background);
}
} // namespace

void
MRImageSynthesis::Finish(SynthesizedMRImages & images, const ImageType * t1Background,
                         const ImageType * t2Background)
{
  AddNoiseRescaleAndBackground(images, *MersenneTwister::GetGlobalInstance(), t1Background, t2Background);

  zelLogMacro(<< "Inserting artificial inhomogeneity\n");
  const IntensityInhomogeneity gadField(4);
  gadField.Apply(images.Gad);
  const IntensityInhomogeneity t1Field(4);
  t1Field.Apply(images.T1);
  const IntensityInhomogeneity t2Field(4);
  t2Field.Apply(images.T2);
  images.GadInhomogeneityCoefficients = gadField.GetCoefficients();
  images.T1InhomogeneityCoefficients = t1Field.GetCoefficients();
  images.T2InhomogeneityCoefficients = t2Field.GetCoefficients();
}

void
MRImageSynthesis::Finish(SynthesizedMRImages & images, const ImageType * t1Background,
                         const ImageType * t2Background, const MRSynthesisOptions & options)
{
  AddNoiseRescaleAndBackground(images, *MersenneTwister::GetGlobalInstance(), t1Background, t2Background, &options);

  zelLogMacro(<< "Inserting artificial inhomogeneity\n");
  // The coefficients are drawn as always; the factor only scales the exponent,
  // so a weaker field keeps the shape of the full one.
  const auto scaled = [&](const IntensityInhomogeneity & drawn) {
    std::vector<double> c = drawn.GetCoefficients();
    for (double & v : c)
    {
      v *= options.Inhomogeneity;
    }
    return IntensityInhomogeneity(4, c);
  };
  const IntensityInhomogeneity gadField = scaled(IntensityInhomogeneity(4));
  gadField.Apply(images.Gad);
  const IntensityInhomogeneity t1Field = scaled(IntensityInhomogeneity(4));
  t1Field.Apply(images.T1);
  const IntensityInhomogeneity t2Field = scaled(IntensityInhomogeneity(4));
  t2Field.Apply(images.T2);
  images.GadInhomogeneityCoefficients = gadField.GetCoefficients();
  images.T1InhomogeneityCoefficients = t1Field.GetCoefficients();
  images.T2InhomogeneityCoefficients = t2Field.GetCoefficients();
}

void
MRImageSynthesis::FinishHealthy(SynthesizedMRImages & healthy, const SynthesizedMRImages & tumour,
                                const ImageType * t1Background, const ImageType * t2Background,
                                const MRSynthesisOptions * options)
{
  MersenneTwister random;
  random.Seed(HealthyNoiseSeed);
  AddNoiseRescaleAndBackground(healthy, random, t1Background, t2Background, options);
  healthy.GadInhomogeneityCoefficients = tumour.GadInhomogeneityCoefficients;
  healthy.T1InhomogeneityCoefficients = tumour.T1InhomogeneityCoefficients;
  healthy.T2InhomogeneityCoefficients = tumour.T2InhomogeneityCoefficients;
  IntensityInhomogeneity(4, healthy.GadInhomogeneityCoefficients).Apply(healthy.Gad);
  IntensityInhomogeneity(4, healthy.T1InhomogeneityCoefficients).Apply(healthy.T1);
  IntensityInhomogeneity(4, healthy.T2InhomogeneityCoefficients).Apply(healthy.T2);
}

SynthesizedMRImages
MRImageSynthesis::Synthesize(const ImageList & tissue, const ImageList & enhanced, const ImageList & gadTextures,
                             const ImageList & t1Textures, const ImageList & t2Textures,
                             const ImageType * t1Background, const ImageType * t2Background)
{
  SynthesizedMRImages images;
  images.Gad = WeightedSum(gadTextures, enhanced, GadWeights());
  images.T1 = WeightedSum(t1Textures, tissue, T1Weights());
  images.T2 = WeightedSum(t2Textures, tissue, T2Weights());
  Finish(images, t1Background, t2Background);
  return images;
}

ImageType::Pointer
MRImageSynthesis::FinishFLAIR(ImageType * flairSum, const ImageType * t2Background,
                              const std::vector<double> & t2InhomogeneityCoefficients, uint32_t noiseSeed)
{
  MersenneTwister random;
  random.Seed(noiseSeed);
  float * const     value = flairSum->GetBufferPointer();
  const std::size_t count = flairSum->GetPixelContainer()->Size();
  AddNormalNoise(random, { { value, 144.0 } }, count);

  ImageType::Pointer flair = Rescaled(flairSum);
  AddImage(flair, t2Background);
  IntensityInhomogeneity(4, t2InhomogeneityCoefficients).Apply(flair);
  return flair;
}

ImageType::Pointer
MRImageSynthesis::FinishFLAIR(ImageType * flairSum, const ImageType * t2Background,
                              const std::vector<double> & t2InhomogeneityCoefficients,
                              const MRSynthesisOptions & options, uint32_t noiseSeed)
{
  MersenneTwister random;
  random.Seed(noiseSeed);
  float * const     value = flairSum->GetBufferPointer();
  const std::size_t count = flairSum->GetPixelContainer()->Size();
  for (std::size_t i = 0; i < count; ++i)
  {
    value[i] = Noisy(value[i], options.Noise[3], options.MagnitudeNoise, random);
  }
  ImageType::Pointer flair = options.ZeroBackground ? ImageType::Pointer(ScaledFromZero(flairSum)) : Rescaled(flairSum);
  AddImage(flair, t2Background);
  IntensityInhomogeneity(4, t2InhomogeneityCoefficients).Apply(flair);
  return flair;
}

ImageType::Pointer
MRImageSynthesis::SynthesizeFLAIR(const ImageList & tissue, const ImageList & t2Textures,
                                  const ImageType * t2Background, const std::vector<double> & t2InhomogeneityCoefficients)
{
  ImageType::Pointer flair = WeightedSum(t2Textures, tissue, FLAIRWeights());
  return FinishFLAIR(flair, t2Background, t2InhomogeneityCoefficients);
}
