// The contrast agent's explicit Euler steps: the start concentration, the vectorised row update,
// and the steps over the whole volume or over the runs of voxels that can change, on the workers,
// one step at a time or blocked in time (a few steps per pass over the planes, for the cache).

#include "enhancement/ContrastEnhancementFilter.h"

#include "common/MersenneTwister.h"
#include "common/ParallelBlocks.h"

#include <itkImageRegionSplitterSlowDimension.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace
{

/** Steps of one round of the blocked stepping: each plane's data are brought into the
 * cache once a round, not once a step. */
constexpr int StepsPerRound = 16;

/** The constants of one Euler step. */
struct StepConstants
{
  long  sy, sz;
  float hx2, hy2, hz2, grow, decay, dt;
  /** Each squared spacing is a power of two: dividing by it and multiplying by its
   * reciprocal (rx, ry, rz, exact) give the same bits, and a product costs far less. */
  bool  exactReciprocals;
  float rx, ry, rz;
  /** Whether the row update runs in vectors of eight floats. */
  bool wide;
};

/** x / h, or x * r where r = 1 / h exactly and h is a power of two (the same bits). */
template<bool TReciprocal>
inline float
Over(float x, float h, float r)
{
  return TReciprocal ? x * r : x / h;
}

/** The explicit Euler update of the voxels [begin, end) of one grid row, none of them on a
 * face of the volume. Single precision, like the program's other diffusion kernels; plain
 * buffers, neighbours by index arithmetic (stride sy within a plane; the planes below and
 * above come as their own pointers, so that a plane may live in any buffer), and no branch,
 * so that the compiler vectorises the loop. Every pointer points at the start of the row's
 * plane: u, below and above the concentration of the plane and of its neighbours, D, growth
 * and death the plane's own (D is read one plane below and above as well, at offset -+sz),
 * next the plane of the next concentration. */
template<bool TReciprocal>
inline __attribute__((always_inline)) void
EulerStepRowBody(const StepConstants & c,
               const float * __restrict u,
               const float * __restrict below,
               const float * __restrict above,
               const float * __restrict D,
               const unsigned char * __restrict growth,
               const unsigned char * __restrict death,
               float * __restrict next,
               long begin,
               long end)
{
  const long  sy = c.sy, sz = c.sz;
  const float hx2 = c.hx2, hy2 = c.hy2, hz2 = c.hz2, rx = c.rx, ry = c.ry, rz = c.rz;
  const float grow = c.grow, decay = c.decay, dt = c.dt;
  for (long i = begin; i < end; ++i)
  {
    const float uc = u[i];
    const float dc = D[i];
    // Face coefficients are the means of the two voxels that share the face.
    const float ax =
      Over<TReciprocal>((D[i + 1] + dc) / 2 * (u[i + 1] - uc) - (D[i - 1] + dc) / 2 * (uc - u[i - 1]), hx2, rx);
    const float ay =
      Over<TReciprocal>((D[i + sy] + dc) / 2 * (u[i + sy] - uc) - (D[i - sy] + dc) / 2 * (uc - u[i - sy]), hy2, ry);
    const float az =
      Over<TReciprocal>((D[i + sz] + dc) / 2 * (above[i] - uc) - (D[i - sz] + dc) / 2 * (uc - below[i]), hz2, rz);
    const float g = growth[i] == 1 ? grow * uc * (1 - uc) : 0.0f;
    const float q = death[i] == 1 ? decay * uc : 0.0f;
    const float v = uc + (g + (ax + ay + az) - q) * dt;
    next[i] = std::min(std::max(v, 0.0f), 1.0f);
  }
}

template<bool TReciprocal>
void
EulerStepRowOf(const StepConstants & c,
               const float *         u,
               const float *         below,
               const float *         above,
               const float *         D,
               const unsigned char * growth,
               const unsigned char * death,
               float *               next,
               long                  begin,
               long                  end)
{
  EulerStepRowBody<TReciprocal>(c, u, below, above, D, growth, death, next, begin, end);
}

/** The same row update in vectors of eight floats, for processors with them.
 * Every lane performs the same single-precision operations in the same order
 * (no fused multiply-add is enabled), so the bits are those of the four-wide
 * loop. */
template<bool TReciprocal>
__attribute__((target("avx2"))) void
EulerStepRowWideOf(const StepConstants & c,
                   const float *         u,
                   const float *         below,
                   const float *         above,
                   const float *         D,
                   const unsigned char * growth,
                   const unsigned char * death,
                   float *               next,
                   long                  begin,
                   long                  end)
{
  EulerStepRowBody<TReciprocal>(c, u, below, above, D, growth, death, next, begin, end);
}

/** Whether the processor has eight-float vectors (checked once). */
bool
HasWideVectors()
{
  static const bool wide = __builtin_cpu_supports("avx2");
  return wide;
}

inline void
EulerStepRow(const StepConstants & c,
             const float *         u,
             const float *         below,
             const float *         above,
             const float *         D,
             const unsigned char * growth,
             const unsigned char * death,
             float *               next,
             long                  begin,
             long                  end)
{
  const bool wide = c.wide;
  if (c.exactReciprocals)
  {
    (wide ? EulerStepRowWideOf<true> : EulerStepRowOf<true>)(c, u, below, above, D, growth, death, next, begin, end);
  }
  else
  {
    (wide ? EulerStepRowWideOf<false> : EulerStepRowOf<false>)(c, u, below, above, D, growth, death, next, begin, end);
  }
}

/** True when h is a power of two whose reciprocal is a normal float. */
bool
IsPowerOfTwo(float h)
{
  if (!(h > 0.0f) || !std::isfinite(h))
  {
    return false;
  }
  int         exponent = 0;
  const float mantissa = std::frexp(h, &exponent);
  return mantissa == 0.5f && exponent > -120 && exponent < 120;
}

StepConstants
StepConstantsOf(const itk::Image<float, 3> * image, double grow, double decay, double dt, bool wide)
{
  const auto    size = image->GetBufferedRegion().GetSize();
  const auto    spacing = image->GetSpacing();
  StepConstants c;
  c.sy = static_cast<long>(size[0]);
  c.sz = static_cast<long>(size[0] * size[1]);
  c.hx2 = static_cast<float>(spacing[0] * spacing[0]);
  c.hy2 = static_cast<float>(spacing[1] * spacing[1]);
  c.hz2 = static_cast<float>(spacing[2] * spacing[2]);
  c.grow = static_cast<float>(grow);
  c.decay = static_cast<float>(decay);
  c.dt = static_cast<float>(dt);
  c.exactReciprocals = IsPowerOfTwo(c.hx2) && IsPowerOfTwo(c.hy2) && IsPowerOfTwo(c.hz2);
  c.rx = 1.0f / c.hx2;
  c.ry = 1.0f / c.hy2;
  c.rz = 1.0f / c.hz2;
  c.wide = wide && HasWideVectors();
  return c;
}

/** EulerStepRow on the in-plane offsets [begin, end) of plane z of whole-volume buffers. */
inline void
EulerStepVolumeRow(const StepConstants & c,
                   const float *         u,
                   const float *         D,
                   const unsigned char * growth,
                   const unsigned char * death,
                   float *               next,
                   long                  z,
                   long                  begin,
                   long                  end)
{
  const long plane = z * c.sz;
  EulerStepRow(c,
               u + plane,
               u + plane - c.sz,
               u + plane + c.sz,
               D + plane,
               growth + plane,
               death + plane,
               next + plane,
               begin,
               end);
}

} // namespace

