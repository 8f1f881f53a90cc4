// Settings of the MR synthesis, from its fixed coefficients and a parameter file's refinements.
#include "simulation/MRSynthesisOptions.h"

#include "simulation/MRImageSynthesis.h"

namespace
{
// Copies the values in their given order, so index k still addresses class k. The array gets the
// vector's length, and an empty vector gives an empty array.
DynArray<double>
ToArray(const std::vector<double> & values)
{
  DynArray<double> array;
  for (double v : values)
  {
    array.Append(v);
  }
  return array;
}
} // namespace

// Only the four weight arrays are filled here; the other settings keep the initial values written
// at their declarations.
MRSynthesisOptions::MRSynthesisOptions()
  : GadWeights(MRImageSynthesis::GadWeights())
  , T1Weights(MRImageSynthesis::T1Weights())
  , T2Weights(MRImageSynthesis::T2Weights())
  , FLAIRWeights(MRImageSynthesis::FLAIRWeights())
{}

// Starts from the defaults and replaces a setting only when its optional refinement holds a value,
// so a file giving just T1 weights leaves the Gad, T2 and FLAIR weights as they were. The three
// plain flags are copied unconditionally, so for them the value in the refinements decides, not
// the default of this class.
MRSynthesisOptions
MRSynthesisOptions::FromRefinements(const ModelRefinements & refinements)
{
  MRSynthesisOptions options;
  if (refinements.GadWeights)
  {
    options.GadWeights = ToArray(*refinements.GadWeights);
  }
  if (refinements.T1Weights)
  {
    options.T1Weights = ToArray(*refinements.T1Weights);
  }
  if (refinements.T2Weights)
  {
    options.T2Weights = ToArray(*refinements.T2Weights);
  }
  if (refinements.FLAIRWeights)
  {
    options.FLAIRWeights = ToArray(*refinements.FLAIRWeights);
  }
  if (refinements.Noise)
  {
    // The index order is Gad, T1, T2, FLAIR: the third value given replaces the 144.0 of T2.
    for (int s = 0; s < 4; ++s)
    {
      options.Noise[s] = (*refinements.Noise)[s];
    }
  }
  options.MagnitudeNoise = refinements.MagnitudeNoise;
  options.ZeroBackground = refinements.ZeroBackground;
  if (refinements.Inhomogeneity)
  {
    options.Inhomogeneity = *refinements.Inhomogeneity;
  }
  // Amplitude comes first, width second; an amplitude above 0 is enough to make ModulatesTumour
  // true.
  if (refinements.TumourTexture)
  {
    options.TextureAmplitude = (*refinements.TumourTexture)[0];
    options.TextureWidth = (*refinements.TumourTexture)[1];
  }
  options.TextureContrast = refinements.TextureContrast;
  if (refinements.Necrosis)
  {
    options.NecrosisShare = (*refinements.Necrosis)[0];
    options.NecrosisWidth = (*refinements.Necrosis)[1];
  }
  if (refinements.NecrosisWeights)
  {
    for (int s = 0; s < 4; ++s)
    {
      options.NecrosisWeights[s] = (*refinements.NecrosisWeights)[s];
    }
  }
  return options;
}
