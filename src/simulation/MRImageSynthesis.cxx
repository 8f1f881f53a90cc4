#include "simulation/MRImageSynthesis.h"

#include "common/Log.h"
#include "common/MersenneTwister.h"
#include "common/ImageOnGrid.h"
#include "common/ParallelBlocks.h"
#include "simulation/IntensityInhomogeneity.h"

#include <itkRescaleIntensityImageFilter.h>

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
                             const ImageType * t2Background)
{
  float * const     gad = images.Gad->GetBufferPointer();
  float * const     t1 = images.T1->GetBufferPointer();
  float * const     t2 = images.T2->GetBufferPointer();
  const std::size_t count = images.Gad->GetPixelContainer()->Size();
  for (std::size_t i = 0; i < count; ++i)
  {
    gad[i] = static_cast<float>(gad[i] + random.RandomNormal(0.0, 25.0));
    t1[i] = static_cast<float>(t1[i] + random.RandomNormal(0.0, 25.0));
    t2[i] = static_cast<float>(t2[i] + random.RandomNormal(0.0, 144.0));
  }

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
MRImageSynthesis::FinishHealthy(SynthesizedMRImages & healthy, const SynthesizedMRImages & tumour,
                                const ImageType * t1Background, const ImageType * t2Background)
{
  MersenneTwister random;
  random.Seed(HealthyNoiseSeed);
  AddNoiseRescaleAndBackground(healthy, random, t1Background, t2Background);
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
  for (std::size_t i = 0; i < count; ++i)
  {
    value[i] = static_cast<float>(value[i] + random.RandomNormal(0.0, 144.0));
  }

  ImageType::Pointer flair = Rescaled(flairSum);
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
