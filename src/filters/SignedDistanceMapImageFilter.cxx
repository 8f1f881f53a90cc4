#include "filters/SignedDistanceMapImageFilter.h"

#include "common/ConcurrentTasks.h"

#include <itkMacro.h>
#include <itkMultiThreaderBase.h>
#include <itkPlatformMultiThreader.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>

namespace
{

using InputImageType = SignedDistanceMapImageFilter::InputImageType;
using OutputImageType = SignedDistanceMapImageFilter::OutputImageType;

/** The box of a mask's voxel grid a pass sweeps, in buffer coordinates (x
 * fastest): the whole grid, or a box of it outside which the pass has
 * nothing to do. MaximumLength is that of the whole grid, which fixes the
 * initial vectors and the bounds of the components. */
struct SweepGrid
{
  long        Size[3];
  long        Stride[3];
  double      Spacing[3]; // 1 when distances are counted in voxels
  long        MaximumLength;
  std::size_t NumberOfVoxels;
  long        Origin[3];     // first voxel of the box in the mask's grid
  long        MaskSize[3];   // the mask's grid
  long        MaskStride[3];
};

SweepGrid
MakeSweepGrid(const InputImageType * mask, bool useImageSpacing)
{
  SweepGrid    grid;
  const auto & size = mask->GetBufferedRegion().GetSize();
  grid.MaximumLength = 0;
  grid.NumberOfVoxels = 1;
  for (unsigned d = 0; d < 3; ++d)
  {
    grid.Size[d] = static_cast<long>(size[d]);
    grid.Spacing[d] = useImageSpacing ? static_cast<double>(mask->GetSpacing()[d]) : 1.0;
    grid.MaximumLength = std::max(grid.MaximumLength, grid.Size[d]);
    grid.NumberOfVoxels *= static_cast<std::size_t>(size[d]);
  }
  grid.Stride[0] = 1;
  grid.Stride[1] = grid.Size[0];
  grid.Stride[2] = grid.Size[0] * grid.Size[1];
  for (unsigned d = 0; d < 3; ++d)
  {
    grid.Origin[d] = 0;
    grid.MaskSize[d] = grid.Size[d];
    grid.MaskStride[d] = grid.Stride[d];
  }
  return grid;
}

/** The box [first, last] of a mask's grid. */
SweepGrid
CropSweepGrid(const SweepGrid & whole, const long first[3], const long last[3])
{
  SweepGrid grid = whole;
  grid.NumberOfVoxels = 1;
  for (unsigned d = 0; d < 3; ++d)
  {
    grid.Origin[d] = first[d];
    grid.Size[d] = last[d] - first[d] + 1;
    grid.NumberOfVoxels *= static_cast<std::size_t>(grid.Size[d]);
  }
  grid.Stride[1] = grid.Size[0];
  grid.Stride[2] = grid.Size[0] * grid.Size[1];
  return grid;
}

/** Squared length in exact integers. Orders vectors as the toolkit's double
 * evaluation does when every spacing is the same power of two and the
 * components stay below 2^26: then every product and sum there is exact. */
struct IntegerNorm
{
  template<typename T>
  int64_t operator()(T a, T b, T c) const
  {
    return static_cast<int64_t>(a) * a + static_cast<int64_t>(b) * b + static_cast<int64_t>(c) * c;
  }
};

/** Squared length in millimetres, evaluated as the toolkit evaluates it. */
struct SpacedNorm
{
  double Spacing[3];

