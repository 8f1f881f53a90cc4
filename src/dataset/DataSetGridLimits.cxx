// The bounds on data-set grids and their messages.
#include "dataset/DataSetGridLimits.h"

#include "itkMacro.h"

#include <cmath>
#include <sstream>

std::string
DataSetGridLimits::GridText(const std::array<std::size_t, 3> & size, const std::array<double, 3> & spacing)
{
  std::ostringstream text;
  text << size[0] << " x " << size[1] << " x " << size[2] << " voxels of (" << spacing[0] << ", " << spacing[1] << ", "
       << spacing[2] << ") mm";
  return text.str();
}

// Spacings are tested before the voxel count, and the first fault found is the one reported.
void
DataSetGridLimits::Check(const std::string &                what,
                         const std::array<std::size_t, 3> & size,
                         const std::array<double, 3> &      spacing)
{
  static const char * const axes[3] = { "x", "y", "z" };
  for (unsigned a = 0; a < 3; ++a)
  {
    // The range test is negated so that NaN, for which both comparisons are false, is refused too;
    // the two bounds themselves pass.
    if (!(spacing[a] >= MinSpacing && spacing[a] <= MaxSpacing))
    {
      itkGenericExceptionMacro(<< what << ": the voxel size " << spacing[a] << " mm along " << axes[a] << " is outside "
                               << MinSpacing << " to " << MaxSpacing << " mm (grid " << GridText(size, spacing) << ")");
    }
  }
  // In floating point: the product of three sizes may not fit an integer.
  const double voxels = static_cast<double>(size[0]) * static_cast<double>(size[1]) * static_cast<double>(size[2]);
  // Counts up to the limit are exact in a double, so 406^3 = 66923416 passes and 407^3 = 67419143
  // is refused. In 64-bit integers a grid of 2^32 x 2^32 x 1 would wrap to 0 and pass.
  if (voxels > static_cast<double>(MaxVoxels))
  {
    itkGenericExceptionMacro(<< what << ": the grid of " << GridText(size, spacing) << " holds " << voxels
                             << " voxels, more than the " << MaxVoxels << " a data set may hold");
  }
}
