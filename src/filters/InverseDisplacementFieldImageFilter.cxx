#include "filters/InverseDisplacementFieldImageFilter.h"

#include <itkMath.h>
#include <itkMultiThreaderBase.h>

#include <algorithm>
#include <cmath>

namespace
{

using FieldType = InverseDisplacementFieldImageFilter::FieldType;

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
  const float * Field; // 3 components per voxel
};

FieldGrid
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

/** The first guess at a voxel: the negated field, warped by itself. */
inline void
FirstGuess(const FieldGrid & grid, const long index[3], std::size_t voxel, float guess[3])
{
  double        point[3];
  const float * d = grid.Field + 3 * voxel;
  IndexToPhysicalPoint(grid, index, point);
  for (unsigned j = 0; j < 3; ++j)
  {
    point[j] += static_cast<double>(-d[j]);
  }
  double continuous[3];
  if (ToContinuousIndex(grid, point, continuous))
  {
    double value[3];
    Interpolate(grid, continuous, true, value);
    for (unsigned k = 0; k < 3; ++k)
    {
      guess[k] = static_cast<float>(value[k]);
    }
  }
  else
  {
    guess[0] = guess[1] = guess[2] = 0.0f;
  }
}

struct SearchSettings
{
  unsigned Iterations;
  double   StopValue;
  double   Step;
};

/** The search at one voxel; `error` comes in as the error the previous voxel
 * ended with and goes out as this voxel's. Writes the inverse when `out` is
 * given. Returns whether the start lay inside the field. */
inline bool
SearchVoxel(const FieldGrid &      grid,
            const SearchSettings & settings,
            const long             index[3],
            std::size_t            voxel,
            double &               error,
            float *                out)
{
  double original[3];
  IndexToPhysicalPoint(grid, index, original);
  float guess[3];
  FirstGuess(grid, index, voxel, guess);
  double mapped[3];
  double best[3];
  for (unsigned j = 0; j < 3; ++j)
  {
    mapped[j] = original[j] + guess[j];
    best[j] = mapped[j];
  }

  double     continuous[3];
  double     forward[3];
  const bool inside = ToContinuousIndex(grid, mapped, continuous);
  if (inside)
  {
    Interpolate(grid, continuous, false, forward);
    error = 0;
    for (unsigned j = 0; j < 3; ++j)
    {
      error += std::pow(mapped[j] + forward[j] - original[j], 2);
    }
    error = std::sqrt(error);
  }

  // From an error of exactly 0 no trial is strictly better: the search would
  // keep the start, whatever it tried.
  if (error != 0.0)
  {
    const auto trial = [&]()
    {
      if (ToContinuousIndex(grid, mapped, continuous))
      {
        Interpolate(grid, continuous, false, forward);
        double e = 0;
        for (unsigned l = 0; l < 3; ++l)
        {
          e += std::pow(mapped[l] + forward[l] - original[l], 2);
        }
        e = std::sqrt(e);
        if (e < error)
        {
          error = e;
          for (unsigned l = 0; l < 3; ++l)
          {
            best[l] = mapped[l];
          }
        }
      }
    };
    bool   stillSamePoint = false;
    double step = settings.Step;
    for (unsigned i = 0; i < settings.Iterations; ++i)
    {
      if (stillSamePoint)
      {
        step = step / 2;
      }
      for (unsigned k = 0; k < 3; ++k)
      {
        mapped[k] += step;
        trial();
        mapped[k] -= 2 * step;
        trial();
        mapped[k] += step;
      }
      stillSamePoint = true;
      for (unsigned j = 0; j < 3; ++j)
      {
        if (best[j] != mapped[j])
        {
          stillSamePoint = false;
        }
        mapped[j] = best[j];
      }
      if (error < settings.StopValue)
      {
        break;
      }
    }
  }

  if (out != nullptr)
  {
    for (unsigned k = 0; k < 3; ++k)
    {
      out[k] = static_cast<float>(mapped[k] - original[k]);
    }
  }
  return inside;
}

/** The continuous index of one coordinate on an axis-aligned grid, as
 * ToContinuousIndex forms it there; false when it lies outside the buffer. */
inline bool
AlignedAxisIndex(const FieldGrid & grid, unsigned d, double coordinate, double & index)
{
  index = 0.0 + grid.PointToIndex[d][d] * (coordinate - grid.Origin[d]);
  return index >= grid.StartContinuous[d] && index < grid.EndContinuous[d];
}