void
ContrastEnhancementFilter::Initialize()
{
  this->ComputeSeedMasks();

  m_Concentration = this->NewProbabilityImage();
  m_NextConcentration = this->NewProbabilityImage();
  MersenneTwister * random = MersenneTwister::GetGlobalInstance();
  float *           u = m_Concentration->GetBufferPointer();
  const std::size_t voxels = m_Concentration->GetBufferedRegion().GetNumberOfPixels();
  for (std::size_t i = 0; i < voxels; ++i)
  {
    u[i] = static_cast<float>(random->RandomUniform());
  }

  // Enhancement spreads faster through tumour than through vessels, and not elsewhere.
  m_DiffusionCoefficients = this->NewProbabilityImage();
  float *       coefficient = m_DiffusionCoefficients->GetBufferPointer();
  const float * tumour = m_InputProbabilities[4]->GetBufferPointer();
  const float * vessel = m_VesselProbability->GetBufferPointer();
  ParallelBlocks(voxels, [=](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
    {
      if (tumour[i] > 1e-20 || vessel[i] > 1e-20)
      {
        coefficient[i] = tumour[i] > vessel[i] ? 0.5f : 0.25f;
      }
    }
  });
}

void
ContrastEnhancementFilter::ClearNextConcentrationFaces()
{
  const auto size = m_NextConcentration->GetBufferedRegion().GetSize();
  const long nx = static_cast<long>(size[0]), ny = static_cast<long>(size[1]), nz = static_cast<long>(size[2]);
  float *    next = m_NextConcentration->GetBufferPointer();
  if (nx < 3 || ny < 3 || nz < 3)
  {
    m_NextConcentration->FillBuffer(0.0f);
    return;
  }
  const long slice = nx * ny;
  std::fill(next, next + slice, 0.0f);
  std::fill(next + (nz - 1) * slice, next + nz * slice, 0.0f);
  for (long z = 1; z < nz - 1; ++z)
  {
    float * plane = next + z * slice;
    std::fill(plane, plane + nx, 0.0f);
    std::fill(plane + (ny - 1) * nx, plane + ny * nx, 0.0f);
    for (long y = 1; y < ny - 1; ++y)
    {
      plane[y * nx] = 0.0f;
      plane[y * nx + nx - 1] = 0.0f;
    }
  }
}

