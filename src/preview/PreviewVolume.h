#ifndef quellix_preview_PreviewVolume_h
#define quellix_preview_PreviewVolume_h

#include "itkMatrix.h"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

/** \class PreviewVolume
 * \brief A volume reduced to one value per voxel for display, with the knowledge of
 * what the values mean.
 *
 * Scalar images are shown as they are; images of vectors (displacement fields)
 * as the vector length; a stacked tensor file (a scalar image whose name contains
 * "dti" and whose third axis holds six blocks of slices, Dxx Dxy Dxz Dyy Dyz Dzz) as
 * the mean diffusivity, a third of the trace; an unsigned-char image with at most 16
 * distinct values is a label image and is shown in colours. Any format the
 * toolkit reads is accepted; 2-D images are one slice thick.
 *
 * Read returns every volume in one anatomical order whatever the file's direction
 * matrix: the voxel axes run towards the patient's left, posterior and superior
 * (the toolkit's LPS), as in the simulator's own MetaImage files, so that a NIfTI
 * file (stored RAS, read by the toolkit with direction diag(-1, -1, 1)) and the
 * same image as MetaImage look the same. Axes are only permuted and reversed; an
 * oblique image is drawn along its nearest anatomical axes (IsOblique()).
 *
 * Physical positions (mm) are index times spacing plus origin, the voxel centres;
 * each voxel covers half a spacing on either side of its centre.
 */
class PreviewVolume
{
public:
  enum class Kind
  {
    Scalar,
    Labels,
    VectorMagnitude,
    MeanDiffusivity
  };

  /** Reads a file in the LPS voxel order; raises the toolkit's exception when it
   * cannot be read. */
  static PreviewVolume Read(const std::string & fileName);
  /** Reads a file in its stored voxel order, direction kept (GetDirection). */
  static PreviewVolume ReadAsStored(const std::string & fileName);

  /** The volume with its axes permuted and reversed to the LPS voxel order (the
   * identity direction); the origin is the physical centre of the new first voxel. */
  PreviewVolume Reoriented() const;
  const itk::Matrix<double, 3, 3> & GetDirection() const { return m_Direction; }
  void SetDirection(const itk::Matrix<double, 3, 3> & direction) { m_Direction = direction; }
  /** True when the file's axes were more than 1e-4 off the anatomical ones. */
  bool IsOblique() const { return m_Oblique; }

  PreviewVolume() = default;
  PreviewVolume(const std::array<std::size_t, 3> & size,
                const std::array<double, 3> &      spacing,
                Kind                               kind,
                const std::array<double, 3> &      origin = { { 0.0, 0.0, 0.0 } });

  Kind                               GetKind() const { return m_Kind; }
  const std::array<std::size_t, 3> & GetSize() const { return m_Size; }
  const std::array<double, 3> &      GetSpacing() const { return m_Spacing; }
  const std::array<double, 3> &      GetOrigin() const { return m_Origin; }
  float At(std::size_t x, std::size_t y, std::size_t z) const { return m_Values[x + m_Size[0] * (y + m_Size[1] * z)]; }
  std::vector<float> &       GetValues() { return m_Values; }
  const std::vector<float> & GetValues() const { return m_Values; }

  /** The value below which the given fraction of the finite voxel values lie. */
  float Percentile(double fraction) const;
  /** The same over the finite values above a threshold only (the threshold when there are none). */
  float PercentileAbove(float threshold, double fraction) const;

  /** The physical box the voxels cover, from the lower faces of the first voxels to
   * the upper faces of the last ones. */
  void GetBounds(std::array<double, 3> & lower, std::array<double, 3> & upper) const;

  /** The voxel whose centre is nearest to a physical point; false when the point
   * lies outside the bounds (or is not finite). */
  bool FindNearestVoxel(const std::array<double, 3> & point, std::array<std::size_t, 3> & index) const;

  /** The physical centroid of the voxels with a finite non-zero value; false when
   * there is none. */
  bool ComputeCentroid(std::array<double, 3> & centroid) const;

private:
  static itk::Matrix<double, 3, 3> Identity();

  std::array<std::size_t, 3> m_Size { { 0, 0, 0 } };
  std::array<double, 3>      m_Spacing { { 1.0, 1.0, 1.0 } };
  std::array<double, 3>      m_Origin { { 0.0, 0.0, 0.0 } };
  Kind                       m_Kind { Kind::Scalar };
  std::vector<float>         m_Values;
  itk::Matrix<double, 3, 3>  m_Direction { Identity() };
  bool                       m_Oblique { false };
};

#endif
