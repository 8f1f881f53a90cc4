#ifndef quellix_simulation_EnhancementRim_h
#define quellix_simulation_EnhancementRim_h

#include "common/DynArray.h"

#include <itkImage.h>

/** \class EnhancementRim
 * \brief Sharpens the edge of the enhancing rim: the enhancing fraction c of
 * each voxel is remapped by a smooth step rising from level - width/2 to
 * level + width/2.
 *
 * Gadolinium leaks where the blood-brain barrier is broken, and that edge is
 * sharp on a contrast-enhanced scan: a 10-90 % rise over 1 to 3 mm in real
 * glioblastomas. The reaction-diffusion pattern of the enhancement spreads the
 * fraction smoothly over several millimetres; the step keeps its shape (where it
 * is high, where low) and steepens the rise between. The fraction is recovered
 * from the enhancement outputs as c = enhancement / (tumour + vessel), and the
 * outputs rebuilt as non-enhancing tumour = tumour (1 - c'), enhancement =
 * (tumour + vessel) c'.
 *
 * ConfineToDenseTumour restricts the tumour's enhancement to dense tumour. The
 * concentration of the enhancement pattern is high all around the tumour, also
 * in the edema, where the infiltrating cells are sparse and the barrier of the
 * healthy vessels still holds: there a small tumour probability times a high
 * fraction would brighten the T1c image of voxels that are edema by every
 * other measure. The tumour's fraction is multiplied by a smooth step of the
 * tumour's share s = tumour / (tumour + edema), rising from level - width/2 to
 * level + width/2; the vessels keep their own enhancement (blood pool). The
 * outputs become non-enhancing tumour = tumour (1 - c g(s)), enhancement =
 * tumour c g(s) + vessel c, so the enhancement probabilities, and with them
 * the labels made from them, say where the image enhances.
 */
class EnhancementRim
{
public:
  using ImageType = itk::Image<float, 3>;
  using ImageList = DynArray<ImageType::Pointer>;

  /** Rewrites outputs 4 and 5 of the enhancement (enhanced) from the tumour probability and the vessels. */
  static void Apply(ImageList & enhanced, const ImageType * tumour, const ImageType * vessel, double level,
                    double width);

  /** Rewrites outputs 4 and 5 so that the tumour enhances only where it holds
   * the given share of tumour plus edema (output 3). */
  static void ConfineToDenseTumour(ImageList & enhanced, const ImageType * tumour, const ImageType * vessel,
                                   double level, double width);
};

#endif
