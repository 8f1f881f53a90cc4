// The contrast agent's explicit Euler steps: the start concentration, the vectorised row update,
// and the steps over the whole volume or over the runs of voxels that can change, on the workers.

#include "enhancement/ContrastEnhancementFilter.h"

#include "common/MersenneTwister.h"

#include <itkImageRegionSplitterSlowDimension.h>

#include <algorithm>

namespace
{

/** The explicit Euler update of the voxels [begin, end) of one grid row, none of them on a
 * face of the volume. Single precision, like the program's other diffusion kernels; plain
 * buffers, neighbours by index arithmetic (strides sy, sz), and no branch, so that the
 * compiler vectorises the loop. */
void
EulerStepRow(const float * __restrict u,
             const float * __restrict D,
             const unsigned char * __restrict growth,
             const unsigned char * __restrict death,
             float * __restrict next,
             long  begin,
             long  end,
             long  sy,
             long  sz,
             float hx2,
             float hy2,
             float hz2,
             float grow,
             float decay,
             float dt)
{
  for (long i = begin; i < end; ++i)
  {
    const float uc = u[i];
    const float dc = D[i];
    // Face coefficients are the means of the two voxels that share the face.
    const float ax = ((D[i + 1] + dc) / 2 * (u[i + 1] - uc) - (D[i - 1] + dc) / 2 * (uc - u[i - 1])) / hx2;
    const float ay = ((D[i + sy] + dc) / 2 * (u[i + sy] - uc) - (D[i - sy] + dc) / 2 * (uc - u[i - sy])) / hy2;
    const float az = ((D[i + sz] + dc) / 2 * (u[i + sz] - uc) - (D[i - sz] + dc) / 2 * (uc - u[i - sz])) / hz2;
    const float g = growth[i] == 1 ? grow * uc * (1 - uc) : 0.0f;
    const float q = death[i] == 1 ? decay * uc : 0.0f;
    const float v = uc + (g + (ax + ay + az) - q) * dt;
    next[i] = std::min(std::max(v, 0.0f), 1.0f);
  }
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
  for (std::size_t i = 0; i < voxels; ++i)
  {
    if (tumour[i] > 1e-20 || vessel[i] > 1e-20)
    {
      coefficient[i] = tumour[i] > vessel[i] ? 0.5f : 0.25f;
    }
  }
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

  const auto  spacing = m_Concentration->GetSpacing();
  const float hx2 = static_cast<float>(spacing[0] * spacing[0]);
  const float hy2 = static_cast<float>(spacing[1] * spacing[1]);
  const float hz2 = static_cast<float>(spacing[2] * spacing[2]);
  const float grow = static_cast<float>(m_GrowCoefficient);
  const float decay = static_cast<float>(m_DeathCoefficient);
  const float dt = static_cast<float>(m_TimeStep);
  const long  sy = n[0];
  const long  sz = n[0] * n[1];

  const float *         u = m_Concentration->GetBufferPointer();
  const float *         D = m_DiffusionCoefficients->GetBufferPointer();
  const unsigned char * growth = m_GrowthMask->GetBufferPointer();
  const unsigned char * death = m_DeathMask->GetBufferPointer();
  float *               next = m_NextConcentration->GetBufferPointer();
  for (long z = first[2]; z < last[2]; ++z)
  {
    for (long y = first[1]; y < last[1]; ++y)
    {
      const long row = y * sy + z * sz;
      EulerStepRow(u, D, growth, death, next, row + first[0], row + last[0], sy, sz, hx2, hy2, hz2, grow, decay, dt);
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
  const auto            size = m_Concentration->GetBufferedRegion().GetSize();
  const auto            spacing = m_Concentration->GetSpacing();
  const float           hx2 = static_cast<float>(spacing[0] * spacing[0]);
  const float           hy2 = static_cast<float>(spacing[1] * spacing[1]);
  const float           hz2 = static_cast<float>(spacing[2] * spacing[2]);
  const float           grow = static_cast<float>(m_GrowCoefficient);
  const float           decay = static_cast<float>(m_DeathCoefficient);
  const float           dt = static_cast<float>(m_TimeStep);
  const long            sy = static_cast<long>(size[0]);
  const long            sz = static_cast<long>(size[0] * size[1]);
  const float *         u = m_Concentration->GetBufferPointer();
  const float *         D = m_DiffusionCoefficients->GetBufferPointer();
  const unsigned char * growth = m_GrowthMask->GetBufferPointer();
  const unsigned char * death = m_DeathMask->GetBufferPointer();
  float *               next = m_NextConcentration->GetBufferPointer();
  for (std::size_t r = first; r < last; ++r)
  {
    EulerStepRow(u,
                 D,
                 growth,
                 death,
                 next,
                 m_ChangingRuns[r].first,
                 m_ChangingRuns[r].second,
                 sy,
                 sz,
                 hx2,
                 hy2,
                 hz2,
                 grow,
                 decay,
                 dt);
  }
}
