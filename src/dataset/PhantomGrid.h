#ifndef quellix_dataset_PhantomGrid_h
#define quellix_dataset_PhantomGrid_h

#include "dataset/Vec3.h"

#include "itkImage.h"

#include <algorithm>
#include <string>
#include <vector>

/** \class PhantomGrid
 * \brief The voxel grid every image of a data set shares: size, spacing and origin,
 * with the identity direction. The phantom's grids are isotropic, with an origin
 * that puts the head near the centre, at (0, 0, 0) mm; an imported data set takes
 * the grid of its maps (FromImage), whose spacing may differ between the axes.
 *
 * The centre voxel (size/2 on every axis) sits at the physical origin, except for a
 * small lateral offset: the presets place it 2 mm to the subject's right, as a head
 * is never quite centred in a scanner, so that the central sagittal slice shows the
 * medial surface of a hemisphere rather than the midline fissure. Presets:
 * "standard" (160 x 192 x 160 at 1 mm) and "small" (80 x 96 x 80 at 2 mm), the
 * same field of view.
 */
class PhantomGrid
{
public:
  using SizeType = itk::Size<3>;

  PhantomGrid() = default;
  /** Lateral offset in millimetres of the central sagittal slice from the midline. */
  static constexpr double PresetLateralOffset = 2.0;

  PhantomGrid(const SizeType & size, double spacing, double lateralOffset = 0.0);

  /** The grid of an image (its direction is not looked at). */
  static PhantomGrid FromImage(const itk::ImageBase<3> * image);

  /** The grid of a named preset; false when the name is none of GetPresetNames(). */
  static bool                     FromPreset(const std::string & name, PhantomGrid & grid);
  static std::vector<std::string> GetPresetNames();

  const SizeType & GetSize() const { return m_Size; }
  /** The smallest spacing of the three axes (the spacing of an isotropic grid). */
  double      GetSpacing() const { return std::min(m_Spacing[0], std::min(m_Spacing[1], m_Spacing[2])); }
  double      GetSpacing(unsigned axis) const { return m_Spacing[axis]; }
  double      GetOrigin(unsigned axis) const { return m_Origin[axis]; }
  std::size_t GetNumberOfVoxels() const { return m_Size[0] * m_Size[1] * m_Size[2]; }

  /** Physical position of a voxel centre, in millimetres. */
  Vec3 GetPoint(std::size_t ix, std::size_t iy, std::size_t iz) const
  {
    return { m_Origin[0] + static_cast<double>(ix) * m_Spacing[0],
             m_Origin[1] + static_cast<double>(iy) * m_Spacing[1],
             m_Origin[2] + static_cast<double>(iz) * m_Spacing[2] };
  }

  /** Offset of a voxel in an image buffer of this grid (x fastest). */
  std::size_t GetOffset(std::size_t ix, std::size_t iy, std::size_t iz) const
  {
    return ix + m_Size[0] * (iy + m_Size[1] * iz);
  }

  /** A newly allocated image on this grid, every voxel set to the fill value. */
  template<typename TPixel>
  typename itk::Image<TPixel, 3>::Pointer CreateImage(const TPixel & fill) const
  {
    using ImageType = itk::Image<TPixel, 3>;
    auto                          image = ImageType::New();
    typename ImageType::IndexType start;
    start.Fill(0);
    image->SetRegions(typename ImageType::RegionType(start, m_Size));
    typename ImageType::SpacingType spacing;
    for (unsigned a = 0; a < 3; ++a)
    {
      spacing[a] = m_Spacing[a];
    }
    image->SetSpacing(spacing);
    typename ImageType::PointType origin;
    for (unsigned a = 0; a < 3; ++a)
    {
      origin[a] = m_Origin[a];
    }
    image->SetOrigin(origin);
    image->Allocate();
    image->FillBuffer(fill);
    return image;
  }

private:
  SizeType m_Size { { 0, 0, 0 } };
  double   m_Spacing[3] { 1.0, 1.0, 1.0 };
  double   m_Origin[3] { 0.0, 0.0, 0.0 };
};

#endif
