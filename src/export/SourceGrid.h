#ifndef quellix_export_SourceGrid_h
#define quellix_export_SourceGrid_h

#include <itkImage.h>

#include <array>
#include <string>

/** \class SourceGrid
 * \brief The voxel grid a data set was imported from, and the way back to it.
 *
 * An imported data set lies on a grid with identity direction whose index axes
 * are a permutation of the source's, some of them reversed: written index axis
 * i runs along source axis p[i], backwards when flip[i] is set, so that
 *   s[p[i]] = flip[i] ? n_src[p[i]] - 1 - w[i] : w[i].
 * Returning an image to the source grid is then an exact reordering of its
 * voxels; the result carries the source's origin, spacing and direction.
 * When the importer resampled the maps, the way back resamples the image onto
 * the source grid in physical space (linear for intensities, nearest neighbour
 * for labels).
 *
 * Read from the data set's "source_grid.json"; every field is checked.
 */
class SourceGrid
{
public:
  using IntensityImageType = itk::Image<unsigned short, 3>;
  using LabelImageType = itk::Image<unsigned char, 3>;

  struct Grid
  {
    std::array<itk::SizeValueType, 3> Size { { 0, 0, 0 } };
    std::array<double, 3>             Spacing { { 1.0, 1.0, 1.0 } };
    std::array<double, 3>             Origin { { 0.0, 0.0, 0.0 } };
    /** Row-major. */
    std::array<double, 9> Direction { { 1, 0, 0, 0, 1, 0, 0, 0, 1 } };
  };

  /** Reads and checks a source_grid.json; raises the toolkit's exception naming
   * the file and the field at fault. */
  static SourceGrid Read(const std::string & fileName);

  /** The way from an image's grid to the same voxels in RAS voxel order: each
   * index axis along the world axis it runs closest to, ordered x, y, z, and
   * reversed where it runs to the right, to the back or down, as standard-space
   * templates store their voxels. Every voxel keeps its physical position;
   * only the order of the array and the affine that describes it change. */
  static SourceGrid RasVoxelOrder(const itk::ImageBase<3> * image);

  const Grid &                GetSource() const { return m_Source; }
  const Grid &                GetWritten() const { return m_Written; }
  const std::array<int, 3> &  GetPermutation() const { return m_Permutation; }
  const std::array<bool, 3> & GetFlip() const { return m_Flip; }
  bool                        GetResampled() const { return m_Resampled; }

  /** Raises the toolkit's exception when an image does not lie on the written grid. */
  void CheckOnWrittenGrid(const itk::ImageBase<3> * image, const std::string & what) const;

  /** The image on the source grid. */
  IntensityImageType::Pointer ToSource(const IntensityImageType * image) const;
  LabelImageType::Pointer     ToSource(const LabelImageType * image) const;

  /** The continuous source index of a continuous written index. */
  std::array<double, 3> SourceIndex(const std::array<double, 3> & writtenIndex) const;
  /** The physical point (source space) of a continuous source index. */
  std::array<double, 3> SourcePoint(const std::array<double, 3> & sourceIndex) const;

  /** Sets the source grid's geometry on an image of its size. */
  void SetSourceGeometry(itk::ImageBase<3> * image) const;

private:
  template<class TImage>
  typename TImage::Pointer Reorder(const TImage * image) const;

  Grid                m_Source;
  Grid                m_Written;
  std::array<int, 3>  m_Permutation { { 0, 1, 2 } };
  std::array<bool, 3> m_Flip { { false, false, false } };
  bool                m_Resampled { false };
};

#endif
