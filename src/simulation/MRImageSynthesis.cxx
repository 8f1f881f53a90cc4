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
/** The noise of the three images: Gad, T1 and T2 in that order within a voxel. */
std::vector<NoiseTarget>
NoiseTargets(SynthesizedMRImages & images, const MRSynthesisOptions * options)
{
  if (options)
  {
    // The refined noise: per-sequence deviations, magnitude noise.
    const bool magnitude = options->MagnitudeNoise;
    return { { images.Gad->GetBufferPointer(), options->Noise[0], magnitude },
             { images.T1->GetBufferPointer(), options->Noise[1], magnitude },
             { images.T2->GetBufferPointer(), options->Noise[2], magnitude } };
  }
  return { { images.Gad->GetBufferPointer(), 25.0 },
           { images.T1->GetBufferPointer(), 25.0 },
           { images.T2->GetBufferPointer(), 144.0 } };
}

NoiseTarget
FLAIRNoiseTarget(ImageType * flairSum, const MRSynthesisOptions * options)
{
  if (options)
  {
    return { flairSum->GetBufferPointer(), options->Noise[3], options->MagnitudeNoise };
  }
  return { flairSum->GetBufferPointer(), 144.0 };
}

/** Rescaling to 0..4095 (or, refined, a scaling that keeps zero at zero) and
 * the background textures. */
void
RescaleAndAddBackground(SynthesizedMRImages &      images,
                        const ImageType *          t1Background,
                        const ImageType *          t2Background,
                        const MRSynthesisOptions * options)
{
  const auto scale = [&](ImageType * image)
  { return options && options->ZeroBackground ? ScaledFromZero(image) : Rescaled(image); };
  images.Gad = scale(images.Gad);
  images.T1 = scale(images.T1);
  images.T2 = scale(images.T2);
  AddImage(images.Gad, t1Background);
  AddImage(images.T1, t1Background);
  AddImage(images.T2, t2Background);
}

/** Noise (three variates per voxel in index order, Gad then T1 then T2),
 * rescaling to 0..4095 and the background textures. */
void
AddNoiseRescaleAndBackground(SynthesizedMRImages &      images,
                             MersenneTwister &          random,
                             const ImageType *          t1Background,
                             const ImageType *          t2Background,
                             const MRSynthesisOptions * options = nullptr)
{
  AddNormalNoise(random, NoiseTargets(images, options), images.Gad->GetPixelContainer()->Size());
  RescaleAndAddBackground(images, t1Background, t2Background, options);
}

/** The inhomogeneity of each image, its coefficients drawn from the shared
 * generator (Gad, T1, T2); refined, scaled by the options' factor. The images
 * in `alsoGad`, `alsoT1` and `alsoT2` (on the same grid) get the same fields. */
void
InsertInhomogeneity(SynthesizedMRImages & images, const MRSynthesisOptions * options,
                    std::vector<ImageType *> alsoGad = {}, std::vector<ImageType *> alsoT1 = {},
                    std::vector<ImageType *> alsoT2 = {})
{
  zelLogMacro(<< "Inserting artificial inhomogeneity\n");
  // The coefficients are drawn as always; the factor only scales the exponent,
  // so a weaker field keeps the shape of the full one.
  const auto drawn = [&]() {
    IntensityInhomogeneity field(4);
    if (!options)
    {
      return field;
    }
    std::vector<double> c = field.GetCoefficients();
    for (double & v : c)
    {
      v *= options->Inhomogeneity;
    }
    return IntensityInhomogeneity(4, c);
  };
  const auto with = [](ImageType * image, std::vector<ImageType *> others) {
    others.insert(others.begin(), image);
    return others;
  };
  const IntensityInhomogeneity gadField = drawn();
  gadField.Apply(with(images.Gad, alsoGad));
  const IntensityInhomogeneity t1Field = drawn();
  t1Field.Apply(with(images.T1, alsoT1));
  const IntensityInhomogeneity t2Field = drawn();
  t2Field.Apply(with(images.T2, alsoT2));
  images.GadInhomogeneityCoefficients = gadField.GetCoefficients();
  images.T1InhomogeneityCoefficients = t1Field.GetCoefficients();
  images.T2InhomogeneityCoefficients = t2Field.GetCoefficients();
}

/** A FLAIR image after its noise, scaled and with the T2 background. */
ImageType::Pointer
ScaledFLAIR(ImageType * flairSum, const ImageType * t2Background, const MRSynthesisOptions * options)
{
  ImageType::Pointer flair =
    options && options->ZeroBackground ? ImageType::Pointer(ScaledFromZero(flairSum)) : Rescaled(flairSum);
  AddImage(flair, t2Background);
  return flair;
}

