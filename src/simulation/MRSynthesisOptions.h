#ifndef quellix_simulation_MRSynthesisOptions_h
#define quellix_simulation_MRSynthesisOptions_h

#include "common/DynArray.h"
#include "xmlio/ModelRefinements.h"

/** \class MRSynthesisOptions
 * \brief The settings of the MR synthesis: class weights and noise of each
 * sequence, the noise model, the final scaling, the inhomogeneity strength and
 * the texture and necrosis of the tumour.
 *
 * The defaults are the synthesis' fixed coefficients; FromRefinements replaces
 * those the parameter file gives. With the defaults the synthesis draws and
 * computes exactly what it did before any of these could be set.
 */
class MRSynthesisOptions
{
public:
  MRSynthesisOptions();

  /** The defaults with the refinements of a parameter file applied. */
  static MRSynthesisOptions FromRefinements(const ModelRefinements & refinements);

  DynArray<double> GadWeights;
  DynArray<double> T1Weights;
  DynArray<double> T2Weights;
  DynArray<double> FLAIRWeights;
  /** Noise deviations of Gad, T1, T2 and FLAIR before the first rescaling. */
  double Noise[4]{ 25.0, 25.0, 144.0, 144.0 };
  /** Modulus of signal plus complex noise (Rician), instead of added real noise. */
  bool MagnitudeNoise{ false };
  /** Scale by the maximum only, clipping below zero, instead of mapping the minimum to 0. */
  bool ZeroBackground{ false };
  /** Factor on the inhomogeneity's exponent; 1 keeps the drawn field. */
  double Inhomogeneity{ 1.0 };
  /** Smooth multiplicative texture of edema and tumour: relative amplitude, width in mm. */
  double TextureAmplitude{ 0.0 };
  double TextureWidth{ 6.0 };
  /** The texture varies the contrast of edema and tumour against white matter
   * instead of their probabilities. */
  bool TextureContrast{ false };
  /** Necrotic cavities: share of the non-enhancing core, scale in mm, and the
   * weights (Gad, T1, T2, FLAIR) of the cavities on the tumour texture. */
  double NecrosisShare{ 0.0 };
  double NecrosisWidth{ 5.0 };
  double NecrosisWeights[4]{ 0.35, 0.35, 1.9, 0.9 };

  /** Whether the tumour terms are modulated (texture or necrosis). */
  bool ModulatesTumour() const { return TextureAmplitude > 0.0 || NecrosisShare > 0.0; }
};

#endif
