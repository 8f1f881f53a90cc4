#ifndef quellix_xmlio_ModelRefinements_h
#define quellix_xmlio_ModelRefinements_h

#include <optional>
#include <ostream>
#include <string>
#include <vector>

/** \class ModelRefinements
 * \brief The optional parameter elements that refine the model beyond its
 * fixed coefficients: the MR class weights and noise of each sequence,
 * magnitude noise, a zero-preserving final scaling, the strength of the
 * intensity inhomogeneity, the texture of tumour and edema, the necrotic
 * cavities of the core, the sharpness of the tumour front and of the enhancing
 * rim and where the tumour may enhance, the stiffness of the falx and the
 * infiltration of gray matter.
 *
 * Every refinement is absent by default, and an absent one leaves the
 * simulator's behaviour exactly as it is without it, so every parameter file
 * written before these elements existed gives the same outputs. Values are
 * checked when read: one out of its range is refused with a message naming the
 * element, the value and the range.
 */
class ModelRefinements
{
public:
  /** Class weights of one sequence, in class order. */
  std::optional<std::vector<double>> GadWeights;   // 6: WM, GM, CSF, edema, non-enhancing tumour, enhancement
  std::optional<std::vector<double>> T1Weights;    // 5: WM, GM, CSF, edema, tumour
  std::optional<std::vector<double>> T2Weights;    // 5
  std::optional<std::vector<double>> FLAIRWeights; // 5
  /** Noise standard deviations, Gad, T1, T2, FLAIR, in texture units. */
  std::optional<std::vector<double>> Noise;
  /** Noise of a magnitude image: the modulus of the signal plus complex Gaussian noise. */
  bool MagnitudeNoise{ false };
  /** The final scaling maps 0 to 0 (and clips below): air stays black. */
  bool ZeroBackground{ false };
  /** The tumour texture modulates the contrast of edema and tumour against
   * white matter (their relaxation) instead of their amount. */
  bool TextureContrast{ false };
  /** Factor on the exponent of the intensity inhomogeneity (1 = as drawn, 0 = none). */
  std::optional<double> Inhomogeneity;
  /** Relative amplitude and correlation width (mm) of the smooth texture of tumour and edema. */
  std::optional<std::vector<double>> TumourTexture;
  /** Share of the non-enhancing core filled by necrotic cavities, and their scale (mm). */
  std::optional<std::vector<double>> Necrosis;
  /** Weights of the necrotic cavities on the tumour texture: Gad, T1, T2, FLAIR. */
  std::optional<std::vector<double>> NecrosisWeights;
  /** The tumour (early infiltration) remapped by a smooth step of the given
   * level and width (in units of the probability): a steep front of dense tumour. */
  std::optional<std::vector<double>> TumourFront;
  /** Young's modulus of the falx and the other stiff tissue (label 4), MPa
   * (0.2 without it). */
  std::optional<double> FalxElasticity;
  /** Converged mass-effect solve: the largest number of conjugate-gradient
   * iterations after the short solve, and the relative residual at which
   * they stop. */
  std::optional<std::vector<double>> DeformationSolver;
  /** Young's modulus (MPa) and Poisson ratio of the CSF (label 3) in the
   * mass effect (none without it: the fluid spaces are voids with free walls). */
  std::optional<std::vector<double>> CSFElasticity;
  /** Relative amplitude and correlation width (mm) of a smooth field that
   * multiplies the infiltration and its early snapshot: an irregular front. */
  std::optional<std::vector<double>> InfiltrationIrregularity;
  /** Relative amplitude and correlation width (mm) of a smooth field f that
   * bends the early infiltration (the dense tumour) t into t^(1/f): a lobulated core. */
  std::optional<std::vector<double>> TumourIrregularity;
  /** Factor on the diffusion tensors of gray matter for the infiltration (1 without it). */
  std::optional<double> GrayMatterInfiltration;
  /** The edema confined to the white matter: the share of it that gray matter
   * keeps (CSF keeps none); without it the edema fills every tissue alike. */
  std::optional<double> GrayMatterEdema;
  /** The enhancing fraction remapped by a smooth step of the given level and
   * width (both in units of the fraction): the edge of the rim sharpens. */
  std::optional<std::vector<double>> EnhancementRim;
  /** The tumour's enhancing fraction multiplied by a smooth step of the given
   * level and width of the tumour's share of tumour plus edema: gadolinium
   * leaks only where the tumour is dense, not in the infiltrated edema. */
  std::optional<std::vector<double>> EnhancementTumourShare;

  /** True when no refinement is given. */
  bool Empty() const;

  /** Whether name is one of the refinement elements. */
  static bool IsElement(const std::string & name);
  /** Whether name is one of the elements without content (flags), set at their start tag. */
  static bool IsFlag(const std::string & name);

  /** Takes the character data of one element (names compared without ASCII case);
   * returns an empty string on success, else the reason the value is refused. */
  std::string Read(const std::string & name, const std::string & text);
  /** Sets a flag element. */
  void SetFlag(const std::string & name);

  /** The given refinements as XML elements, one per line, in a fixed order. */
  void Write(std::ostream & os) const;
  /** The given refinements as listing lines, one per line. */
  void Print(std::ostream & os) const;
};

#endif
