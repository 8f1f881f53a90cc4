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
 *
 * Multiplying a probability scales the amount of the class, which brightens or
 * darkens a voxel in every sequence alike. With the contrast texture the
 * probabilities stay as they are and the field varies instead how far edema
 * and tumour lie from the white matter they soak: water content and
 * cellularity change the relaxation times, so where a region is brighter on T2
 * and FLAIR it is darker on T1, and a region almost as bright as white matter
 * on T1c varies little there. The synthesis adds, for each of these classes,
 * p (m - 1) (w t - w_wm t_wm) to each image, m the modulation, w t the class's
 * weighted texture and w_wm t_wm that of white matter.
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
  /** With the contrast texture, p (m - 1) of edema, of the tumour and of the
   * non-enhancing tumour (the Gad image's tumour class); null otherwise. */
  ImageType::Pointer GetEdemaContrast() const { return m_EdemaContrast; }
  ImageType::Pointer GetTumourContrast() const { return m_TumourContrast; }
  ImageType::Pointer GetNonEnhancingContrast() const { return m_NonEnhancingContrast; }

  /** 1 + amplitude * a smooth unit Gaussian field of the given correlation width
   * (mm), clipped below at `lowest`, on the grid of the image; stream selects the field. */
  static ImageType::Pointer Modulation(const ImageType * grid, unsigned stream, double amplitude, double width,
                                       double lowest = 0.0);

  /** The level a unit Gaussian exceeds with the given probability. */
  static double UpperQuantile(double share);

private:
  ImageList          m_Tissue;
  ImageList          m_Enhanced;
  ImageType::Pointer m_Necrosis;
  ImageType::Pointer m_EdemaContrast;
  ImageType::Pointer m_TumourContrast;
  ImageType::Pointer m_NonEnhancingContrast;
};

#endif
