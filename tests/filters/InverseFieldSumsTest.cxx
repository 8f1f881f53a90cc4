#include "filters/InverseFieldSums.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#ifdef QUELLIX_INVERSE_WIDE

namespace
{

using namespace inverse_field_detail;

/** A small field of mixed signs and magnitudes whose y component is zero but
 * for a spike of 1e6 at voxel (1, 1, 1): a cell at the origin then sums that
 * spike alone in y, with the tiny weight of its last corner. */
FieldType::Pointer
MixedField(const double spacing[3], const double origin[3], bool flipX)
{
  auto                  field = FieldType::New();
  FieldType::RegionType region;
  region.SetSize({ { 5, 4, 3 } });
  field->SetRegions(region);
  field->SetSpacing(spacing);
  field->SetOrigin(origin);
  FieldType::DirectionType direction;
  direction.SetIdentity();
  direction(0, 0) = flipX ? -1.0 : 1.0;
  field->SetDirection(direction);
  field->Allocate();
  long n = 0;
  for (long z = 0; z < 3; ++z)
  {
    for (long y = 0; y < 4; ++y)
    {
      for (long x = 0; x < 5; ++x, ++n)
      {
        FieldType::PixelType v;
        v[0] = static_cast<float>(std::sin(1.7 * n) * std::pow(10.0, n % 7 - 3));
        v[1] = x == 1 && y == 1 && z == 1 ? 1e6f : 0.0f;
        v[2] = static_cast<float>(-std::cos(0.9 * n) * (1 + n % 3));
        field->SetPixel({ { x, y, z } }, v);
      }
    }
  }
  return field;
}

/** Index values along an axis of n voxels: the borders and half a voxel
 * beyond, grid nodes, hairs beside them (down to an index just below 0, whose
 * floor comes out 0 and its upper weight negative), and plain fractions. */
std::vector<double>
IndexValues(long n)
{
  const double last = static_cast<double>(n - 1);
  return { -0.5,     -0.4999, -1e-20,   -0.0,        0.0,   1e-300,     1e-7,          2e-7,
           0.3,      0.5,     1 - 1e-7, 1.0,         1.75,  last - 0.5, last - 1e-7,   last,
           last + 1e-9, last + 0.4999, last + 0.5 };
}

} // namespace

// Every point of the table inside the field, on an upright grid and on a
// flipped anisotropic one: where VectorSumHolds, the vector sum of its cell is
// the scalar sum bit for bit. Near the origin node the first seven weights of
// some cells total exactly 1, where the scalar sum stops before the spike of
// the last corner: there the two sums differ, and the test must refuse them.
TEST(InverseFieldSums, VectorSumEqualsTheScalarSumWhereItHolds)
{
  if (!HasWideVectors())
  {
    GTEST_SKIP() << "no four-double vectors on this processor";
  }
  struct Grid
  {
    double Spacing[3];
    double Origin[3];
    bool   FlipX;
  };
  for (const Grid & g : { Grid{ { 1, 1, 1 }, { 0, 0, 0 }, false }, Grid{ { 0.7, 1.3, 2.0 }, { 3.1, -2.0, 0.5 }, true } })
  {
    const FieldType::Pointer field = MixedField(g.Spacing, g.Origin, g.FlipX);
    const FieldGrid          grid = MakeFieldGrid(field);
    ASSERT_TRUE(grid.Diagonal);
    ASSERT_TRUE(AllFinite(grid));
    bool refused = false;
    std::vector<double> values[3];
    for (unsigned d = 0; d < 3; ++d)
    {
      values[d] = IndexValues(grid.Size[d]);
    }
    for (double i : values[0])
      for (double j : values[1])
        for (double k : values[2])
        {
          const double index[3] = { i, j, k };
          AxisPoint    axis[3];
          for (unsigned d = 0; d < 3; ++d)
          {
            // The coordinate whose index is (about) the value.
            const double coordinate = grid.Origin[d] + grid.IndexToPoint[d][d] * index[d];
            SampleCoordinate(grid, d, coordinate, axis[d]);
          }
          if (!(axis[0].Inside && axis[1].Inside && axis[2].Inside) || (axis[0].Last && axis[1].Last && axis[2].Last))
          {
            continue;
          }
          const AxisSample sample[3] = { axis[0].Sample, axis[1].Sample, axis[2].Sample };
          double           scalar[3];
          InterpolateSamples<false>(grid, sample, scalar);
          double vector[4];
          double firstSeven;
          SumCell(grid, axis[0], axis[1], axis[2], vector, firstSeven);
          const bool same = std::memcmp(vector, scalar, sizeof scalar) == 0;
          if (VectorSumHolds(axis[0], axis[1], axis[2], firstSeven))
          {
            EXPECT_TRUE(same) << "index " << i << " " << j << " " << k;
          }
          refused |= !same;
        }
    EXPECT_TRUE(refused || g.FlipX) << "no cell where the scalar sum stops early";
  }
}

#endif