  template<typename T>
  double operator()(T a, T b, T c) const
  {
    const double v0 = static_cast<double>(a) * Spacing[0];
    const double v1 = static_cast<double>(b) * Spacing[1];
    const double v2 = static_cast<double>(c) * Spacing[2];
    return (v0 * v0 + v1 * v1) + v2 * v2;
  }
};

/** One sweep along an axis: the first index, the number of visits, the
 * direction, and the offset of the neighbour consulted (0: the axis has one
 * voxel and is not propagated along, but is still visited twice). */
struct AxisPass
{
  long First;
  long Count;
  long Step;
  int  Offset;
};

AxisPass
MakeAxisPass(long n, int pass)
{
  if (n <= 1)
  {
    return AxisPass { 0, 1, 1, 0 };
  }
  return pass == 0 ? AxisPass { 1, n - 1, 1, -1 } : AxisPass { n - 2, n - 1, -1, 1 };
}

/** The visits of one row: at every voxel off the object, the neighbours along
 * x, y and z in turn offer their vector plus the step, taken when strictly
 * shorter than the current one. */
template<typename T, typename TNorm>
void
SweepRow(const unsigned char * object,
         T *                   vectors,
         const AxisPass &      px,
         int                   oy,
         long                  sy,
         int                   oz,
         long                  sz,
         const TNorm &         norm)
{
  const int ox = px.Offset;
  long      x = px.First;
  for (long k = 0; k < px.Count; ++k, x += px.Step)
  {
    if (object[x])
    {
      continue;
    }
    T *  here = vectors + 3 * x;
    T    h0 = here[0];
    T    h1 = here[1];
    T    h2 = here[2];
    auto hn = norm(h0, h1, h2);
    bool changed = false;
    if (ox != 0)
    {
      const T *  there = here + 3 * ox;
      const T    c0 = static_cast<T>(there[0] + ox);
      const auto cn = norm(c0, there[1], there[2]);
      if (hn > cn)
      {
        h0 = c0;
        h1 = there[1];
        h2 = there[2];
        hn = cn;
        changed = true;
      }
    }
    if (oy != 0)
    {
      const T *  there = here + 3 * oy * sy;
      const T    c1 = static_cast<T>(there[1] + oy);
      const auto cn = norm(there[0], c1, there[2]);
      if (hn > cn)
      {
        h0 = there[0];
        h1 = c1;
        h2 = there[2];
        hn = cn;
        changed = true;
      }
    }
    if (oz != 0)
    {
      const T *  there = here + 3 * oz * sz;
      const T    c2 = static_cast<T>(there[2] + oz);
      const auto cn = norm(there[0], there[1], c2);
      if (hn > cn)
      {
        h0 = there[0];
        h1 = there[1];
        h2 = c2;
        changed = true;
      }
    }
    if (changed)
    {
      here[0] = h0;
      here[1] = h1;
      here[2] = h2;
    }
  }
}

/** A vector of the exact integer order packed with its squared length in one
 * word, for grids whose longest axis L has 3L < 1024: the length in the low
 * 22 bits (at most 27 L^2 < 2^22), then the three components, each offset by
 * 1024 in 11 bits. An offer, a neighbour's vector with one component one step
 * longer, is the neighbour's word plus one constant: the step in that
 * component's field and, as (a + o)^2 = a^2 + 2ao + 1, 2ao + 1 in the length.
 * No field borrows from or carries into another: the components stay within
 * [-3L, 3L] and every offer's length below 3 (3L + 1)^2 < 2^22. */
namespace PackedVector
{
constexpr int      LengthBits = 22;
constexpr uint64_t LengthMask = (uint64_t(1) << LengthBits) - 1;
constexpr int      ComponentBits = 11;
constexpr int64_t  ComponentOffset = 1024;
constexpr long     MaximumComponent = 1023;

constexpr int
Shift(int axis)
{
  return LengthBits + ComponentBits * axis;
}

inline int64_t
Component(uint64_t word, int axis)
{
  return static_cast<int64_t>((word >> Shift(axis)) & ((uint64_t(1) << ComponentBits) - 1)) - ComponentOffset;
}

inline uint64_t
Pack(int64_t c0, int64_t c1, int64_t c2)
{
  const uint64_t length = static_cast<uint64_t>(c0 * c0 + c1 * c1 + c2 * c2);
  return length | (static_cast<uint64_t>(c0 + ComponentOffset) << Shift(0)) |
         (static_cast<uint64_t>(c1 + ComponentOffset) << Shift(1)) |
         (static_cast<uint64_t>(c2 + ComponentOffset) << Shift(2));
}

/** The offer of a neighbour's word one step o further along an axis. */
template<int axis, int o>
inline uint64_t
Offer(uint64_t word)
{
  const int64_t delta = o * (int64_t(1) << Shift(axis)) + 2 * o * Component(word, axis) + 1;
  return word + static_cast<uint64_t>(delta);
}
} // namespace PackedVector

/** SweepRow on packed vectors, the directions of the pass fixed at compile
 * time. The x neighbour is the voxel visited just before (bar the first
 * visit), so its word comes from that visit. The offers are compared in the
 * same order with the same strict test on the same exact integer lengths, and
 * take the same values. */
template<int ox, int oy, int oz>
void
SweepPackedRow(const unsigned char * object, uint64_t * words, const AxisPass & px, long sy, long sz)
{
  using namespace PackedVector;
  const uint64_t zero = Pack(0, 0, 0);
  const long     dy = oy * sy;
  const long     dz = oz * sz;
  long           x = px.First;
  uint64_t       previous = words[x + ox];
  for (long k = 0; k < px.Count; ++k, x -= ox)
  {
    if (object[x])
    {
      // Object voxels keep their zero vector.
      previous = zero;
      continue;
    }
    uint64_t       here = words[x];
    bool           changed = false;
    const uint64_t alongX = Offer<0, ox>(previous);
    const uint64_t alongY = Offer<1, oy>(words[x + dy]);
    const uint64_t alongZ = Offer<2, oz>(words[x + dz]);
    if ((here & LengthMask) > (alongX & LengthMask))
    {
      here = alongX;
      changed = true;
    }
    if ((here & LengthMask) > (alongY & LengthMask))
    {
      here = alongY;
      changed = true;
    }
    if ((here & LengthMask) > (alongZ & LengthMask))
    {
      here = alongZ;
      changed = true;
    }
    if (changed)
    {
      words[x] = here;
    }
    previous = here;
  }
}

void
SweepPackedRow(const unsigned char * object,
               uint64_t *            words,
               const AxisPass &      px,
               int                   oy,
               long                  sy,
               int                   oz,
               long                  sz)
{
  const int directions = (px.Offset > 0 ? 4 : 0) + (oy > 0 ? 2 : 0) + (oz > 0 ? 1 : 0);
  switch (directions)
  {
    case 0:
      SweepPackedRow<-1, -1, -1>(object, words, px, sy, sz);
      break;
    case 1:
      SweepPackedRow<-1, -1, 1>(object, words, px, sy, sz);
      break;
    case 2:
      SweepPackedRow<-1, 1, -1>(object, words, px, sy, sz);
      break;
    case 3:
      SweepPackedRow<-1, 1, 1>(object, words, px, sy, sz);
      break;
    case 4:
      SweepPackedRow<1, -1, -1>(object, words, px, sy, sz);
      break;
    case 5:
      SweepPackedRow<1, -1, 1>(object, words, px, sy, sz);
      break;
    case 6:
      SweepPackedRow<1, 1, -1>(object, words, px, sy, sz);
      break;
    default:
      SweepPackedRow<1, 1, 1>(object, words, px, sy, sz);
      break;
  }
}

template<typename TRow>
void
Sweep(const SweepGrid & grid, const TRow & sweepRow)
{
  const long sy = grid.Stride[1];
  for (int zPass = 0; zPass < 2; ++zPass)
  {
    const AxisPass pz = MakeAxisPass(grid.Size[2], zPass);
    long           z = pz.First;
    for (long kz = 0; kz < pz.Count; ++kz, z += pz.Step)
    {
      for (int yPass = 0; yPass < 2; ++yPass)
      {
        const AxisPass py = MakeAxisPass(grid.Size[1], yPass);
        long           y = py.First;
        for (long ky = 0; ky < py.Count; ++ky, y += py.Step)
        {
          const long row = y * sy + z * grid.Stride[2];
          for (int xPass = 0; xPass < 2; ++xPass)
          {
            sweepRow(row, MakeAxisPass(grid.Size[0], xPass), py.Offset, pz.Offset);
          }
        }
      }
    }
  }
}

/** out = 1 where the mask is 0 or has a 0 among the in-image voxels of its
 * 18-neighbourhood (the radius-1 ball): the complement dilated by one voxel,
 * over the box of the grid (out indexed in the box, the mask in its grid). */
void
DilateComplement(const SweepGrid & grid, const unsigned char * mask, unsigned char * out)
{
  const long nx = grid.MaskSize[0];
  const long ny = grid.MaskSize[1];
  const long nz = grid.MaskSize[2];
  long       offsets[18][3];
  int        count = 0;
  for (long dz = -1; dz <= 1; ++dz)
  {
    for (long dy = -1; dy <= 1; ++dy)
    {
      for (long dx = -1; dx <= 1; ++dx)
      {
        const long nonZero = (dx != 0) + (dy != 0) + (dz != 0);
        if (nonZero == 1 || nonZero == 2)
        {
          offsets[count][0] = dx;
          offsets[count][1] = dy;
          offsets[count][2] = dz;
          ++count;
        }
      }
    }
  }
  long flat[18];
  for (int k = 0; k < 18; ++k)
  {
    flat[k] = offsets[k][0] + offsets[k][1] * grid.MaskStride[1] + offsets[k][2] * grid.MaskStride[2];
  }
  for (long z = grid.Origin[2]; z < grid.Origin[2] + grid.Size[2]; ++z)
  {
    for (long y = grid.Origin[1]; y < grid.Origin[1] + grid.Size[1]; ++y)
    {
      const long      row = y * grid.MaskStride[1] + z * grid.MaskStride[2];
      unsigned char * outRow =
        out + (y - grid.Origin[1]) * grid.Stride[1] + (z - grid.Origin[2]) * grid.Stride[2] - grid.Origin[0];
      const bool innerRow = y > 0 && y < ny - 1 && z > 0 && z < nz - 1;
      for (long x = grid.Origin[0]; x < grid.Origin[0] + grid.Size[0]; ++x)
      {
        const long v = row + x;
        if (!mask[v])
        {
          outRow[x] = 1;
          continue;
        }
        bool hit = false;
        if (innerRow && x > 0 && x < nx - 1)
        {
          for (int k = 0; k < 18 && !hit; ++k)
          {
            hit = !mask[v + flat[k]];
          }
        }
        else
        {
          for (int k = 0; k < 18 && !hit; ++k)
          {
            const long qx = x + offsets[k][0];
            const long qy = y + offsets[k][1];
            const long qz = z + offsets[k][2];
            if (qx >= 0 && qx < nx && qy >= 0 && qy < ny && qz >= 0 && qz < nz)
            {
              hit = !mask[v + flat[k]];
            }
          }
        }
        outRow[x] = hit ? 1 : 0;
      }
    }
  }
}

/** The length of a propagated vector, evaluated as the toolkit does. */
template<typename T>
inline float
VectorLength(const T * v, const double * spacing)
{
  double distance = 0.0;
  for (unsigned d = 0; d < 3; ++d)
  {
    const double component = static_cast<double>(v[d]) * spacing[d];
    distance += component * component;
  }
  return static_cast<float>(std::sqrt(distance));
}

bool
IsPowerOfTwo(double value)
{
  int exponent = 0;
  return value > 0.0 && std::isfinite(value) && std::frexp(value, &exponent) == 0.5 && exponent > -400 &&
         exponent < 400;
}

/** One of the two maps of a mask, written into the voxels the map decides:
 * the outside map into the voxels off the mask, the inside map into the mask. */
struct MapPass
{
  const InputImageType * Mask;
  OutputImageType *      Output;
  bool                   Inside;
  std::size_t            Cost;
};

/** Writes the lengths of a pass's vectors into the voxels its map decides;
 * `length(row, x)` gives the length at voxel x of a row of the sweep grid. */
template<typename TLength>
void
WritePassLengths(const MapPass & pass, const SweepGrid & grid, bool insideIsPositive, const TLength & length)
{
  // The toolkit subtracts the inside map from the outside one; here one of the
  // two is 0 at every voxel, and the float subtraction keeps its zero signs.
  const bool positive = pass.Inside == insideIsPositive;
  for (long z = 0; z < grid.Size[2]; ++z)
  {
    for (long y = 0; y < grid.Size[1]; ++y)
    {
      const long row = y * grid.Stride[1] + z * grid.Stride[2];
      const long maskRow =
        grid.Origin[0] + (grid.Origin[1] + y) * grid.MaskStride[1] + (grid.Origin[2] + z) * grid.MaskStride[2];
      const unsigned char * mask = pass.Mask->GetBufferPointer() + maskRow;
      float *               out = pass.Output->GetBufferPointer() + maskRow;
      for (long x = 0; x < grid.Size[0]; ++x)
      {
        if ((mask[x] != 0) != pass.Inside)
        {
          continue;
        }
        const float d = length(row, x);
        out[x] = positive ? d - 0.0f : 0.0f - d;
      }
    }
  }
}

template<typename T, typename TNorm>
void
RunPass(const MapPass &       pass,
        const SweepGrid &     grid,
        const unsigned char * object,
        const TNorm &         norm,
        bool                  insideIsPositive)
{
  const std::size_t    n = grid.NumberOfVoxels;
  std::unique_ptr<T[]> vectors(new T[3 * n]);
  const T              far = static_cast<T>(2 * grid.MaximumLength);
  for (std::size_t v = 0; v < n; ++v)
  {
    const T value = object[v] ? T(0) : far;
    vectors[3 * v] = value;
    vectors[3 * v + 1] = value;
    vectors[3 * v + 2] = value;
  }
  const long sy = grid.Stride[1];
  const long sz = grid.Stride[2];
  T *        vectorBuffer = vectors.get();
  Sweep(grid,
        [=, &norm](long row, const AxisPass & px, int oy, int oz)
        { SweepRow(object + row, vectorBuffer + 3 * row, px, oy, sy, oz, sz, norm); });

  WritePassLengths(pass,
                   grid,
                   insideIsPositive,
                   [&](long row, long x) { return VectorLength(vectorBuffer + 3 * (row + x), grid.Spacing); });
}

/** RunPass in the exact integer order on packed vectors (a grid without an
 * axis of one voxel and 3L < 1024): 8 bytes a voxel. */
void
RunPackedPass(const MapPass & pass, const SweepGrid & grid, const unsigned char * object, bool insideIsPositive)
{
  using namespace PackedVector;
  const std::size_t           n = grid.NumberOfVoxels;
  std::unique_ptr<uint64_t[]> words(new uint64_t[n]);
  const int64_t               far = 2 * grid.MaximumLength;
  const uint64_t              zero = Pack(0, 0, 0);
  const uint64_t              farWord = Pack(far, far, far);
  for (std::size_t v = 0; v < n; ++v)
  {
    words[v] = object[v] ? zero : farWord;
  }
  const long sy = grid.Stride[1];
  const long sz = grid.Stride[2];
  uint64_t * wordBuffer = words.get();
  Sweep(grid,
        [=](long row, const AxisPass & px, int oy, int oz)
        { SweepPackedRow(object + row, wordBuffer + row, px, oy, sy, oz, sz); });

  WritePassLengths(pass,
                   grid,
                   insideIsPositive,
                   [&](long row, long x)
                   {
                     const uint64_t word = wordBuffer[row + x];
                     const int32_t  vector[3] = { static_cast<int32_t>(Component(word, 0)),
                                                  static_cast<int32_t>(Component(word, 1)),
                                                  static_cast<int32_t>(Component(word, 2)) };
                     return VectorLength(vector, grid.Spacing);
                   });
}

template<typename T>
void
RunPassWithComponents(const MapPass & pass, const SweepGrid & grid, const unsigned char * object, bool insideIsPositive)
{
  const double s = grid.Spacing[0];
  const bool   integerOrder =
    grid.Spacing[1] == s && grid.Spacing[2] == s && IsPowerOfTwo(s) && 3 * grid.MaximumLength + 1 < (1L << 26);
  const bool packed = integerOrder && grid.Size[0] > 1 && grid.Size[1] > 1 && grid.Size[2] > 1 &&
                      3 * grid.MaximumLength <= PackedVector::MaximumComponent;
  if (packed)
  {
    RunPackedPass(pass, grid, object, insideIsPositive);
  }
  else if (integerOrder)
  {
    RunPass<T>(pass, grid, object, IntegerNorm {}, insideIsPositive);
  }
  else
  {
    RunPass<T>(
      pass, grid, object, SpacedNorm { { grid.Spacing[0], grid.Spacing[1], grid.Spacing[2] } }, insideIsPositive);
  }
}

void
RunMapPass(const MapPass & pass, bool insideIsPositive, bool useImageSpacing)
{
  SweepGrid grid = MakeSweepGrid(pass.Mask, useImageSpacing);
  if (grid.NumberOfVoxels == 0)
  {
    return;
  }
  std::unique_ptr<unsigned char[]> dilated;
  const unsigned char *            object = pass.Mask->GetBufferPointer();
  if (pass.Inside)
  {
    // The inside map changes only voxels of the mask: its sweeps keep to the
    // mask's bounding box and the layer around it, where the visits off the
    // mask, which change nothing, end. Every visit that changes a vector
    // comes in the same order as over the whole grid and sees the same values.
    long first[3] = { grid.Size[0], grid.Size[1], grid.Size[2] };
    long last[3] = { -1, -1, -1 };
    for (long z = 0; z < grid.Size[2]; ++z)
    {
      for (long y = 0; y < grid.Size[1]; ++y)
      {
        const unsigned char * row = object + y * grid.Stride[1] + z * grid.Stride[2];
        long                  x0 = 0;
        while (x0 < grid.Size[0] && !row[x0])
        {
          ++x0;
        }
        if (x0 == grid.Size[0])
        {
          continue;
        }
        long x1 = grid.Size[0] - 1;
        while (!row[x1])
        {
          --x1;
        }
        const long at[3] = { 0, y, z };
        first[0] = std::min(first[0], x0);
        last[0] = std::max(last[0], x1);
        for (unsigned d = 1; d < 3; ++d)
        {
          first[d] = std::min(first[d], at[d]);
          last[d] = std::max(last[d], at[d]);
        }
      }
    }
    if (last[0] < 0)
    {
      // An empty mask has no inside.
      return;
    }
    for (unsigned d = 0; d < 3; ++d)
    {
      first[d] = std::max(first[d] - 1, 0L);
      last[d] = std::min(last[d] + 1, grid.Size[d] - 1);
    }
    grid = CropSweepGrid(grid, first, last);
    dilated.reset(new unsigned char[grid.NumberOfVoxels]);
    DilateComplement(grid, object, dilated.get());
    object = dilated.get();
  }
  if (3 * grid.MaximumLength + 1 > std::numeric_limits<int32_t>::max())
  {
    itkGenericExceptionMacro(<< "SignedDistanceMapImageFilter: an axis of " << grid.MaximumLength
                             << " voxels is too long for the distance map");
  }
  // A component never leaves [-3L, 3L] (L the longest axis): vectors to the
  // object are shorter than the grid, and the initial 2L drifts by at most
  // one voxel per step away from where it started.
  if (3 * grid.MaximumLength + 1 <= std::numeric_limits<int16_t>::max())
  {
    RunPassWithComponents<int16_t>(pass, grid, object, insideIsPositive);
  }
  else
  {
    RunPassWithComponents<int32_t>(pass, grid, object, insideIsPositive);
  }
}

} // namespace