/** SearchVoxel on an axis-aligned grid, trial for trial the same: a trial
 * moves one coordinate, so the index, the inside test and the interpolation
 * neighbours of the other two axes are kept from the point before. */
inline bool
SearchVoxelAligned(const FieldGrid &      grid,
                   const SearchSettings & settings,
                   const long             index[3],
                   std::size_t            voxel,
                   double &               inheritedError,
                   float *                out)
{
  double error = inheritedError;
  double original[3];
  IndexToPhysicalPoint(grid, index, original);
  float guess[3];
  FirstGuess(grid, index, voxel, guess);
  double mapped[3];
  double best[3];
  for (unsigned j = 0; j < 3; ++j)
  {
    mapped[j] = original[j] + guess[j];
    best[j] = mapped[j];
  }

  // Per axis of the current point: inside the buffer, and its samples if so.
  bool       inside[3];
  AxisSample sample[3];
  const auto resample = [&](unsigned d)
  {
    double continuous;
    inside[d] = AlignedAxisIndex(grid, d, mapped[d], continuous);
    if (inside[d])
    {
      SampleAxis(grid, d, continuous, sample[d]);
    }
  };
  for (unsigned d = 0; d < 3; ++d)
  {
    resample(d);
  }
  double     forward[3];
  const bool startsInside = inside[0] && inside[1] && inside[2];
  if (startsInside)
  {
    InterpolateSamples<false>(grid, sample, forward);
    error = 0;
    for (unsigned j = 0; j < 3; ++j)
    {
      error += std::pow(mapped[j] + forward[j] - original[j], 2);
    }
    error = std::sqrt(error);
  }

  if (error != 0.0)
  {
    // A trial's squared error of at least error^2 has a root of at least
    // error, also once rounded: no root is needed to reject it. The bound lies
    // above error^2 despite its own rounding, for errors far from underflow.
    const auto squaredBound = [](double e) { return e > 1e-100 ? e * e * (1.0 + 0x1p-50) : HUGE_VAL; };
    double     bound = squaredBound(error);
    const auto trial = [&]()
    {
      if (inside[0] && inside[1] && inside[2])
      {
        InterpolateSamples<false>(grid, sample, forward);
        double e = 0;
        for (unsigned l = 0; l < 3; ++l)
        {
          e += std::pow(mapped[l] + forward[l] - original[l], 2);
        }
        if (!(e < bound))
        {
          return;
        }
        e = std::sqrt(e);
        if (e < error)
        {
          error = e;
          bound = squaredBound(error);
          for (unsigned l = 0; l < 3; ++l)
          {
            best[l] = mapped[l];
          }
        }
      }
    };
    bool   stillSamePoint = false;
    double step = settings.Step;
    for (unsigned i = 0; i < settings.Iterations; ++i)
    {
      if (stillSamePoint)
      {
        step = step / 2;
      }
      for (unsigned k = 0; k < 3; ++k)
      {
        mapped[k] += step;
        resample(k);
        trial();
        mapped[k] -= 2 * step;
        resample(k);
        trial();
        // Back where it was, up to the rounding of the two steps.
        mapped[k] += step;
        resample(k);
      }
      stillSamePoint = true;
      for (unsigned j = 0; j < 3; ++j)
      {
        if (best[j] != mapped[j])
        {
          stillSamePoint = false;
          mapped[j] = best[j];
          resample(j);
        }
        else
        {
          // Equal values (also +0 and -0) give the same index.
          mapped[j] = best[j];
        }
      }
      if (error < settings.StopValue)
      {
        break;
      }
    }
  }

  if (out != nullptr)
  {
    for (unsigned k = 0; k < 3; ++k)
    {
      out[k] = static_cast<float>(mapped[k] - original[k]);
    }
  }
  inheritedError = error;
  return startsInside;
}

/** The search at one voxel, on the path for the grid's kind. */
inline bool
Search(const FieldGrid &      grid,
       const SearchSettings & settings,
       const long             index[3],
       std::size_t            voxel,
       double &               error,
       float *                out)
{
  return grid.Diagonal ? SearchVoxelAligned(grid, settings, index, voxel, error, out)
                       : SearchVoxel(grid, settings, index, voxel, error, out);
}

inline void
VoxelIndex(const FieldGrid & grid, std::size_t voxel, long index[3])
{
  const long v = static_cast<long>(voxel);
  index[0] = grid.Start[0] + v % grid.Size[0];
  index[1] = grid.Start[1] + (v / grid.Size[0]) % grid.Size[1];
  index[2] = grid.Start[2] + v / (grid.Size[0] * grid.Size[1]);
}

