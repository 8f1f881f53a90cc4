// The narrowing of a tetrahedron's voxel box to the simplex of the voxels that can pass the
// barycentric test of the rasterisers, with the small exact inverse it needs.

#include "mesh/SimplexVoxelBox.h"

#include <algorithm>
#include <cmath>

namespace
{

constexpr double SimplexBarycentricTolerance = -0.01;

/** The inverse of a 4x4 matrix by Gauss-Jordan elimination with partial
 * pivoting; false when a pivot vanishes. */
bool
InvertMatrix4(const double (&m)[4][4], double (&inverse)[4][4])
{
  double a[4][8];
  for (unsigned r = 0; r < 4; ++r)
  {
    for (unsigned c = 0; c < 4; ++c)
    {
      a[r][c] = m[r][c];
      a[r][c + 4] = r == c ? 1.0 : 0.0;
    }
  }
  for (unsigned c = 0; c < 4; ++c)
  {
    unsigned pivot = c;
    for (unsigned r = c + 1; r < 4; ++r)
    {
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c]))
      {
        pivot = r;
      }
    }
    if (!(a[pivot][c] != 0.0))
    {
      return false;
    }
    if (pivot != c)
    {
      for (unsigned k = 0; k < 8; ++k)
      {
        std::swap(a[pivot][k], a[c][k]);
      }
    }
    const double scale = 1.0 / a[c][c];
    for (unsigned k = 0; k < 8; ++k)
    {
      a[c][k] *= scale;
    }
    for (unsigned r = 0; r < 4; ++r)
    {
      if (r != c && a[r][c] != 0.0)
      {
        const double factor = a[r][c];
        for (unsigned k = 0; k < 8; ++k)
        {
          a[r][k] -= factor * a[c][k];
        }
      }
    }
  }
  for (unsigned r = 0; r < 4; ++r)
  {
    for (unsigned c = 0; c < 4; ++c)
    {
      inverse[r][c] = a[r][c + 4];
    }
  }
  return true;
}

} // namespace

void
NarrowVoxelBoxToSimplex(const float * b, const double * origin, const double * spacing, const long * start, long * box)
{
  double matrix[4][4];
  double matrixNorm = 0.0;
  double rowNorm = 0.0;
  for (unsigned r = 0; r < 4; ++r)
  {
    double sum = 0.0;
    for (unsigned c = 0; c < 4; ++c)
    {
      matrix[r][c] = b[4 * r + c];
      sum += std::fabs(matrix[r][c]);
      matrixNorm = std::max(matrixNorm, std::fabs(matrix[r][c]));
    }
    rowNorm = std::max(rowNorm, sum);
  }
  double inverse[4][4];
  if (!InvertMatrix4(matrix, inverse))
  {
    return;
  }
  double inverseNorm = 0.0;
  for (unsigned r = 0; r < 4; ++r)
  {
    for (unsigned c = 0; c < 4; ++c)
    {
      if (!std::isfinite(inverse[r][c]))
      {
        return;
      }
      inverseNorm = std::max(inverseNorm, std::fabs(inverse[r][c]));
    }
  }
  if (!(matrixNorm * inverseNorm < 1e8))
  {
    return;
  }
  const double w[4] = { inverse[3][0], inverse[3][1], inverse[3][2], inverse[3][3] };
  if (!(w[0] > 0.0 && w[1] > 0.0 && w[2] > 0.0 && w[3] > 0.0))
  {
    return;
  }

  // Largest coordinate magnitude over the box bounds the terms of the test.
  double largest = 1.0;
  for (unsigned a = 0; a < 3; ++a)
  {
    largest = std::max(largest, std::fabs((box[a] + start[a]) * spacing[a] + origin[a]));
    largest = std::max(largest, std::fabs((box[3 + a] + start[a]) * spacing[a] + origin[a]));
  }
  const double e = -SimplexBarycentricTolerance + 1e-5 * rowNorm * 1.01 * (largest + spacing[0] + spacing[1] + spacing[2]);

  double lower[3] = { HUGE_VAL, HUGE_VAL, HUGE_VAL };
  double upper[3] = { -HUGE_VAL, -HUGE_VAL, -HUGE_VAL };
  for (unsigned v = 0; v < 4; ++v)
  {
    double lambda[4] = { -e, -e, -e, -e };
    double others = 0.0;
    for (unsigned k = 0; k < 4; ++k)
    {
      others += k == v ? 0.0 : w[k];
    }
    lambda[v] = (1.0 + e * others) / w[v];
    for (unsigned a = 0; a < 3; ++a)
    {
      const double q =
        inverse[a][0] * lambda[0] + inverse[a][1] * lambda[1] + inverse[a][2] * lambda[2] + inverse[a][3] * lambda[3];
      if (!std::isfinite(q))
      {
        return;
      }
      lower[a] = std::min(lower[a], q);
      upper[a] = std::max(upper[a], q);
    }
  }
  // A voxel passes at its single-precision position, within 1e-7 relative of
  // its exact one; the tolerance in index units covers that many times over.
  const double tolerance = 1e-3 + 1e-6 * largest / std::min(spacing[0], std::min(spacing[1], spacing[2]));
  for (unsigned a = 0; a < 3; ++a)
  {
    const double first = std::ceil((lower[a] - origin[a]) / spacing[a] - tolerance) - start[a];
    const double last = std::floor((upper[a] - origin[a]) / spacing[a] + tolerance) - start[a];
    if (first > static_cast<double>(box[a]))
    {
      box[a] = first > static_cast<double>(box[3 + a]) ? box[3 + a] + 1 : static_cast<long>(first);
    }
    if (last < static_cast<double>(box[3 + a]))
    {
      box[3 + a] = last < static_cast<double>(box[a]) ? box[a] - 1 : static_cast<long>(last);
    }
  }
}