void
ContrastEnhancementFilter::Iterate()
{
  const RegionType region = m_InputProbabilities[0]->GetLargestPossibleRegion();
  const unsigned   threads = std::max(1U, itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads());
  const unsigned   requested = std::max(2U, 3 * (threads / 4));
  auto             splitter = itk::ImageRegionSplitterSlowDimension::New();
  const unsigned   pieces = splitter->GetNumberOfSplits(region, requested);
  m_WorkerRegions.Clear();
  for (unsigned r = 0; r < pieces; ++r)
  {
    RegionType piece = region;
    splitter->GetSplit(r, pieces, piece);
    m_WorkerRegions.Append(piece);
  }

  // Every voxel off the faces is rewritten below, so clearing the faces clears the image.
  this->ClearNextConcentrationFaces();

  // Never more threads at once than the toolkit's thread setting allows; a thread may take
  // several regions. Regions are disjoint, so no voxel is written twice and no lock is needed.
  auto threader = itk::MultiThreaderBase::New();
  threader->SetMaximumNumberOfThreads(threads);
  threader->SetNumberOfWorkUnits(std::min(pieces, threads));
  threader->SetSingleMethod(&ContrastEnhancementFilter::IterateThreaderCallback, this);
  threader->SingleMethodExecute();

  std::swap(m_Concentration, m_NextConcentration);
}

ITK_THREAD_RETURN_FUNCTION_CALL_CONVENTION
ContrastEnhancementFilter::IterateThreaderCallback(void * arg)
{
  auto *         info = static_cast<itk::MultiThreaderBase::WorkUnitInfo *>(arg);
  auto *         self = static_cast<ContrastEnhancementFilter *>(info->UserData);
  const unsigned pieces = self->m_WorkerRegions.GetSize();
  for (unsigned r = info->WorkUnitID; r < pieces; r += info->NumberOfWorkUnits)
  {
    self->IterateRegion(self->m_WorkerRegions[r]);
  }
  return ITK_THREAD_RETURN_DEFAULT_VALUE;
}

void
ContrastEnhancementFilter::IterateRegion(const RegionType & piece)
{
  const RegionType whole = m_Concentration->GetBufferedRegion();
  const auto       size = whole.GetSize();
  const long       n[3] = { static_cast<long>(size[0]), static_cast<long>(size[1]), static_cast<long>(size[2]) };
  long             first[3], last[3];
  for (int a = 0; a < 3; ++a)
  {
    const long begin = piece.GetIndex(a) - whole.GetIndex(a);
    first[a] = std::max(begin, 1L);
    last[a] = std::min(begin + static_cast<long>(piece.GetSize(a)), n[a] - 1);
    if (first[a] >= last[a])
    {
      return;
    }
  }

  const StepConstants   c = StepConstantsOf(m_Concentration, m_GrowCoefficient, m_DeathCoefficient, m_TimeStep, m_WideVectors);
  const float *         u = m_Concentration->GetBufferPointer();
  const float *         D = m_DiffusionCoefficients->GetBufferPointer();
  const unsigned char * growth = m_GrowthMask->GetBufferPointer();
  const unsigned char * death = m_DeathMask->GetBufferPointer();
  float *               next = m_NextConcentration->GetBufferPointer();
  for (long z = first[2]; z < last[2]; ++z)
  {
    for (long y = first[1]; y < last[1]; ++y)
    {
      const long row = y * c.sy;
      EulerStepVolumeRow(c, u, D, growth, death, next, z, row + first[0], row + last[0]);
    }
  }
}

