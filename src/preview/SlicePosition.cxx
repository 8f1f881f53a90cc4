/*
 * Holds the place where the three slices cross and turns it into voxel indices for a given volume.
 * A position is either the default centre or a physical point, obtained from text or from the
 * centroid of a mask. The point is converted only in VoxelIn, so one position can serve volumes
 * with different grids.
 */
#include "preview/SlicePosition.h"

#include "itkMacro.h"

#include <cmath>
#include <locale>
#include <sstream>

namespace
{
std::ostream &
PrintPoint(std::ostream & os, const std::array<double, 3> & point)
{
  return os << "(" << point[0] << ", " << point[1] << ", " << point[2] << ") mm";
}
} // namespace

SlicePosition::SlicePosition(const std::array<double, 3> & point)
  : m_Central(false)
  , m_Point(point)
{
}

SlicePosition
SlicePosition::Parse(const std::string & text)
{
  std::array<double, 3> point;
  std::size_t           start = 0;
  int                   count = 0;
  bool                  valid = true;
  while (valid)
  {
    const std::size_t comma = text.find(',', start);
    // An empty field, as in "1,,3" or after a trailing comma, yields no number and makes the text
    // invalid.
    const std::string field = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // The classic locale reads the decimal point whatever the user's locale says.
    std::istringstream in(field);
    in.imbue(std::locale::classic());
    double value = 0.0;
    in >> value;
    // A fourth field is refused before it could be stored past the array. The fail test comes
    // before the whitespace skip, because skipping at the end of the stream can itself set the
    // fail bit. Spaces around a number are accepted; "1.5mm" is not.
    valid = count < 3 && !in.fail() && (in >> std::ws).eof() && std::isfinite(value);
    if (valid)
    {
      point[count++] = value;
    }
    if (comma == std::string::npos)
    {
      break;
    }
    start = comma + 1;
  }
  if (!valid || count != 3)
  {
    itkGenericExceptionMacro(<< "invalid point \"" << text << "\" (three numbers in mm, X,Y,Z)");
  }
  return SlicePosition(point);
}

SlicePosition
SlicePosition::MaskCentroid(const std::string & maskFileName)
{
  const PreviewVolume   mask = PreviewVolume::Read(maskFileName);
  std::array<double, 3> centroid;
  // The centroid is in millimetres, so the mask need not share the grid of the images to be drawn.
  if (!mask.ComputeCentroid(centroid))
  {
    itkGenericExceptionMacro(<< "Mask " << maskFileName << " has no non-zero voxel to centre the slices on");
  }
  return SlicePosition(centroid);
}

std::array<std::size_t, 3>
SlicePosition::VoxelIn(const PreviewVolume & volume) const
{
  const auto & n = volume.GetSize();
  if (m_Central)
  {
    // An even size takes the upper of the two middle voxels: 4 gives 2, as does 5.
    return { { n[0] / 2, n[1] / 2, n[2] / 2 } };
  }
  std::array<std::size_t, 3> index;
  if (!volume.FindNearestVoxel(m_Point, index))
  {
    std::array<double, 3> lower, upper;
    volume.GetBounds(lower, upper);
    std::ostringstream extent;
    PrintPoint(extent << "point ", m_Point) << " lies outside the image, which spans";
    const char * const axes[3] = { " x ", ", y ", ", z " };
    for (int a = 0; a < 3; ++a)
    {
      extent << axes[a] << lower[a] << " to " << upper[a];
    }
    itkGenericExceptionMacro(<< extent.str() << " mm");
  }
  return index;
}

std::ostream &
operator<<(std::ostream & os, const SlicePosition & position)
{
  if (position.IsCentral())
  {
    return os << "centre of the volume";
  }
  return PrintPoint(os, position.GetPoint());
}
