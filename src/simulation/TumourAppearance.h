#ifndef quellix_simulation_TumourAppearance_h
#define quellix_simulation_TumourAppearance_h

#include "common/DynArray.h"
#include "simulation/MRSynthesisOptions.h"

#include <itkImage.h>

/** \class TumourAppearance
 * \brief The inner structure of a tumour on MR: a smooth texture over tumour
 * and edema, and necrotic cavities in the non-enhancing core.
 *
 * A glioblastoma is not a uniform mass: cellular tumour, microcysts, haemorrhage
 * and necrosis alternate over millimetres, and its edema varies with the tissue
 * it soaks. The texture is a smooth Gaussian random field of unit variance and
 * the given correlation width; each of the edema and tumour probabilities is
 * multiplied by (1 + amplitude * field), clipped at zero. The cavities are where
 * a second field of the necrosis width exceeds the level that leaves the given
 * share above it (with a soft edge of a quarter deviation); there, the
 * non-enhancing tumour becomes necrosis, which takes its own class weights on the
 * tumour texture. Both fields are drawn from fixed seeds, so every run of a data
 * set repeats them.
 */
class TumourAppearance
{
public:
  using ImageType = itk::Image<float, 3>;
  using ImageList = DynArray<ImageType::Pointer>;

  /** Builds the fields on the grid of the probabilities. tissue: the five
   * probabilities; enhanced: the six contrast-enhancement outputs (class 4 is
   * the non-enhancing tumour). */
  TumourAppearance(const MRSynthesisOptions & options, const ImageList & tissue, const ImageList & enhanced);

  /** The five tissue probabilities with edema and tumour textured and the
   * necrosis taken out of the tumour. */
  const ImageList & GetTissue() const { return m_Tissue; }
  /** The six enhancement outputs, the same done to edema and non-enhancing tumour. */
  const ImageList & GetEnhanced() const { return m_Enhanced; }
  /** The necrosis probability (zero everywhere without cavities). */
  ImageType::Pointer GetNecrosis() const { return m_Necrosis; }

  /** The level a unit Gaussian exceeds with the given probability. */
  static double UpperQuantile(double share);

private:
  ImageList          m_Tissue;
  ImageList          m_Enhanced;
  ImageType::Pointer m_Necrosis;
};

#endif
