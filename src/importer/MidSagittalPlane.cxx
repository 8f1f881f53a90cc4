#include "importer/MidSagittalPlane.h"

#include "itkMultiThreaderBase.h"

#include <cmath>
#include <vector>

namespace
{
bool
IsBrain(unsigned char label)
{
  return label == 1 || label == 2;
}
} // namespace

double
MidSagittalPlane::Find(const ByteImage * labels, bool & snapped)
{
  snapped = false;
  const auto            size = labels->GetLargestPossibleRegion().GetSize();
  const double          ox = labels->GetOrigin()[0];
  const double          sx = labels->GetSpacing()[0];
  const unsigned char * label = labels->GetBufferPointer();
  const std::size_t     nx = size[0], rows = size[1] * size[2];

  // The brain's centroid along x, and for every row the range of its brain voxels.
  double      sum = 0.0;
  std::size_t count = 0;
  for (std::size_t r = 0; r < rows; ++r)
  {
    for (std::size_t x = 0; x < nx; ++x)
    {
      if (IsBrain(label[r * nx + x]))
      {
        sum += static_cast<double>(x);
        ++count;
      }
    }
  }
  if (count == 0)
  {
    return 0.0;
  }
  const double centre = ox + sx * sum / static_cast<double>(count);

  // Overlap with the mirror image for every candidate plane; each candidate is an
  // integer count of its own, so the choice does not depend on the thread count.
  const double        step = 0.5 * sx;
  const long          steps = static_cast<long>(std::floor(SearchRange / step));
  std::vector<double> planes;
  for (long k = -steps; k <= steps; ++k)
  {
    planes.push_back(centre + k * step);
  }
  planes.push_back(0.0);
  std::vector<std::size_t> overlap(planes.size(), 0);
  auto                     threader = itk::MultiThreaderBase::New();
  threader->ParallelizeArray(
    0,
    planes.size(),
    [&](itk::SizeValueType c)
    {
      // x' = 2m - x in mm, so index i' = (2 (m - ox)) / sx - i.
      const double shift = 2.0 * (planes[c] - ox) / sx;
      std::size_t  n = 0;
      for (std::size_t r = 0; r < rows; ++r)
      {
        const unsigned char * row = label + r * nx;
        for (std::size_t x = 0; x < nx; ++x)
        {
          if (!IsBrain(row[x]))
          {
            continue;
          }
          const long mirror = std::lround(shift - static_cast<double>(x));
          if (mirror >= 0 && mirror < static_cast<long>(nx) && IsBrain(row[mirror]))
          {
            ++n;
          }
        }
      }
      overlap[c] = n;
    },
    nullptr);
  std::size_t best = 0;
  for (std::size_t c = 1; c + 1 < planes.size(); ++c)
  {
    if (overlap[c] > overlap[best])
    {
      best = c;
    }
  }
  const double zeroOverlap = static_cast<double>(overlap.back());
  if (std::fabs(centre) <= SearchRange && zeroOverlap >= (1.0 - SnapTolerance) * static_cast<double>(overlap[best]))
  {
    snapped = true;
    return 0.0;
  }
  return planes[best];
}

std::size_t
MidSagittalPlane::MarkFalx(ByteImage * labels, double midline)
{
  const auto        size = labels->GetLargestPossibleRegion().GetSize();
  const double      ox = labels->GetOrigin()[0];
  const double      sx = labels->GetSpacing()[0];
  const std::size_t nx = size[0], ny = size[1], nz = size[2];
  const long        column = std::lround((midline - ox) / sx);
  if (column < 0 || column >= static_cast<long>(nx))
  {
    return 0;
  }
  const long      reach = static_cast<long>(std::floor(HemisphereReach / sx));
  unsigned char * label = labels->GetBufferPointer();
  const auto      at = [&](long x, std::size_t y, std::size_t z) -> unsigned char &
  { return label[static_cast<std::size_t>(x) + nx * (y + ny * z)]; };

  std::vector<char> falx(ny * nz, 0);
  for (std::size_t y = 0; y < ny; ++y)
  {
    // Walking down from the top of the image: the sheet runs while no brain has been
    // met on the plane below the skull.
    bool open = true;
    for (std::size_t zi = nz; zi-- > 0;)
    {
      const unsigned char here = at(column, y, zi);
      if (here == 0)
      {
        open = true; // above the skull, or outside the head
        continue;
      }
      if (IsBrain(here))
      {
        open = false;
        continue;
      }
      if (!open || here != 3)
      {
        continue;
      }
      bool left = false, right = false;
      for (long d = 1; d <= reach && !(left && right); ++d)
      {
        left = left || (column + d < static_cast<long>(nx) && IsBrain(at(column + d, y, zi)));
        right = right || (column - d >= 0 && IsBrain(at(column - d, y, zi)));
      }
      falx[y + ny * zi] = left && right;
    }
  }
  std::size_t marked = 0;
  for (std::size_t z = 0; z < nz; ++z)
  {
    for (std::size_t y = 0; y < ny; ++y)
    {
      if (falx[y + ny * z])
      {
        at(column, y, z) = 4;
        ++marked;
      }
    }
  }
  return marked;
}