/** The healthy images after their noise: scaled as the tumour images, with
 * the tumour images' inhomogeneity. */
void
FinishHealthyAfterNoise(SynthesizedMRImages &       healthy,
                        const SynthesizedMRImages & tumour,
                        const ImageType *           t1Background,
                        const ImageType *           t2Background,
                        const MRSynthesisOptions *  options)
{
  RescaleAndAddBackground(healthy, t1Background, t2Background, options);
  healthy.GadInhomogeneityCoefficients = tumour.GadInhomogeneityCoefficients;
  healthy.T1InhomogeneityCoefficients = tumour.T1InhomogeneityCoefficients;
  healthy.T2InhomogeneityCoefficients = tumour.T2InhomogeneityCoefficients;
  IntensityInhomogeneity(4, healthy.GadInhomogeneityCoefficients).Apply(healthy.Gad);
  IntensityInhomogeneity(4, healthy.T1InhomogeneityCoefficients).Apply(healthy.T1);
  IntensityInhomogeneity(4, healthy.T2InhomogeneityCoefficients).Apply(healthy.T2);
}

/** A FLAIR image after its noise: scaling, the T2 background, the T2 inhomogeneity. */
ImageType::Pointer
FinishFLAIRAfterNoise(ImageType * flairSum, const ImageType * t2Background,
                      const std::vector<double> & t2InhomogeneityCoefficients, const MRSynthesisOptions * options)
{
  ImageType::Pointer flair = ScaledFLAIR(flairSum, t2Background, options);
  IntensityInhomogeneity(4, t2InhomogeneityCoefficients).Apply(flair);
  return flair;
}
} // namespace

void
MRImageSynthesis::Finish(SynthesizedMRImages & images, const ImageType * t1Background, const ImageType * t2Background)
{
  AddNoiseRescaleAndBackground(images, *MersenneTwister::GetGlobalInstance(), t1Background, t2Background);
  InsertInhomogeneity(images, nullptr);
}

void
MRImageSynthesis::Finish(SynthesizedMRImages &      images,
                         const ImageType *          t1Background,
                         const ImageType *          t2Background,
                         const MRSynthesisOptions & options)
{
  AddNoiseRescaleAndBackground(images, *MersenneTwister::GetGlobalInstance(), t1Background, t2Background, &options);
  InsertInhomogeneity(images, &options);
}

void
MRImageSynthesis::FinishHealthy(SynthesizedMRImages &       healthy,
                                const SynthesizedMRImages & tumour,
                                const ImageType *           t1Background,
                                const ImageType *           t2Background,
                                const MRSynthesisOptions *  options)
{
  MersenneTwister random;
  random.Seed(HealthyNoiseSeed);
  AddNormalNoise(random, NoiseTargets(healthy, options), healthy.Gad->GetPixelContainer()->Size());
  FinishHealthyAfterNoise(healthy, tumour, t1Background, t2Background, options);
}

SynthesizedMRImages
MRImageSynthesis::Synthesize(const ImageList & tissue,
                             const ImageList & enhanced,
                             const ImageList & gadTextures,
                             const ImageList & t1Textures,
                             const ImageList & t2Textures,
                             const ImageType * t1Background,
                             const ImageType * t2Background)
{
  SynthesizedMRImages images;
  images.Gad = WeightedSum(gadTextures, enhanced, GadWeights());
  images.T1 = WeightedSum(t1Textures, tissue, T1Weights());
  images.T2 = WeightedSum(t2Textures, tissue, T2Weights());
  Finish(images, t1Background, t2Background);
  return images;
}

ImageType::Pointer
MRImageSynthesis::FinishFLAIR(ImageType *                 flairSum,
                              const ImageType *           t2Background,
                              const std::vector<double> & t2InhomogeneityCoefficients,
                              uint32_t                    noiseSeed)
{
  MersenneTwister random;
  random.Seed(noiseSeed);
  AddNormalNoise(random, { FLAIRNoiseTarget(flairSum, nullptr) }, flairSum->GetPixelContainer()->Size());
  return FinishFLAIRAfterNoise(flairSum, t2Background, t2InhomogeneityCoefficients, nullptr);
}

ImageType::Pointer
MRImageSynthesis::FinishFLAIR(ImageType *                 flairSum,
                              const ImageType *           t2Background,
                              const std::vector<double> & t2InhomogeneityCoefficients,
                              const MRSynthesisOptions &  options,
                              uint32_t                    noiseSeed)
{
  MersenneTwister random;
  random.Seed(noiseSeed);
  AddNormalNoise(random, { FLAIRNoiseTarget(flairSum, &options) }, flairSum->GetPixelContainer()->Size());
  return FinishFLAIRAfterNoise(flairSum, t2Background, t2InhomogeneityCoefficients, &options);
}