void
ContrastEnhancementFilter::ComputeChangingRuns()
{
  const auto    size = m_Concentration->GetBufferedRegion().GetSize();
  const long    nx = static_cast<long>(size[0]), ny = static_cast<long>(size[1]), nz = static_cast<long>(size[2]);
  const long    sy = nx;
  const long    sz = nx * ny;
  const float * D = m_DiffusionCoefficients->GetBufferPointer();
  const unsigned char * growth = m_GrowthMask->GetBufferPointer();
  const unsigned char * death = m_DeathMask->GetBufferPointer();
  // A voxel without a coefficient at itself and its six face neighbours, and
  // without a seed, gets 0 * (finite difference) from every face, no growth and
  // no decay: its update adds exactly 0.
  const auto changing = [&](long i)
  {
    return D[i] != 0.0f || D[i - 1] != 0.0f || D[i + 1] != 0.0f || D[i - sy] != 0.0f || D[i + sy] != 0.0f ||
           D[i - sz] != 0.0f || D[i + sz] != 0.0f || growth[i] == 1 || death[i] == 1;
  };
  constexpr long MaximumRunGap = 8;
  m_ChangingRuns.clear();
  std::size_t voxels = 0;
  for (long z = 1; z < nz - 1; ++z)
  {
    for (long y = 1; y < ny - 1; ++y)
    {
      const long row = y * sy + z * sz;
      long       x = 1;
      while (x < nx - 1)
      {
        while (x < nx - 1 && !changing(row + x))
        {
          ++x;
        }
        const long begin = x;
        while (x < nx - 1 && changing(row + x))
        {
          ++x;
        }
        if (x > begin)
        {
          // Short gaps in a row join the runs around them: their voxels get
          // the same exact 0 update in a run, and longer runs vectorise.
          if (!m_ChangingRuns.empty() && m_ChangingRuns.back().first >= row &&
              m_ChangingRuns.back().second >= row + begin - MaximumRunGap)
          {
            voxels += static_cast<std::size_t>(row + x - m_ChangingRuns.back().second);
            m_ChangingRuns.back().second = row + x;
          }
          else
          {
            m_ChangingRuns.emplace_back(row + begin, row + x);
            voxels += static_cast<std::size_t>(x - begin);
          }
        }
      }
    }
  }
  // Shares of about equal voxel counts, one per worker.
  const unsigned workers = std::max(1U, itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads());
  m_RunShares.assign(1, 0);
  std::size_t done = 0;
  std::size_t run = 0;
  for (unsigned w = 1; w < workers; ++w)
  {
    const std::size_t target = voxels * w / workers;
    while (run < m_ChangingRuns.size() && done < target)
    {
      done += static_cast<std::size_t>(m_ChangingRuns[run].second - m_ChangingRuns[run].first);
      ++run;
    }
    m_RunShares.push_back(run);
  }
  m_RunShares.push_back(m_ChangingRuns.size());
}

void
ContrastEnhancementFilter::IterateChangingRuns(bool clearFaces)
{
  if (clearFaces)
  {
    this->ClearNextConcentrationFaces();
  }
  const unsigned workers = static_cast<unsigned>(m_RunShares.size() - 1);
  if (workers <= 1)
  {
    this->IterateRuns(0, m_ChangingRuns.size());
  }
  else
  {
    auto threader = itk::MultiThreaderBase::New();
    threader->SetMaximumNumberOfThreads(workers);
    threader->SetNumberOfWorkUnits(workers);
    threader->SetSingleMethod(&ContrastEnhancementFilter::IterateRunsThreaderCallback, this);
    threader->SingleMethodExecute();
  }
  std::swap(m_Concentration, m_NextConcentration);
}

