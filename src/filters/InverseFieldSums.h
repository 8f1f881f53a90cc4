#ifndef quellix_filters_InverseFieldSums_h
#define quellix_filters_InverseFieldSums_h

/* The displacement field's grid and the linear interpolation sums of the
 * inverse-field search: the scalar sum over a point's eight neighbours as the
 * toolkit's interpolator forms it, and, where the processor has four-double
 * vectors, the same sum formed in one vector per point, with the test of when
 * the two agree bit for bit. Shared by InverseDisplacementFieldImageFilter and
 * its tests. */

#include <itkImage.h>
#include <itkMath.h>
#include <itkVector.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#  include <immintrin.h>
#  define QUELLIX_INVERSE_WIDE 1
#endif

namespace inverse_field_detail
{

using FieldType = itk::Image<itk::Vector<float, 3>, 3>;

/** The field's grid and its index/physical mappings as the toolkit holds them. */
struct FieldGrid
{
  long          Size[3];
  long          Start[3];
  long          End[3];
  double        StartContinuous[3];
  double        EndContinuous[3];
  double        Origin[3];
  double        IndexToPoint[3][3];
  double        PointToIndex[3][3];
  std::size_t   SliceVoxels;
  /** Floats from one voxel to the next along each axis. */
  std::size_t   Stride[3];
  /** Whether both index/point matrices are diagonal (an axis-aligned grid). */
  bool          Diagonal;
  /** Whether the aligned search may take its trials six at a time in vectors
   * (the processor has them and every field value is finite). */
  bool          Wide;
  /** Floats in the field (3 per voxel). */
  std::size_t   Floats;
  const float * Field; // 3 components per voxel
};

inline FieldGrid
MakeFieldGrid(const FieldType * field)
{
  FieldGrid    grid;
  const auto & region = field->GetBufferedRegion();
  // The image's own index-to-point matrix and its inverse, formed as the
  // image forms them (they are not public).
  FieldType::DirectionType scale;
  scale.Fill(0.0);
  for (unsigned d = 0; d < 3; ++d)
  {
    scale[d][d] = field->GetSpacing()[d];
  }
  const FieldType::DirectionType indexToPoint = field->GetDirection() * scale;
  FieldType::DirectionType       pointToIndex;
  pointToIndex = indexToPoint.GetInverse();
  for (unsigned d = 0; d < 3; ++d)
  {
    grid.Size[d] = static_cast<long>(region.GetSize(d));
    grid.Start[d] = region.GetIndex(d);
    grid.End[d] = grid.Start[d] + grid.Size[d] - 1;
    grid.StartContinuous[d] = static_cast<double>(grid.Start[d] - 0.5);
    grid.EndContinuous[d] = static_cast<double>(grid.End[d] + 0.5);
    grid.Origin[d] = field->GetOrigin()[d];
    for (unsigned e = 0; e < 3; ++e)
    {
      grid.IndexToPoint[d][e] = indexToPoint(d, e);
      grid.PointToIndex[d][e] = pointToIndex(d, e);
    }
  }
  grid.SliceVoxels = static_cast<std::size_t>(grid.Size[0] * grid.Size[1]);
  grid.Stride[0] = 3;
  grid.Stride[1] = 3 * static_cast<std::size_t>(grid.Size[0]);
  grid.Stride[2] = 3 * grid.SliceVoxels;
  grid.Diagonal = true;
  for (unsigned d = 0; d < 3; ++d)
  {
    for (unsigned e = 0; e < 3; ++e)
    {
      if (d != e && (grid.IndexToPoint[d][e] != 0.0 || grid.PointToIndex[d][e] != 0.0))
      {
        grid.Diagonal = false;
      }
    }
  }
  grid.Field = field->GetBufferPointer()->GetDataPointer();
  grid.Floats = 3 * static_cast<std::size_t>(region.GetNumberOfPixels());
  grid.Wide = false;
  return grid;
}

inline void
IndexToPhysicalPoint(const FieldGrid & grid, const long index[3], double point[3])
{
  for (unsigned i = 0; i < 3; ++i)
  {
    point[i] = grid.Origin[i];
    for (unsigned j = 0; j < 3; ++j)
    {
      point[i] += grid.IndexToPoint[i][j] * index[j];
    }
  }
}

/** The continuous index of a point; false when it lies outside the buffer
 * (half a voxel beyond the outer voxel centres and more, or not a number). */
inline bool
ToContinuousIndex(const FieldGrid & grid, const double point[3], double index[3])
{
  double v[3];
  for (unsigned k = 0; k < 3; ++k)
  {
    v[k] = point[k] - grid.Origin[k];
  }
  if (grid.Diagonal)
  {
    // The zero terms of the full product change no finite sum (0 + a, then
    // plus +-0, is 0 + a); a coordinate that is not finite fails the bounds
    // test below on either path.
    for (unsigned r = 0; r < 3; ++r)
    {
      index[r] = 0.0 + grid.PointToIndex[r][r] * v[r];
    }
  }
  else
  {
    for (unsigned r = 0; r < 3; ++r)
    {
      double sum = 0.0;
      for (unsigned c = 0; c < 3; ++c)
      {
        sum += grid.PointToIndex[r][c] * v[c];
      }
      index[r] = sum;
    }
  }
  for (unsigned j = 0; j < 3; ++j)
  {
    if (!(index[j] >= grid.StartContinuous[j] && index[j] < grid.EndContinuous[j]))
    {
      return false;
    }
  }
  return true;
}

/** One axis of a point inside the buffer: its lower and upper interpolation
 * neighbour (clamped to the buffer) as float offsets and their weights
 * 1 - distance and distance. */
struct AxisSample
{
  std::size_t Offset[2];
  double      Weight[2];
};

inline void
SampleAxis(const FieldGrid & grid, unsigned d, double index, AxisSample & sample)
{
  const long   base = itk::Math::Floor<long>(index);
  const double distance = index - static_cast<double>(base);
  sample.Weight[0] = 1.0 - distance;
  sample.Weight[1] = distance;
  sample.Offset[0] = static_cast<std::size_t>(std::max(base, grid.Start[d]) - grid.Start[d]) * grid.Stride[d];
  sample.Offset[1] = static_cast<std::size_t>(std::min(base + 1, grid.End[d]) - grid.Start[d]) * grid.Stride[d];
}

/** Linear interpolation of the field (or of the negated field) from the
 * samples of the three axes: the eight neighbours x fastest, zero weights
 * skipped, done once the weights reach 1. A corner's overlap is the product
 * of its three weights in axis order, as 1 * w0 * w1 * w2 gives it. */
template <bool Negated>
inline void
InterpolateSamples(const FieldGrid & grid, const AxisSample (&sample)[3], double value[3])
{
  value[0] = value[1] = value[2] = 0.0;
  double total = 0.0;
  for (unsigned counter = 0; counter < 8; ++counter)
  {
    const unsigned x = counter & 1;
    const unsigned y = (counter >> 1) & 1;
    const unsigned z = counter >> 2;
    const double   overlap = sample[0].Weight[x] * sample[1].Weight[y] * sample[2].Weight[z];
    if (overlap != 0.0)
    {
      const float * pixel = grid.Field + sample[0].Offset[x] + sample[1].Offset[y] + sample[2].Offset[z];
      for (unsigned k = 0; k < 3; ++k)
      {
        value[k] += overlap * static_cast<double>(Negated ? -pixel[k] : pixel[k]);
      }
      total += overlap;
    }
    if (total == 1.0)
    {
      break;
    }
  }
}

/** Linear interpolation at a continuous index inside the buffer. */
inline void
Interpolate(const FieldGrid & grid, const double index[3], bool negated, double value[3])
{
  AxisSample sample[3];
  for (unsigned d = 0; d < 3; ++d)
  {
    SampleAxis(grid, d, index[d], sample[d]);
  }
  if (negated)
  {
    InterpolateSamples<true>(grid, sample, value);
  }
  else
  {
    InterpolateSamples<false>(grid, sample, value);
  }
}

/** The continuous index of one coordinate on an axis-aligned grid, as
 * ToContinuousIndex forms it there; false when it lies outside the buffer. */
inline bool
AlignedAxisIndex(const FieldGrid & grid, unsigned d, double coordinate, double & index)
{
  index = 0.0 + grid.PointToIndex[d][d] * (coordinate - grid.Origin[d]);
  return index >= grid.StartContinuous[d] && index < grid.EndContinuous[d];
}

#ifdef QUELLIX_INVERSE_WIDE

/** One coordinate of a point on an axis-aligned grid: its samples, whether it
 * lies inside the buffer (offsets 0 otherwise, so that loads made for it stay
 * in the buffer), and two rare cases the vector sum leaves to the scalar one:
 * a negative weight (which the floor of an index just below 0 can give) and an
 * upper neighbour that is the last along its axis. */
struct AxisPoint
{
  AxisSample Sample;
  bool       Inside;
  bool       Negative;
  bool       Last;
};

inline void
SampleCoordinate(const FieldGrid & grid, unsigned d, double coordinate, AxisPoint & point)
{
  double continuous;
  point.Inside = AlignedAxisIndex(grid, d, coordinate, continuous);
  if (point.Inside)
  {
    SampleAxis(grid, d, continuous, point.Sample);
    point.Negative = point.Sample.Weight[0] < 0.0 || point.Sample.Weight[1] < 0.0;
  }
  else
  {
    point.Sample.Offset[0] = point.Sample.Offset[1] = 0;
    point.Sample.Weight[0] = point.Sample.Weight[1] = 0.0;
    point.Negative = false;
  }
  // Offset 0 is the last one too on an axis of one voxel.
  point.Last = point.Sample.Offset[1] == static_cast<std::size_t>(grid.Size[d] - 1) * grid.Stride[d];
}

/** The eight neighbours of a point: corner c (x fastest) at
 * Row[c >> 1] + Column[c & 1], with overlap lane c & 3 of Low (c < 4) or
 * High. */
struct Cell
{
  const float * Row[4];
  std::size_t   Column[2];
  __m256d       Low;
  __m256d       High;
};

__attribute__((target("avx2"), always_inline)) inline void
SetRows(const FieldGrid & grid, const AxisSample & y, const AxisSample & z, Cell & cell)
{
  const float * base = grid.Field + y.Offset[0] + z.Offset[0];
  const std::size_t dy = y.Offset[1] - y.Offset[0];
  const std::size_t dz = z.Offset[1] - z.Offset[0];
  cell.Row[0] = base;
  cell.Row[1] = base + dy;
  cell.Row[2] = base + dz;
  cell.Row[3] = base + dy + dz;
}

/** (w0 w1 w0 w1) for the x samples, (w0 w0 w1 w1) for the y samples: their
 * product gives w0 * w1 for the four corners of a z plane, x fastest. */
__attribute__((target("avx2"), always_inline)) inline __m256d
XWeights(const AxisSample & x)
{
  return _mm256_broadcast_pd(reinterpret_cast<const __m128d *>(x.Weight));
}

__attribute__((target("avx2"), always_inline)) inline __m256d
YWeights(const AxisSample & y)
{
  return _mm256_permute4x64_pd(_mm256_castpd128_pd256(_mm_loadu_pd(y.Weight)), 0x50);
}

__attribute__((target("avx2"), always_inline)) inline void
SetOverlaps(__m256d pair, const AxisSample & z, Cell & cell)
{
  cell.Low = _mm256_mul_pd(pair, _mm256_broadcast_sd(&z.Weight[0]));
  cell.High = _mm256_mul_pd(pair, _mm256_broadcast_sd(&z.Weight[1]));
}

/** The sum over the eight neighbours as InterpolateSamples forms it, in one
 * vector of (component 0, 1, 2, weight total): each corner adds overlap times
 * (pixel, 1), in corner order. Also gives the weight total of the first seven
 * corners.
 *
 * Two shortcuts of the scalar sum need care. A zero overlap adds nothing
 * there; here it adds 0 * pixel, which is +-0 for the finite fields this path
 * is taken for, and a sum that starts at +0 never becomes -0, so adding +-0
 * leaves it as it is. The scalar sum stops once its running weight total is
 * exactly 1; with weights that are not negative the totals never decrease, so
 * when the total of the first seven corners lies below 1 no earlier one
 * reached it and the stop changes nothing. TakeTrial checks the weights and
 * that total; the filter takes this path for finite fields only. */
__attribute__((target("avx2"), always_inline)) inline __m256d
CellSum(const Cell & cell, double & firstSeven)
{
  const __m256d ones = _mm256_set1_pd(1.0);
  __m256d       sum = _mm256_setzero_pd();
#  define QUELLIX_CORNER(c)                                                                                           \
    sum = _mm256_add_pd(                                                                                              \
      sum,                                                                                                            \
      _mm256_mul_pd(_mm256_permute4x64_pd((c) < 4 ? cell.Low : cell.High, ((c)&3) * 0x55),                            \
                    _mm256_blend_pd(_mm256_cvtps_pd(_mm_loadu_ps(cell.Row[(c) >> 1] + cell.Column[(c)&1])), ones, 0x8)))
  QUELLIX_CORNER(0);
  QUELLIX_CORNER(1);
  QUELLIX_CORNER(2);
  QUELLIX_CORNER(3);
  QUELLIX_CORNER(4);
  QUELLIX_CORNER(5);
  QUELLIX_CORNER(6);
  const __m128d upper = _mm256_extractf128_pd(sum, 1);
  firstSeven = _mm_cvtsd_f64(_mm_unpackhi_pd(upper, upper));
  QUELLIX_CORNER(7);
#  undef QUELLIX_CORNER
  return sum;
}

/** Whether CellSum gives a trial's sum bit for bit as InterpolateSamples
 * does: weights that are not negative, a weight total of the first seven
 * corners below 1, and a last corner that is not the buffer's last voxel
 * (whose four-float load would read past the buffer; such cells must not be
 * summed by CellSum at all). */
inline bool
VectorSumHolds(const AxisPoint & x, const AxisPoint & y, const AxisPoint & z, double firstSeven)
{
  return firstSeven < 1.0 && !x.Negative && !y.Negative && !z.Negative && !(x.Last && y.Last && z.Last);
}

/** CellSum at a point from its three axes' samples, into (component 0, 1, 2,
 * weight total), callable from code built without vectors. The cell must not
 * end on the buffer's last voxel. */
__attribute__((target("avx2"))) inline void
SumCell(const FieldGrid & grid,
        const AxisPoint & x,
        const AxisPoint & y,
        const AxisPoint & z,
        double (&sum)[4],
        double &          firstSeven)
{
  Cell cell;
  SetRows(grid, y.Sample, z.Sample, cell);
  cell.Column[0] = x.Sample.Offset[0];
  cell.Column[1] = x.Sample.Offset[1];
  SetOverlaps(_mm256_mul_pd(XWeights(x.Sample), YWeights(y.Sample)), z.Sample, cell);
  _mm256_storeu_pd(sum, CellSum(cell, firstSeven));
}

/** Whether the processor has four-double vectors (checked once). */
inline bool
HasWideVectors()
{
  static const bool wide = __builtin_cpu_supports("avx2");
  return wide;
}

/** Whether every value of the field is a finite number. */
inline bool
AllFinite(const FieldGrid & grid)
{
  const float * f = grid.Field;
  bool          finite = true;
  for (std::size_t i = 0; i < grid.Floats; ++i)
  {
    std::uint32_t bits;
    std::memcpy(&bits, f + i, sizeof bits);
    finite &= (bits & 0x7f800000u) != 0x7f800000u;
  }
  return finite;
}

#endif

} // namespace inverse_field_detail

#endif