void
MRImageSynthesis::FinishRun(SynthesizedMRImages &      images,
                            ImageType::Pointer &       flair,
                            SynthesizedMRImages *      healthy,
                            ImageType::Pointer *       healthyFLAIR,
                            const ImageType *          t1Background,
                            const ImageType *          t2Background,
                            const MRSynthesisOptions * options)
{
  // Each image's noise comes from its own generator, so all of it can be drawn
  // in one pass before anything else; only the inhomogeneity draws from the
  // shared generator afterwards, as in Finish.
  const std::size_t count = images.Gad->GetPixelContainer()->Size();
  const auto        sameGrid = [&](const ImageType * image) { return image->GetPixelContainer()->Size() == count; };
  MersenneTwister   flairRandom, healthyRandom, healthyFLAIRRandom;
  flairRandom.Seed(FLAIRNoiseSeed);
  healthyRandom.Seed(HealthyNoiseSeed);
  healthyFLAIRRandom.Seed(HealthyFLAIRNoiseSeed);
  std::vector<NoiseStream> streams { { MersenneTwister::GetGlobalInstance(), NoiseTargets(images, options) } };
  const bool               withFLAIR = flair.IsNotNull() && sameGrid(flair);
  const bool               withHealthy =
    healthy && healthy->Gad && sameGrid(healthy->Gad) && sameGrid(healthy->T1) && sameGrid(healthy->T2);
  const bool withHealthyFLAIR = withHealthy && healthyFLAIR && healthyFLAIR->IsNotNull() && sameGrid(*healthyFLAIR);
  if (withFLAIR)
  {
    streams.push_back({ &flairRandom, { FLAIRNoiseTarget(flair, options) } });
  }
  if (withHealthy)
  {
    streams.push_back({ &healthyRandom, NoiseTargets(*healthy, options) });
  }
  if (withHealthyFLAIR)
  {
    streams.push_back({ &healthyFLAIRRandom, { FLAIRNoiseTarget(*healthyFLAIR, options) } });
  }
  AddNormalNoise(streams, count);

  // Scaling and backgrounds, then the three fields, each applied once to all
  // images that share it: the T2 field to T2 and FLAIR, the tumour images'
  // fields to the healthy images.
  std::vector<ImageType *> alsoGad, alsoT1, alsoT2;
  RescaleAndAddBackground(images, t1Background, t2Background, options);
  if (withFLAIR)
  {
    flair = ScaledFLAIR(flair, t2Background, options);
    alsoT2.push_back(flair);
  }
  if (withHealthy)
  {
    RescaleAndAddBackground(*healthy, t1Background, t2Background, options);
    alsoGad.push_back(healthy->Gad);
    alsoT1.push_back(healthy->T1);
    alsoT2.push_back(healthy->T2);
  }
  if (withHealthyFLAIR)
  {
    *healthyFLAIR = ScaledFLAIR(*healthyFLAIR, t2Background, options);
    alsoT2.push_back(*healthyFLAIR);
  }
  InsertInhomogeneity(images, options, alsoGad, alsoT1, alsoT2);
  if (withHealthy)
  {
    healthy->GadInhomogeneityCoefficients = images.GadInhomogeneityCoefficients;
    healthy->T1InhomogeneityCoefficients = images.T1InhomogeneityCoefficients;
    healthy->T2InhomogeneityCoefficients = images.T2InhomogeneityCoefficients;
  }

  // Images not on the grid of the others (never in a run) take their own pass.
  const auto finishFLAIR = [&](ImageType::Pointer & image, uint32_t seed) {
    image = options ? FinishFLAIR(image, t2Background, images.T2InhomogeneityCoefficients, *options, seed)
                    : FinishFLAIR(image, t2Background, images.T2InhomogeneityCoefficients, seed);
  };
  if (flair && !withFLAIR)
  {
    finishFLAIR(flair, FLAIRNoiseSeed);
  }
  if (healthy && healthy->Gad && !withHealthy)
  {
    FinishHealthy(*healthy, images, t1Background, t2Background, options);
  }
  if (healthy && healthy->Gad && healthyFLAIR && healthyFLAIR->IsNotNull() && !withHealthyFLAIR)
  {
    finishFLAIR(*healthyFLAIR, HealthyFLAIRNoiseSeed);
  }
}

ImageType::Pointer
MRImageSynthesis::SynthesizeFLAIR(const ImageList & tissue, const ImageList & t2Textures,
                                  const ImageType * t2Background, const std::vector<double> & t2InhomogeneityCoefficients)
{
  ImageType::Pointer flair = WeightedSum(t2Textures, tissue, FLAIRWeights());
  return FinishFLAIR(flair, t2Background, t2InhomogeneityCoefficients);
}