ITK_THREAD_RETURN_FUNCTION_CALL_CONVENTION
ContrastEnhancementFilter::IterateRunsThreaderCallback(void * arg)
{
  auto *         info = static_cast<itk::MultiThreaderBase::WorkUnitInfo *>(arg);
  auto *         self = static_cast<ContrastEnhancementFilter *>(info->UserData);
  const unsigned shares = static_cast<unsigned>(self->m_RunShares.size() - 1);
  // The threader may run fewer work units than asked: each takes every
  // NumberOfWorkUnits-th share.
  for (unsigned s = info->WorkUnitID; s < shares; s += info->NumberOfWorkUnits)
  {
    self->IterateRuns(self->m_RunShares[s], self->m_RunShares[s + 1]);
  }
  return ITK_THREAD_RETURN_DEFAULT_VALUE;
}

void
ContrastEnhancementFilter::IterateRuns(std::size_t first, std::size_t last)
{
  const StepConstants   c = StepConstantsOf(m_Concentration, m_GrowCoefficient, m_DeathCoefficient, m_TimeStep, m_WideVectors);
  const float *         u = m_Concentration->GetBufferPointer();
  const float *         D = m_DiffusionCoefficients->GetBufferPointer();
  const unsigned char * growth = m_GrowthMask->GetBufferPointer();
  const unsigned char * death = m_DeathMask->GetBufferPointer();
  float *               next = m_NextConcentration->GetBufferPointer();
  for (std::size_t r = first; r < last; ++r)
  {
    const long z = m_ChangingRuns[r].first / c.sz;
    const long plane = z * c.sz;
    EulerStepVolumeRow(
      c, u, D, growth, death, next, z, m_ChangingRuns[r].first - plane, m_ChangingRuns[r].second - plane);
  }
}

