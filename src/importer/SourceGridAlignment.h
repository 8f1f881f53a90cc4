#ifndef quellix_importer_SourceGridAlignment_h
#define quellix_importer_SourceGridAlignment_h

#include "dataset/PhantomGrid.h"

#include "itkImage.h"

#include <string>

/** \class SourceGridAlignment
 * \brief The relation between the grid of the user's images (any direction) and the
 * axis-aligned grid of the data set (identity direction), and the transfer of
 * images and tensors from one to the other.
 *
 * Written index axis i runs along physical axis i; it follows the source index axis
 * p[i] whose direction is closest to physical axis i, in the same sense or, when
 * flipped, in the opposite one. Without resampling, images are only permuted and
 * flipped: written voxel w takes source voxel s with s[p[i]] = n[p[i]] - 1 - w[i] if
 * flip[i], else w[i], so every voxel keeps its position and value. That needs a
 * direction that is a signed permutation (to 1e-4); an oblique direction is
 * aligned only by resampling. With resampling, the written grid is the
 * axis-aligned box around the source voxel centres at an isotropic spacing, and
 * images are interpolated linearly at the physical position of every written voxel.
 *
 * Tensors of the source are taken along the source index axes (the frame a
 * voxel-wise tensor fit writes); in the written grid they are R T R^T, with R the
 * direction matrix of the source (a signed permutation without resampling).
 */
class SourceGridAlignment
{
public:
  using FloatImage = itk::Image<float, 3>;

  /** The alignment of a source grid; resampleSpacing 0 means no resampling. Raises
   * the toolkit's exception for an oblique direction without resampling (naming the
   * file) or a spacing that is not positive. */
  SourceGridAlignment(const itk::ImageBase<3> * source, double resampleSpacing, const std::string & fileName);

  const PhantomGrid & GetWrittenGrid() const { return m_Written; }
  bool                IsResampled() const { return m_Resampled; }
  unsigned            GetPermutation(unsigned axis) const { return m_Permutation[axis]; }
  bool                GetFlip(unsigned axis) const { return m_Flip[axis]; }

  /** The image on the written grid (direction identity). */
  FloatImage::Pointer Transfer(const FloatImage * source) const;

  /** Rotates the six components xx, xy, xz, yy, yz, zz of a source tensor into the
   * written axes. */
  void RotateTensor(double tensor[6]) const;

  /** Writes source_grid.json: the source and written grids, the permutation, the
   * flips and whether the maps were resampled. */
  void WriteDescription(const std::string & fileName) const;

private:
  itk::Size<3>              m_SourceSize;
  itk::Vector<double, 3>    m_SourceSpacing;
  itk::Point<double, 3>     m_SourceOrigin;
  itk::Matrix<double, 3, 3> m_SourceDirection;
  itk::Matrix<double, 3, 3> m_Rotation;
  unsigned                  m_Permutation[3] { 0, 1, 2 };
  bool                      m_Flip[3] { false, false, false };
  bool                      m_Resampled { false };
  PhantomGrid               m_Written;
};

#endif
