#ifndef quellix_figures_CortexFigures_h
#define quellix_figures_CortexFigures_h

#include "itkImage.h"

#include <ostream>

/** \class CortexFigures
 * \brief How completely the cortex covers the white matter of a label image
 * (0 background, 1 white matter, 2 gray matter, 3 CSF, 4 falx).
 *
 * The ventricles are the CSF that cannot be reached from the background or the
 * image border through CSF and falx voxels (6-connected); all other CSF, the falx
 * and the background are outside the brain. A white-matter voxel is exposed when
 * one of its six neighbours lies outside the brain (a neighbour beyond the image
 * border is ignored: the edge of the field of view, where the spinal cord leaves
 * it, is no surface of the brain); the outer surface is the set of white and gray
 * voxels with such a neighbour. In a real adult brain white matter meets the CSF
 * almost only at the ventricles, nearly all of the outer surface is gray, and gray
 * matter outweighs white by a factor of about 1.2 to 1.5.
 */
class CortexFigures
{
public:
  using LabelImage = itk::Image<unsigned char, 3>;

  static CortexFigures Measure(const LabelImage * labels);

  /** One "name value" line per figure. */
  void Print(std::ostream & os) const;

  double exposedWhiteFraction { 0.0 };     ///< exposed white-matter voxels / white-matter voxels
  double grayOuterSurfaceFraction { 0.0 }; ///< gray voxels of the outer surface / outer-surface voxels
  double grayWhiteRatio { 0.0 };           ///< gray-matter voxels / white-matter voxels
  double whiteVolume { 0.0 };              ///< mL
  double grayVolume { 0.0 };               ///< mL
};

#endif
