#include "filters/InverseDisplacementFieldImageFilter.h"

#include "filters/InverseFieldSums.h"

#include <itkMultiThreaderBase.h>

#include <algorithm>
#include <cmath>

namespace
{

using namespace inverse_field_detail;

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

/** Where a voxel's search starts: the voxel's point `original`, moved by
 * the first guess to `mapped`. */
inline void
SearchStart(const FieldGrid & grid, const long index[3], std::size_t voxel, double original[3], double mapped[3])
{
  IndexToPhysicalPoint(grid, index, original);
  float guess[3];
  FirstGuess(grid, index, voxel, guess);
  for (unsigned j = 0; j < 3; ++j)
  {
    mapped[j] = original[j] + guess[j];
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
  double mapped[3];
  SearchStart(grid, index, voxel, original, mapped);
  double best[3] = { mapped[0], mapped[1], mapped[2] };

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
  double mapped[3];
  SearchStart(grid, index, voxel, original, mapped);
  double best[3] = { mapped[0], mapped[1], mapped[2] };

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

#ifdef QUELLIX_INVERSE_WIDE

/** The search state the trials of one axis read and update. */
struct WideSearch
{
  const FieldGrid * Grid;
  double            Original[3];
  __m256d           Target; // (Original, 0)
  double            Error;
  double            Bound;
  double            Best[3];
};

inline double
SquaredBound(double e)
{
  // A trial's squared error of at least error^2 has a root of at least error,
  // also once rounded: no root is needed to reject it. The bound lies above
  // error^2 despite its own rounding, for errors far from underflow.
  return e > 1e-100 ? e * e * (1.0 + 0x1p-50) : HUGE_VAL;
}

/** A trial point, its samples and its vector sum. */
struct Trial
{
  double            Point[3];
  const AxisPoint * Axis[3];
  __m256d           Sum;
  double            FirstSeven;
};

/** One trial: its squared error from the vector sum (or from the scalar sum
 * where the vector one is not shown equal), then the test of the search. */
__attribute__((target("avx2"), always_inline)) inline void
TakeTrial(WideSearch &      search,
          const double      point[3],
          const AxisPoint * x,
          const AxisPoint * y,
          const AxisPoint * z,
          __m256d           sum,
          double            firstSeven)
{
  if (!(x->Inside && y->Inside && z->Inside))
  {
    return;
  }
  double e;
  if (!VectorSumHolds(*x, *y, *z, firstSeven))
  {
    const AxisSample sample[3] = { x->Sample, y->Sample, z->Sample };
    double           forward[3];
    InterpolateSamples<false>(*search.Grid, sample, forward);
    e = 0;
    for (unsigned l = 0; l < 3; ++l)
    {
      e += std::pow(point[l] + forward[l] - search.Original[l], 2);
    }
  }
  else
  {
    const __m256d p = _mm256_setr_pd(point[0], point[1], point[2], 0.0);
    const __m256d difference = _mm256_sub_pd(_mm256_add_pd(p, sum), search.Target);
    const __m256d square = _mm256_mul_pd(difference, difference);
    const __m128d low = _mm256_castpd256_pd128(square);
    // 0 + a^2 is a^2 for every square (none is -0).
    e = _mm_cvtsd_f64(low) + _mm_cvtsd_f64(_mm_unpackhi_pd(low, low)) +
        _mm_cvtsd_f64(_mm256_extractf128_pd(square, 1));
  }
  if (!(e < search.Bound))
  {
    return;
  }
  e = std::sqrt(e);
  if (e < search.Error)
  {
    search.Error = e;
    search.Bound = SquaredBound(e);
    for (unsigned l = 0; l < 3; ++l)
    {
      search.Best[l] = point[l];
    }
  }
}

/** The two trials along axis K from `moved` (the point with the axes before K
 * already stepped and back): one step up, then one down, in that order. The
 * other two axes' samples are shared by both trials. */
template <unsigned K>
__attribute__((target("avx2"), always_inline)) inline void
AxisTrials(WideSearch &      search,
           double (&moved)[3],
           double            step,
           const AxisPoint * axis[3],
           AxisPoint &       up,
           AxisPoint &       down,
           Trial *           trials)
{
  const FieldGrid & grid = *search.Grid;
  double            upPoint[3] = { moved[0], moved[1], moved[2] };
  moved[K] += step;
  upPoint[K] = moved[K];
  SampleCoordinate(grid, K, moved[K], up);
  double downPoint[3] = { upPoint[0], upPoint[1], upPoint[2] };
  moved[K] -= 2 * step;
  downPoint[K] = moved[K];
  SampleCoordinate(grid, K, moved[K], down);
  moved[K] += step;

  Cell upCell, downCell;
  if (K == 0)
  {
    SetRows(grid, axis[1]->Sample, axis[2]->Sample, upCell);
    for (unsigned r = 0; r < 4; ++r)
    {
      downCell.Row[r] = upCell.Row[r];
    }
    upCell.Column[0] = up.Sample.Offset[0];
    upCell.Column[1] = up.Sample.Offset[1];
    downCell.Column[0] = down.Sample.Offset[0];
    downCell.Column[1] = down.Sample.Offset[1];
    const __m256d wy = YWeights(axis[1]->Sample);
    SetOverlaps(_mm256_mul_pd(XWeights(up.Sample), wy), axis[2]->Sample, upCell);
    SetOverlaps(_mm256_mul_pd(XWeights(down.Sample), wy), axis[2]->Sample, downCell);
  }
  else if (K == 1)
  {
    SetRows(grid, up.Sample, axis[2]->Sample, upCell);
    SetRows(grid, down.Sample, axis[2]->Sample, downCell);
    upCell.Column[0] = downCell.Column[0] = axis[0]->Sample.Offset[0];
    upCell.Column[1] = downCell.Column[1] = axis[0]->Sample.Offset[1];
    const __m256d wx = XWeights(axis[0]->Sample);
    SetOverlaps(_mm256_mul_pd(wx, YWeights(up.Sample)), axis[2]->Sample, upCell);
    SetOverlaps(_mm256_mul_pd(wx, YWeights(down.Sample)), axis[2]->Sample, downCell);
  }
  else
  {
    SetRows(grid, axis[1]->Sample, up.Sample, upCell);
    SetRows(grid, axis[1]->Sample, down.Sample, downCell);
    upCell.Column[0] = downCell.Column[0] = axis[0]->Sample.Offset[0];
    upCell.Column[1] = downCell.Column[1] = axis[0]->Sample.Offset[1];
    const __m256d pair = _mm256_mul_pd(XWeights(axis[0]->Sample), YWeights(axis[1]->Sample));
    SetOverlaps(pair, up.Sample, upCell);
    SetOverlaps(pair, down.Sample, downCell);
  }
  // A cell whose last corner is the buffer's last voxel is summed by the
  // scalar loop (see TakeTrial); its four-float loads are pointed at the
  // buffer's start so that none reads past the end.
  const unsigned other0 = K == 0 ? 1 : 0, other1 = K == 2 ? 1 : 2;
  if (axis[other0]->Last && axis[other1]->Last)
  {
    for (Cell * cell : { &upCell, &downCell })
    {
      if ((cell == &upCell ? up : down).Last)
      {
        cell->Row[0] = cell->Row[1] = cell->Row[2] = cell->Row[3] = grid.Field;
        cell->Column[0] = cell->Column[1] = 0;
      }
    }
  }
  double        upSeven, downSeven;
  const __m256d upSum = CellSum(upCell, upSeven);
  const __m256d downSum = CellSum(downCell, downSeven);
  for (unsigned d = 0; d < 3; ++d)
  {
    trials[0].Axis[d] = trials[1].Axis[d] = axis[d];
    trials[0].Point[d] = upPoint[d];
    trials[1].Point[d] = downPoint[d];
  }
  trials[0].Axis[K] = &up;
  trials[1].Axis[K] = &down;
  trials[0].Sum = upSum;
  trials[1].Sum = downSum;
  trials[0].FirstSeven = upSeven;
  trials[1].FirstSeven = downSeven;
}

/** SearchVoxelAligned with the six trials of an iteration summed in vectors,
 * trial for trial the same. The trial points of an iteration do not depend on
 * which trial is kept (the point moves only at the iteration's end), so all
 * six sums are formed before the first test; the tests then run in the same
 * order with the same strict comparisons. Needs a field of finite values (see
 * CellSum). */
__attribute__((target("avx2"))) bool
SearchVoxelAlignedWide(const FieldGrid &      grid,
                       const SearchSettings & settings,
                       const long             index[3],
                       std::size_t            voxel,
                       double &               inheritedError,
                       float *                out)
{
  WideSearch search;
  search.Grid = &grid;
  search.Error = inheritedError;
  double mapped[3];
  SearchStart(grid, index, voxel, search.Original, mapped);
  search.Target = _mm256_setr_pd(search.Original[0], search.Original[1], search.Original[2], 0.0);
  for (unsigned j = 0; j < 3; ++j)
  {
    search.Best[j] = mapped[j];
  }

  // The samples of the current point per axis; per axis of the trials, those
  // one step up, one step down, and back (up to rounding).
  AxisPoint current[3];
  for (unsigned d = 0; d < 3; ++d)
  {
    SampleCoordinate(grid, d, mapped[d], current[d]);
  }
  const bool startsInside = current[0].Inside && current[1].Inside && current[2].Inside;
  if (startsInside)
  {
    const AxisSample sample[3] = { current[0].Sample, current[1].Sample, current[2].Sample };
    double           forward[3];
    InterpolateSamples<false>(grid, sample, forward);
    search.Error = 0;
    for (unsigned j = 0; j < 3; ++j)
    {
      search.Error += std::pow(mapped[j] + forward[j] - search.Original[j], 2);
    }
    search.Error = std::sqrt(search.Error);
  }

  if (search.Error != 0.0)
  {
    search.Bound = SquaredBound(search.Error);
    bool      stillSamePoint = false;
    double    step = settings.Step;
    AxisPoint up[3], down[3], back[3];
    Trial     trials[6];
    for (unsigned i = 0; i < settings.Iterations; ++i)
    {
      if (stillSamePoint)
      {
        step = step / 2;
      }
      double            moved[3] = { mapped[0], mapped[1], mapped[2] };
      const AxisPoint * axis[3] = { &current[0], &current[1], &current[2] };
      AxisTrials<0>(search, moved, step, axis, up[0], down[0], trials + 0);
      if (moved[0] != mapped[0])
      {
        SampleCoordinate(grid, 0, moved[0], back[0]);
        axis[0] = &back[0];
      }
      AxisTrials<1>(search, moved, step, axis, up[1], down[1], trials + 2);
      if (moved[1] != mapped[1])
      {
        SampleCoordinate(grid, 1, moved[1], back[1]);
        axis[1] = &back[1];
      }
      AxisTrials<2>(search, moved, step, axis, up[2], down[2], trials + 4);
      if (moved[2] != mapped[2])
      {
        SampleCoordinate(grid, 2, moved[2], back[2]);
        axis[2] = &back[2];
      }
      for (const Trial & t : trials)
      {
        TakeTrial(search, t.Point, t.Axis[0], t.Axis[1], t.Axis[2], t.Sum, t.FirstSeven);
      }
      stillSamePoint = true;
      for (unsigned j = 0; j < 3; ++j)
      {
        // Equal values (also +0 and -0) give the same samples.
        if (search.Best[j] != moved[j])
        {
          stillSamePoint = false;
          SampleCoordinate(grid, j, search.Best[j], current[j]);
        }
        else if (axis[j] != &current[j])
        {
          current[j] = *axis[j];
        }
        mapped[j] = search.Best[j];
      }
      if (search.Error < settings.StopValue)
      {
        break;
      }
    }
  }

  if (out != nullptr)
  {
    for (unsigned k = 0; k < 3; ++k)
    {
      out[k] = static_cast<float>(mapped[k] - search.Original[k]);
    }
  }
  inheritedError = search.Error;
  return startsInside;
}

#endif

/** The search at one voxel, on the path for the grid's kind. */
inline bool
Search(const FieldGrid &      grid,
       const SearchSettings & settings,
       const long             index[3],
       std::size_t            voxel,
       double &               error,
       float *                out)
{
  if (!grid.Diagonal)
  {
    return SearchVoxel(grid, settings, index, voxel, error, out);
  }
#ifdef QUELLIX_INVERSE_WIDE
  if (grid.Wide)
  {
    return SearchVoxelAlignedWide(grid, settings, index, voxel, error, out);
  }
#endif
  return SearchVoxelAligned(grid, settings, index, voxel, error, out);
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
  double mapped[3];
  SearchStart(grid, index, voxel, original, mapped);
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

  const bool guessOnly = m_NumberOfIterations == 0;
  FieldGrid  grid = MakeFieldGrid(input);
#ifdef QUELLIX_INVERSE_WIDE
  grid.Wide = m_WideVectors && grid.Diagonal && !guessOnly && HasWideVectors() && AllFinite(grid);
#endif
  const SearchSettings settings { m_NumberOfIterations, m_StopValue, input->GetSpacing()[0] };
  float *              out = output->GetBufferPointer()->GetDataPointer();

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
  os << indent << "WideVectors: " << m_WideVectors << std::endl;
}