/** Whether a voxel's search starts inside the field (then it does not depend
 * on the error of the voxel before). */
inline bool
StartsInside(const FieldGrid & grid, std::size_t voxel)
{
  long index[3];
  VoxelIndex(grid, voxel, index);
  double original[3];
  IndexToPhysicalPoint(grid, index, original);
  float guess[3];
  FirstGuess(grid, index, voxel, guess);
  double mapped[3];
  for (unsigned j = 0; j < 3; ++j)
  {
    mapped[j] = original[j] + guess[j];
  }
  double continuous[3];
  return ToContinuousIndex(grid, mapped, continuous);
}

/** The error the voxel before `first` ends with, as the raster-order pass
 * leaves it: recomputed from the nearest earlier voxel that starts inside. */
double
InheritedError(const FieldGrid & grid, const SearchSettings & settings, std::size_t first)
{
  if (first == 0 || StartsInside(grid, first))
  {
    return 0.0;
  }
  std::size_t from = first - 1;
  while (from > 0 && !StartsInside(grid, from))
  {
    --from;
  }
  double error = 0.0;
  for (std::size_t v = from; v < first; ++v)
  {
    long index[3];
    VoxelIndex(grid, v, index);
    Search(grid, settings, index, v, error, nullptr);
  }
  return error;
}

} // namespace

void
InverseDisplacementFieldImageFilter::GenerateInputRequestedRegion()
{
  Superclass::GenerateInputRequestedRegion();
  if (auto * input = const_cast<FieldType *>(this->GetInput()))
  {
    input->SetRequestedRegionToLargestPossibleRegion();
  }
}

void
InverseDisplacementFieldImageFilter::EnlargeOutputRequestedRegion(itk::DataObject * output)
{
  Superclass::EnlargeOutputRequestedRegion(output);
  output->SetRequestedRegionToLargestPossibleRegion();
}

void
InverseDisplacementFieldImageFilter::GenerateData()
{
  const FieldType * input = this->GetInput();
  if (input == nullptr)
  {
    itkExceptionMacro(<< "Input is missing");
  }
  if (input->GetBufferedRegion() != input->GetLargestPossibleRegion())
  {
    itkExceptionMacro(<< "The displacement field is not held in memory over its whole region");
  }
  FieldType * output = this->GetOutput();
  output->SetBufferedRegion(output->GetRequestedRegion());
  output->Allocate();
  if (input->GetBufferedRegion().GetNumberOfPixels() == 0)
  {
    return;
  }

  const FieldGrid      grid = MakeFieldGrid(input);
  const SearchSettings settings { m_NumberOfIterations, m_StopValue, input->GetSpacing()[0] };
  float *              out = output->GetBufferPointer()->GetDataPointer();
  const bool           guessOnly = m_NumberOfIterations == 0;

  const auto slice = [&](itk::SizeValueType z)
  {
    const std::size_t first = static_cast<std::size_t>(z) * grid.SliceVoxels;
    const std::size_t end = first + grid.SliceVoxels;
    double            error = guessOnly ? 0.0 : InheritedError(grid, settings, first);
    for (std::size_t v = first; v < end; ++v)
    {
      long index[3];
      VoxelIndex(grid, v, index);
      if (guessOnly)
      {
        FirstGuess(grid, index, v, out + 3 * v);
      }
      else
      {
        Search(grid, settings, index, v, error, out + 3 * v);
      }
    }
  };
  // Slices of very different cost (the search is long only where the field
  // moves much): many more work units than threads, taken in turn.
  const unsigned           threads = std::max(1U, itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads());
  const unsigned           units = static_cast<unsigned>(std::min<long>(
    grid.Size[2], std::min<long>(4L * threads, itk::MultiThreaderBase::GetGlobalMaximumNumberOfThreads())));
  itk::MultiThreaderBase * threader = this->GetMultiThreader();
  threader->SetNumberOfWorkUnits(std::max(1U, units));
  threader->ParallelizeArray(0, static_cast<itk::SizeValueType>(grid.Size[2]), slice, nullptr);
}

void
InverseDisplacementFieldImageFilter::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "NumberOfIterations: " << m_NumberOfIterations << std::endl;
  os << indent << "StopValue: " << m_StopValue << std::endl;
}
