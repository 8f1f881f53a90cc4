#ifndef quellix_importer_MapTensorSynthesizer_h
#define quellix_importer_MapTensorSynthesizer_h

#include "dataset/PhantomGrid.h"

#include "itkImage.h"

#include <cstdint>

/** \class MapTensorSynthesizer
 * \brief Diffusion tensors of a brain known only by its tissue maps, in the stacked
 * layout of a data set.
 *
 * White matter gets a prolate tensor whose main axis follows the local orientation
 * of the white-matter structure: the direction along which the white-matter map
 * varies least, the eigenvector of the smallest eigenvalue of its structure tensor
 * (the gradient of the map smoothed over GradientScale, its dyads averaged over
 * IntegrationScale). Along a tract or the corpus callosum that is the direction the
 * fibres run. In a sheet of white matter (a gyral blade) every direction within the
 * sheet varies little; there the axis leans towards the deeper white matter (the
 * gradient of the map smoothed over DepthScale), as the fibres of a gyrus run from
 * its core into its crown. Where the map does not vary at all, the axis is
 * antero-posterior, as association fibres mostly run. The fractional anisotropy
 * (0.54-0.74) and a few percent of diffusivity vary smoothly, drawn from the seed;
 * gray matter and CSF are isotropic, and voxels mix their classes by probability
 * (TissueTensorMixture). Outside the intracranial volume (label 0) a tiny isotropic
 * tensor.
 */
class MapTensorSynthesizer
{
public:
  using ByteImage = itk::Image<unsigned char, 3>;
  using FloatImage = itk::Image<float, 3>;

  static constexpr double GradientScale = 2.0;    // mm
  static constexpr double IntegrationScale = 3.0; // mm
  static constexpr double DepthScale = 6.0;       // mm

  /** An allocated stacked tensor image (nx x ny x 6nz) for the grid. */
  static FloatImage::Pointer CreateStackedImage(const PhantomGrid & grid);

  /** The stacked tensors from the probabilities (0..255) and labels on the grid. */
  static FloatImage::Pointer Synthesize(const PhantomGrid & grid,
                                        const ByteImage *   white,
                                        const ByteImage *   gray,
                                        const ByteImage *   csf,
                                        const ByteImage *   labels,
                                        uint32_t            seed);
};

#endif