void
ContrastEnhancementFilter::IterateChangingRunsBlocked(int steps)
{
  if (steps <= 0)
  {
    return;
  }
  const auto          size = m_Concentration->GetBufferedRegion().GetSize();
  const long          nz = static_cast<long>(size[2]);
  const StepConstants c = StepConstantsOf(m_Concentration, m_GrowCoefficient, m_DeathCoefficient, m_TimeStep, m_WideVectors);
  const std::size_t   planeBytes = static_cast<std::size_t>(c.sz) * sizeof(float);

  // The first run of each plane (runs are in storage order, one row each).
  std::vector<std::size_t> planeRuns(static_cast<std::size_t>(nz) + 1, m_ChangingRuns.size());
  for (std::size_t r = m_ChangingRuns.size(); r-- > 0;)
  {
    planeRuns[static_cast<std::size_t>(m_ChangingRuns[r].first / c.sz)] = r;
  }
  for (long z = nz - 1; z >= 0; --z)
  {
    planeRuns[z] = std::min(planeRuns[z], planeRuns[z + 1]);
  }

  // Slabs of planes of about equal numbers of changing voxels, one per worker.
  const unsigned    workers = std::max(1U, itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads());
  std::vector<long> planeVoxels(static_cast<std::size_t>(nz), 0);
  long              total = 0;
  for (const auto & run : m_ChangingRuns)
  {
    planeVoxels[run.first / c.sz] += run.second - run.first;
    total += run.second - run.first;
  }
  std::vector<std::pair<long, long>> slabs;
  {
    long lo = 1, done = 0;
    for (unsigned w = 1; w <= workers && lo < nz - 1; ++w)
    {
      long       hi = lo;
      const long target = w == workers ? total : total * static_cast<long>(w) / static_cast<long>(workers);
      while (hi < nz - 1 && (done < target || hi == lo))
      {
        done += planeVoxels[hi];
        ++hi;
      }
      if (w == workers)
      {
        hi = nz - 1;
      }
      slabs.emplace_back(lo, hi);
      lo = hi;
    }
  }

  // A slab's steps of one round reach planes up to StepsPerRound beyond its ends (a
  // shrinking margin: one plane less each step). The slab computes those margin planes
  // again itself, from copies of their start values, in buffers of its own: the shared
  // buffers hold only the slab's own planes, and no slab waits for another in a round.
  // The copies hold both buffers' constant voxels too (equal in both), for every plane
  // of the margin; only the start values are copied again each round.
  struct Margins
  {
    std::vector<float> Low[2], High[2];
  };
  std::vector<Margins> margins(slabs.size());
  const std::size_t    marginFloats = static_cast<std::size_t>(StepsPerRound) * static_cast<std::size_t>(c.sz);
  const auto           lowMargin = [&](std::size_t s) { return std::max(1L, slabs[s].first - StepsPerRound); };
  const auto           highMargin = [&](std::size_t s) { return std::min(nz - 1, slabs[s].second + StepsPerRound); };
  auto                 threader = itk::MultiThreaderBase::New();
  const auto           copyMargins = [&](std::size_t s, bool both)
  {
    const float * current = m_Concentration->GetBufferPointer();
    Margins &     m = margins[s];
    for (int p = 0; p < (both ? 2 : 1); ++p)
    {
      if (m.Low[p].empty())
      {
        m.Low[p].resize(marginFloats);
        m.High[p].resize(marginFloats);
      }
      for (long z = lowMargin(s); z < slabs[s].first; ++z)
      {
        std::memcpy(&m.Low[p][static_cast<std::size_t>(z - (slabs[s].first - StepsPerRound)) * c.sz],
                    current + z * c.sz,
                    planeBytes);
      }
      for (long z = slabs[s].second; z < highMargin(s); ++z)
      {
        std::memcpy(&m.High[p][static_cast<std::size_t>(z - slabs[s].second) * c.sz], current + z * c.sz, planeBytes);
      }
    }
  };
  if (slabs.size() > 1)
  {
    threader->ParallelizeArray(
      0, slabs.size(), [&](itk::SizeValueType s) { copyMargins(s, true); }, nullptr);
  }

  const float *         D = m_DiffusionCoefficients->GetBufferPointer();
  const unsigned char * growth = m_GrowthMask->GetBufferPointer();
  const unsigned char * death = m_DeathMask->GetBufferPointer();
  for (int done = 0; done < steps; done += StepsPerRound)
  {
    const int k = std::min(StepsPerRound, steps - done);
    if (done > 0 && slabs.size() > 1)
    {
      threader->ParallelizeArray(
        0, slabs.size(), [&](itk::SizeValueType s) { copyMargins(s, false); }, nullptr);
    }
    // Buffer 0 holds the round's start, step j goes to buffer j % 2.
    float * const buffers[2] = { m_Concentration->GetBufferPointer(), m_NextConcentration->GetBufferPointer() };
    const auto    round = [&](itk::SizeValueType s)
    {
      const long lo = slabs[s].first, hi = slabs[s].second;
      Margins &  m = margins[s];
      const auto plane = [&](long z, int p) -> float *
      {
        if (z < lo && z > 0)
        {
          return &m.Low[p][static_cast<std::size_t>(z - (lo - StepsPerRound)) * c.sz];
        }
        if (z >= hi && z < nz - 1)
        {
          return &m.High[p][static_cast<std::size_t>(z - hi) * c.sz];
        }
        return buffers[p] + z * c.sz;
      };
      // Step j covers the planes [first(j), last(j)): its margin shrinks by one plane a step.
      const auto first = [&](int j) { return std::max(1L, lo - (k - j)); };
      const auto last = [&](int j) { return std::min(nz - 1, hi + (k - j)); };
      // Wavefront: in wave t, step j computes plane first(1) + t - (j - 1), steps in
      // ascending order. The plane above at step j - 1 is then done (earlier in the same
      // wave), and the value a step overwrites (two steps back) has been read by all
      // three planes of the step in between.
      const long start = first(1);
      const long waves = last(1) - start + k;
      for (long t = 0; t < waves; ++t)
      {
        for (int j = 1; j <= k; ++j)
        {
          const long z = start + t - (j - 1);
          if (z < first(j) || z >= last(j))
          {
            continue;
          }
          const int     in = (j - 1) % 2, out = j % 2;
          const float * u = plane(z, in);
          const float * below = plane(z - 1, in);
          const float * above = plane(z + 1, in);
          float *       next = plane(z, out);
          const long    offset = z * c.sz;
          for (std::size_t r = planeRuns[z]; r < planeRuns[z + 1]; ++r)
          {
            EulerStepRow(c,
                         u,
                         below,
                         above,
                         D + offset,
                         growth + offset,
                         death + offset,
                         next,
                         m_ChangingRuns[r].first - offset,
                         m_ChangingRuns[r].second - offset);
          }
        }
      }
    };
    if (slabs.size() > 1)
    {
      threader->ParallelizeArray(0, slabs.size(), round, nullptr);
    }
    else
    {
      round(0);
    }
    if (k % 2 == 1)
    {
      std::swap(m_Concentration, m_NextConcentration);
    }
  }
}
