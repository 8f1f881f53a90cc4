/*
 * Turns a physical position into a tensor by blending the voxels around it. Evaluate first
 * converts the position to a continuous voxel index on each axis, then gathers the neighbours that
 * exist, up to eight, with their weights, and finally averages their components. The image pointer
 * and the outside value are only read here, so a call leaves no state behind.
 */
#include "dti/DTImageInterpolator.h"

#include "common/Exception.h"

#include <cmath>

DiffusionTensor
DTImageInterpolator::Evaluate(const double position[3]) const
{
  if (m_Image == nullptr)
  {
    zelExceptionMacro(<< "No input image defined");
  }

  const TensorImageType::RegionType  region = m_Image->GetLargestPossibleRegion();
  const TensorImageType::PointType   origin = m_Image->GetOrigin();
  const TensorImageType::SpacingType spacing = m_Image->GetSpacing();

  long   lower[3];
  double weight[3][2];
  bool   hasUpper[3];
  for (unsigned int a = 0; a < 3; ++a)
  {
    // Counted in voxels from the region's first index; the image direction plays no part. With
    // origin 10, spacing 2 and start index 0, position 15 gives c = 2.5, hence lower voxel 2 and
    // weights 0.5 and 0.5.
    const double c = (position[a] - origin[a]) / spacing[a] - static_cast<double>(region.GetIndex(a));
    const double size = static_cast<double>(region.GetSize(a));
    // Written as a negated inside test so that a NaN position falls outside too.
    if (!(c >= 0.0 && c < size))
    {
      return m_OutsideValue;
    }
    const double i = std::floor(c);
    const double f = c - i;
    lower[a] = static_cast<long>(i);
    weight[a][0] = 1.0 - f;
    weight[a][1] = f;
    // On the last voxel there is no upper neighbour to read. With size 4 and c = 3.6, only voxel 3
    // is kept on this axis, and dividing by the total below turns its weight of 0.4 back into 1.
    hasUpper[a] = lower[a] + 1 < static_cast<long>(region.GetSize(a));
  }

  // Index 0 of the largest region is the first buffered voxel for the fully buffered images of this system.
  const DiffusionTensor * buffer = m_Image->GetBufferPointer();
  const long              nx = static_cast<long>(region.GetSize(0));
  const long              nxy = nx * static_cast<long>(region.GetSize(1));

  const DiffusionTensor * neighbours[8];
  double                  w[8];
  unsigned int            kept = 0;
  double                  total = 0.0;
  for (unsigned int dz = 0; dz < 2; ++dz)
  {
    if (dz && !hasUpper[2])
    {
      continue;
    }
    for (unsigned int dy = 0; dy < 2; ++dy)
    {
      if (dy && !hasUpper[1])
      {
        continue;
      }
      for (unsigned int dx = 0; dx < 2; ++dx)
      {
        if (dx && !hasUpper[0])
        {
          continue;
        }
        // The buffer runs along x fastest, then y, then z, so a step in y skips nx tensors and a
        // step in z skips nxy.
        neighbours[kept] = buffer + (lower[2] + dz) * nxy + (lower[1] + dy) * nx + (lower[0] + dx);
        w[kept] = weight[0][dx] * weight[1][dy] * weight[2][dz];
        total += w[kept];
        ++kept;
      }
    }
  }
  if (kept == 0 || total == 0.0)
  {
    return m_OutsideValue;
  }

  // Only the upper triangle is summed: the matrices are symmetric and SetMatrix reads no more.
  float sum[DiffusionTensor::NumberOfComponents] = { 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f };
  for (unsigned int k = 0; k < kept; ++k)
  {
    const float wk = static_cast<float>(w[k] / total);
    for (unsigned int c = 0; c < DiffusionTensor::NumberOfComponents; ++c)
    {
      sum[c] += wk * neighbours[k]->GetComponent(c);
    }
  }
  DiffusionTensor result;
  for (unsigned int c = 0; c < DiffusionTensor::NumberOfComponents; ++c)
  {
    result.SetComponent(c, sum[c]);
  }
  return result;
}
