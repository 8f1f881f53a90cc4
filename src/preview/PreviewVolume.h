#ifndef quellix_preview_PreviewVolume_h
#define quellix_preview_PreviewVolume_h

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

  /** Reads a file; raises the toolkit's exception when it cannot be read. */
  static PreviewVolume Read(const std::string & fileName);

  PreviewVolume() = default;
  PreviewVolume(const std::array<std::size_t, 3> & size, const std::array<double, 3> & spacing, Kind kind);

  Kind                               GetKind() const { return m_Kind; }
  const std::array<std::size_t, 3> & GetSize() const { return m_Size; }
  const std::array<double, 3> &      GetSpacing() const { return m_Spacing; }
  float At(std::size_t x, std::size_t y, std::size_t z) const { return m_Values[x + m_Size[0] * (y + m_Size[1] * z)]; }
  std::vector<float> &       GetValues() { return m_Values; }
  const std::vector<float> & GetValues() const { return m_Values; }

  /** The value below which the given fraction of the finite voxel values lie. */
  float Percentile(double fraction) const;

private:
  std::array<std::size_t, 3> m_Size { { 0, 0, 0 } };
  std::array<double, 3>      m_Spacing { { 1.0, 1.0, 1.0 } };
  Kind                       m_Kind { Kind::Scalar };
  std::vector<float>         m_Values;
};

#endif
