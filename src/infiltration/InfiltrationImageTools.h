#ifndef quellix_infiltration_InfiltrationImageTools_h
#define quellix_infiltration_InfiltrationImageTools_h

// Small helpers the infiltration generator's parts share: the clamp of cell densities to [0, 1],
// a zero image on the label grid, and the Gaussian of variance 4 mm^2 that smooths its images.

#include "filters/SeparableGaussianImageFilter.h"
#include "masseffect/TumorMassEffectGenerator.h"

inline float
ClampUnit(float v)
{
  return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

inline double
ClampUnit(double v)
{
  return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
}

/** A zero float image on the grid of the reference image. */
inline TumorMassEffectGenerator::FloatImageType::Pointer
MakeFloatImageLike(const TumorMassEffectGenerator::LabelImageType * reference)
{
  auto image = TumorMassEffectGenerator::FloatImageType::New();
  image->SetRegions(reference->GetLargestPossibleRegion());
  image->SetSpacing(reference->GetSpacing());
  image->SetOrigin(reference->GetOrigin());
  image->Allocate();
  image->FillBuffer(0.0f);
  return image;
}

/** The image smoothed with a Gaussian of variance 4 mm^2. */
inline TumorMassEffectGenerator::FloatImageType::Pointer
SmoothWithGaussian(TumorMassEffectGenerator::FloatImageType * image)
{
  constexpr float GaussianVariance = 4.0f;
  auto            filter = SeparableGaussianImageFilter::New();
  filter->SetInput(image);
  filter->SetVariance(GaussianVariance);
  filter->Update();
  TumorMassEffectGenerator::FloatImageType::Pointer output = filter->GetOutput();
  output->DisconnectPipeline();
  return output;
}

#endif