std::vector<OutputImageType::Pointer>
SignedDistanceMapImageFilter::ComputeMaps(const std::vector<const InputImageType *> & masks,
                                          bool                                        insideIsPositive,
                                          bool                                        useImageSpacing)
{
  std::vector<OutputImageType::Pointer> maps;
  std::vector<MapPass>                  passes;
  for (std::size_t k = 0; k < masks.size(); ++k)
  {
    const InputImageType * mask = masks[k];
    if (mask == nullptr)
    {
      itkGenericExceptionMacro(<< "SignedDistanceMapImageFilter: mask " << k << " is null");
    }
    if (mask->GetBufferedRegion() != mask->GetLargestPossibleRegion())
    {
      itkGenericExceptionMacro(<< "SignedDistanceMapImageFilter: mask " << k
                               << " is not held in memory over its whole region");
    }
    auto map = OutputImageType::New();
    map->SetRegions(mask->GetLargestPossibleRegion());
    map->SetSpacing(mask->GetSpacing());
    map->SetOrigin(mask->GetOrigin());
    map->SetDirection(mask->GetDirection());
    map->Allocate();
    // Voxels no pass writes are 0 - 0 in the toolkit's subtraction: +0.
    map->FillBuffer(0.0f);
    maps.push_back(map);

    const std::size_t     n = mask->GetBufferedRegion().GetNumberOfPixels();
    const unsigned char * buffer = mask->GetBufferPointer();
    const std::size_t     inside =
      static_cast<std::size_t>(std::count_if(buffer, buffer + n, [](unsigned char v) { return v != 0; }));
    // A pass costs about one update per voxel it solves for.
    passes.push_back(MapPass { mask, map, false, n - inside });
    passes.push_back(MapPass { mask, map, true, inside });
  }
  // The longest first, so that the short ones fill the threads at the end.
  std::stable_sort(passes.begin(), passes.end(), [](const MapPass & a, const MapPass & b) { return a.Cost > b.Cost; });
  std::vector<std::function<void()>> tasks;
  for (const MapPass & pass : passes)
  {
    tasks.push_back([pass, insideIsPositive, useImageSpacing] { RunMapPass(pass, insideIsPositive, useImageSpacing); });
  }
  RunConcurrently(tasks);
  return maps;
}

void
SignedDistanceMapImageFilter::GenerateInputRequestedRegion()
{
  Superclass::GenerateInputRequestedRegion();
  if (auto * input = const_cast<InputImageType *>(this->GetInput()))
  {
    input->SetRequestedRegionToLargestPossibleRegion();
  }
}

void
SignedDistanceMapImageFilter::EnlargeOutputRequestedRegion(itk::DataObject * output)
{
  Superclass::EnlargeOutputRequestedRegion(output);
  output->SetRequestedRegionToLargestPossibleRegion();
}

void
SignedDistanceMapImageFilter::GenerateData()
{
  const std::vector<OutputImageType::Pointer> maps =
    ComputeMaps({ this->GetInput() }, m_InsideIsPositive, m_UseImageSpacing);
  this->GraftOutput(maps[0]);
}

void
SignedDistanceMapImageFilter::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "InsideIsPositive: " << (m_InsideIsPositive ? "On" : "Off") << std::endl;
  os << indent << "UseImageSpacing: " << (m_UseImageSpacing ? "On" : "Off") << std::endl;
}
