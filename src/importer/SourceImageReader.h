#ifndef quellix_importer_SourceImageReader_h
#define quellix_importer_SourceImageReader_h

#include "itkImage.h"

#include <array>
#include <string>

/** \class SourceImageReader
 * \brief Reads the user's images for an import: tissue probability maps, MR images
 * and tensor fits, in any format the toolkit reads (NIfTI, MetaImage, NRRD, ...),
 * and checks them before anything is computed from them.
 *
 * A probability map is a 3-D scalar image, either floating point in 0..1 or integer
 * in 0..255 (then divided by 255); values below 0 or above the top of the scale by
 * more than rounding (1e-3 of it), and NaN, are errors naming the file, the voxel and
 * the value. A tensor fit holds six components per voxel, as a 4-D image whose
 * fourth axis has six entries or as a 3-D image of six-component vectors.
 * Every error is the toolkit's exception with one line naming the file.
 */
class SourceImageReader
{
public:
  using FloatImage = itk::Image<float, 3>;
  using TensorComponents = std::array<FloatImage::Pointer, 6>;

  /** A probability map scaled to 0..1; scaling receives "float 0..1" or
   * "integer 0..255". */
  static FloatImage::Pointer ReadProbability(const std::string & fileName, std::string & scaling);

  /** An intensity image (T1, T2); NaN is an error, negative values become 0. */
  static FloatImage::Pointer ReadIntensity(const std::string & fileName);

  /** The six components of a tensor fit in the file's order, each as a 3-D image
   * with the fit's spatial grid. */
  static TensorComponents ReadTensorComponents(const std::string & fileName);

  /** Whether the toolkit reads the file as NIfTI. */
  static bool IsNifti(const std::string & fileName);
};

#endif
