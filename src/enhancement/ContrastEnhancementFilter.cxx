#include "enhancement/ContrastEnhancementFilter.h"

#include "common/ConcurrentTasks.h"

#include "common/Log.h"
#include "common/MersenneTwister.h"
#include "filters/SeparableGaussianImageFilter.h"
#include "filters/SignedDistanceMapImageFilter.h"

#include <itkBinaryBallStructuringElement.h>
#include <itkBinaryDilateImageFilter.h>
#include <itkImageRegionSplitterSlowDimension.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

namespace
{

using ProbabilityImageType = ContrastEnhancementFilter::ProbabilityImageType;
using MaskImageType = ContrastEnhancementFilter::MaskImageType;

/** Signed distances in millimetres to the masks' boundaries, negative inside, lightly
 * smoothed so that the chains' densities see no staircase of the voxel grid. */
std::vector<ProbabilityImageType::Pointer>
SmoothedSignedDistances(const std::vector<const MaskImageType *> & masks)
{
  std::vector<ProbabilityImageType::Pointer> distances = SignedDistanceMapImageFilter::ComputeMaps(masks, false, true);
  for (ProbabilityImageType::Pointer & distance : distances)
  {
    auto smoothing = SeparableGaussianImageFilter::New();
    smoothing->SetInput(distance);
    smoothing->SetVariance(0.01);
    smoothing->Update();
    distance = smoothing->GetOutput();
    distance->DisconnectPipeline();
  }
  return distances;
}

MaskImageType::Pointer
Dilate(MaskImageType * mask, int radius)
{
  using KernelType = itk::BinaryBallStructuringElement<unsigned char, 3>;
  using DilateFilterType = itk::BinaryDilateImageFilter<MaskImageType, MaskImageType, KernelType>;
  KernelType kernel;
  kernel.SetRadius(static_cast<KernelType::SizeValueType>(radius));
  kernel.CreateStructuringElement();
  auto dilate = DilateFilterType::New();
  dilate->SetInput(mask);
  dilate->SetKernel(kernel);
  dilate->SetForegroundValue(1);
  dilate->Update();
  MaskImageType::Pointer result = dilate->GetOutput();
  result->DisconnectPipeline();
  return result;
}

/** The voxel grid in index space, with storage offsets (x fastest). */
struct Grid
{
  long n[3];

  std::size_t Offset(const long index[3]) const
  {
    return static_cast<std::size_t>(index[0] + n[0] * (index[1] + n[1] * index[2]));
  }
  std::size_t Voxels() const { return static_cast<std::size_t>(n[0] * n[1] * n[2]); }
};

/** One voxel drawn uniformly from the grid, its indices drawn in the order x, y, z. */
void
DrawVoxel(MersenneTwister * random, const Grid & grid, long index[3])
{
  for (int a = 0; a < 3; ++a)
  {
    index[a] = static_cast<long>(random->RandomInteger(static_cast<uint32_t>(grid.n[a] - 1)));
  }
}

/** Metropolis random walk on the voxel grid with Gaussian proposals of the given standard
 * deviation (in voxels) towards the density `weight`. After the burn-in, every voxel the walk
 * stands on joins the mask until NumberOfSeeds voxels are set. With `onlyFirstProposal` the
 * walk stops after drawing its first proposal, which keeps the sequence of draws of every
 * mode alike up to that point. */
template<class TWeight>
void
RunMetropolisChain(MersenneTwister * random,
                   const Grid &      grid,
                   long              current[3],
                   double            standardDeviation,
                   bool              onlyFirstProposal,
                   const TWeight &   weight,
                   unsigned char *   mask)
{
  double   currentWeight = weight(grid.Offset(current));
  unsigned marked = 0;
  for (unsigned k = 0; k < ContrastEnhancementFilter::NumberOfChainIterations; ++k)
  {
    long proposal[3];
    for (int a = 0; a < 3; ++a)
    {
      const long step = static_cast<long>(random->RandomNormal(0.0, standardDeviation));
      proposal[a] = std::min(std::max(current[a] + step, 0L), grid.n[a] - 1);
    }
    if (onlyFirstProposal)
    {
      return;
    }
    const double proposalWeight = weight(grid.Offset(proposal));
    // min(1, q), written so that an undefined quotient rejects the move: a tumour without
    // depth makes the half-normal degenerate (variance 0), its weights 0 * inf, and the
    // chain then stays where it started instead of wandering through the whole volume.
    const double quotient = proposalWeight / (currentWeight + 1e-20);
    const double ratio = quotient > 1.0 ? 1.0 : quotient;
    if (random->RandomUniformOpen() <= ratio)
    {
      std::copy(proposal, proposal + 3, current);
      currentWeight = proposalWeight;
    }
    if (k >= ContrastEnhancementFilter::NumberOfBurnInIterations)
    {
      unsigned char & seed = mask[grid.Offset(current)];
      if (seed == 0)
      {
        seed = 1;
        if (++marked == ContrastEnhancementFilter::NumberOfSeeds)
        {
          return;
        }
      }
    }
  }
}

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

template<class TImage>
std::ostream &
PrintGrid(std::ostream & os, const TImage * image)
{
  const auto region = image->GetBufferedRegion();
  return os << "index " << region.GetIndex() << " size " << region.GetSize();
}

} // namespace

double
HalfNormalDensity(double v, double d)
{
  constexpr double pi = 3.1415926535898;
  if (d < 0)
  {
    if (d < -0.5)
    {
      return 0;
    }
    d = -d;
  }
  const double a = (pi - 2) / (2 * v);
  return (2 / pi) * std::sqrt(a) * std::exp(-a * d * d / pi);
}

void
ContrastEnhancementFilter::SetVesselProbability(ProbabilityImageType * vesselProbability)
{
  zelDebugMacro("setting VesselProbability to " << vesselProbability);
  if (m_VesselProbability != vesselProbability)
  {
    m_VesselProbability = vesselProbability;
    this->Modified();
  }
}

void
ContrastEnhancementFilter::SetInputProbabilities(ProbabilityList inputProbabilities)
{
  m_InputProbabilities = inputProbabilities;
  m_ModifiedFlag = true;
  this->Modified();
}

ContrastEnhancementFilter::ProbabilityList
ContrastEnhancementFilter::GetOutputProbabilities()
{
  if (m_ModifiedFlag)
  {
    this->Update();
  }
  return m_OutputProbabilities;
}

void
ContrastEnhancementFilter::Update()
{
  this->CheckInput();
  this->Initialize();
  const auto size = m_Concentration->GetBufferedRegion().GetSize();
  if (m_RestrictToChangingVoxels && m_MaximumIterations > 0 && size[0] >= 3 && size[1] >= 3 && size[2] >= 3)
  {
    // The voxels off the changing runs keep their start value in both buffers.
    this->ComputeChangingRuns();
    std::copy(m_Concentration->GetBufferPointer(),
              m_Concentration->GetBufferPointer() + m_Concentration->GetBufferedRegion().GetNumberOfPixels(),
              m_NextConcentration->GetBufferPointer());
    for (int i = 0; i < m_MaximumIterations; ++i)
    {
      // The faces of both buffers read 0 from the second step on.
      this->IterateChangingRuns(i < 2);
    }
    m_ChangingRuns.clear();
    m_ChangingRuns.shrink_to_fit();
  }
  else
  {
    for (int i = 0; i < m_MaximumIterations; ++i)
    {
      this->Iterate();
    }
  }
  this->ComputeOutputs();

  m_Concentration = nullptr;
  m_NextConcentration = nullptr;
  m_GrowthMask = nullptr;
  m_ModifiedFlag = false;
}

void
ContrastEnhancementFilter::CheckInput()
{
  if (m_InputProbabilities.GetSize() < 5)
  {
    zelObjectErrorMacro(<< "Input probabilites < 5");
  }
  if (m_VesselProbability.IsNull())
  {
    zelObjectErrorMacro(<< "No vessel probability");
  }
  // Every image is read through input 0's buffer layout: a missing image or one on
  // another grid would be read out of bounds.
  for (unsigned k = 0; k < m_InputProbabilities.GetSize(); ++k)
  {
    if (m_InputProbabilities[k].IsNull())
    {
      zelObjectErrorMacro(<< "Input probability " << k << " is null");
    }
  }
  const ProbabilityImageType * first = m_InputProbabilities[0];
  const RegionType             region = first->GetLargestPossibleRegion();
  if (first->GetBufferedRegion() != region)
  {
    zelObjectErrorMacro(<< "Input probability 0 is not held in memory over its whole region");
  }
  for (unsigned k = 1; k <= m_InputProbabilities.GetSize(); ++k)
  {
    const bool                   vessel = k == m_InputProbabilities.GetSize();
    const ProbabilityImageType * image =
      vessel ? m_VesselProbability.GetPointer() : m_InputProbabilities[k].GetPointer();
    if (image->GetBufferedRegion() != region)
    {
      std::ostringstream message;
      if (vessel)
      {
        message << "Vessel probability";
      }
      else
      {
        message << "Input probability " << k;
      }
      PrintGrid(message << " (", image) << ") is not on the grid of input probability 0 (";
      PrintGrid(message, first) << ")";
      zelObjectErrorMacro(<< message.str());
    }
  }
}

ContrastEnhancementFilter::ProbabilityImageType::Pointer
ContrastEnhancementFilter::NewProbabilityImage() const
{
  const ProbabilityImageType * first = m_InputProbabilities[0];
  auto                         image = ProbabilityImageType::New();
  image->SetRegions(first->GetLargestPossibleRegion());
  image->SetSpacing(first->GetSpacing());
  image->SetOrigin(first->GetOrigin());
  image->Allocate();
  image->FillBuffer(0.0f);
  return image;
}

ContrastEnhancementFilter::MaskImageType::Pointer
ContrastEnhancementFilter::NewMaskImage() const
{
  const ProbabilityImageType * first = m_InputProbabilities[0];
  auto                         image = MaskImageType::New();
  image->SetRegions(first->GetLargestPossibleRegion());
  image->SetSpacing(first->GetSpacing());
  image->SetOrigin(first->GetOrigin());
  image->Allocate();
  image->FillBuffer(0);
  return image;
}

void
ContrastEnhancementFilter::ComputeSeedMasks()
{
  MersenneTwister * random = MersenneTwister::GetGlobalInstance();
  const auto        size = m_InputProbabilities[0]->GetLargestPossibleRegion().GetSize();
  const Grid        grid { { static_cast<long>(size[0]), static_cast<long>(size[1]), static_cast<long>(size[2]) } };
  const std::size_t voxels = grid.Voxels();
  const unsigned    numberOfInputs = m_InputProbabilities.GetSize();
  const float *     tumour = m_InputProbabilities[4]->GetBufferPointer();
  const float *     vessel = m_VesselProbability->GetBufferPointer();

  // Brain: wherever any class has probability.
  MaskImageType::Pointer brainMask = this->NewMaskImage();
  {
    unsigned char *         brain = brainMask->GetBufferPointer();
    DynArray<const float *> inputs;
    for (unsigned k = 0; k < numberOfInputs; ++k)
    {
      inputs.Append(m_InputProbabilities[k]->GetBufferPointer());
    }
    for (std::size_t i = 0; i < voxels; ++i)
    {
      double sum = 0;
      for (unsigned k = 0; k < numberOfInputs; ++k)
      {
        sum += inputs[k][i];
      }
      brain[i] = sum > 0 ? 1 : 0;
    }
  }
  // Tumour and its centroid in index space.
  MaskImageType::Pointer tumourMask = this->NewMaskImage();
  double                 centroid[3] = { 0, 0, 0 };
  double                 tumourMass = 0;
  {
    unsigned char * mask = tumourMask->GetBufferPointer();
    std::size_t     i = 0;
    for (long z = 0; z < grid.n[2]; ++z)
    {
      for (long y = 0; y < grid.n[1]; ++y)
      {
        for (long x = 0; x < grid.n[0]; ++x, ++i)
        {
          const double p = tumour[i];
          mask[i] = p > 1e-5 ? 1 : 0;
          centroid[0] += p * x;
          centroid[1] += p * y;
          centroid[2] += p * z;
          tumourMass += p;
        }
      }
    }
  }
  for (double & c : centroid)
  {
    c /= 1e-20 + tumourMass;
  }
  std::vector<ProbabilityImageType::Pointer> distances = SmoothedSignedDistances({ brainMask, tumourMask });
  ProbabilityImageType::Pointer              brainDistanceImage = distances[0];
  ProbabilityImageType::Pointer              depthImage = distances[1];
  distances.clear();
  brainMask = nullptr;
  tumourMask = nullptr;
  float * depth = depthImage->GetBufferPointer();
  double  maxDepth = 0;
  for (std::size_t i = 0; i < voxels; ++i)
  {
    depth[i] = -depth[i];
    maxDepth = std::max(maxDepth, static_cast<double>(depth[i]));
  }
  const double s = 0.1 * maxDepth;
  const double variance = s * s;

  m_GrowthMask = this->NewMaskImage();
  m_DeathMask = this->NewMaskImage();
  unsigned char * growth = m_GrowthMask->GetBufferPointer();
  unsigned char * death = m_DeathMask->GetBufferPointer();
  const int       mode = m_Mode;

  // Growth chain: enhancement is produced at the rim of the tumour (ring) or throughout it.
  long start[3];
  bool found = false;
  for (unsigned draw = 0; draw < MaximumNumberOfDraws && !found; ++draw)
  {
    DrawVoxel(random, grid, start);
    const std::size_t i = grid.Offset(start);
    found = depth[i] >= 0 && tumour[i] > 0.1;
  }
  if (found)
  {
    const auto growthWeight = [&](std::size_t i) -> double
    {
      switch (mode)
      {
        case 0:
          return tumour[i] * HalfNormalDensity(variance, depth[i]);
        case 1:
          return tumour[i];
        default:
          return 0;
      }
    };
    RunMetropolisChain(random, grid, start, 25.0, mode == 2, growthWeight, growth);
  }
  else
  {
    zelLogMacro(<< ">->->- WARNING: No tumour voxel with depth >= 0 and tumour probability > 0.1 found in "
                << MaximumNumberOfDraws << " draws; no growth seeds from the tumour\n");
  }

  // Decay chain: the necrotic core, around the deepest point (ring) or throughout (none).
  // Clamped to the grid: a centroid that is not a number (a tumour map with
  // NaN voxels) or off the grid would start the chain outside the buffer.
  long deathStart[3];
  for (int a = 0; a < 3; ++a)
  {
    const double last = static_cast<double>(grid.n[a] - 1);
    deathStart[a] = centroid[a] >= 0.0 ? static_cast<long>(std::min(centroid[a], last)) : 0;
  }
  const auto deathWeight = [&](std::size_t i) -> double
  {
    switch (mode)
    {
      case 0:
        return HalfNormalDensity(variance, maxDepth - depth[i]) * tumour[i];
      case 2:
        return tumour[i];
      default:
        return 0;
    }
  };
  RunMetropolisChain(random, grid, deathStart, 9.0, mode == 1, deathWeight, death);

  // Vessel seeds: enhancing blood inside the brain, in proportion to the vessel probability.
  const float * brainDistance = brainDistanceImage->GetBufferPointer();
  unsigned      vesselSeeds = 0;
  for (unsigned draw = 0; draw < MaximumNumberOfDraws && vesselSeeds < NumberOfSeeds; ++draw)
  {
    long index[3];
    DrawVoxel(random, grid, index);
    const std::size_t i = grid.Offset(index);
    if (growth[i] == 1 || brainDistance[i] > 0.5)
    {
      continue;
    }
    if (random->RandomUniform53() < vessel[i])
    {
      growth[i] = 1;
      ++vesselSeeds;
    }
  }
  if (vesselSeeds < NumberOfSeeds)
  {
    zelLogMacro(<< ">->->- WARNING: Only " << vesselSeeds << " of " << NumberOfSeeds << " vessel seeds found in "
                << MaximumNumberOfDraws << " draws\n");
  }

  RunConcurrently({ [&] { m_GrowthMask = Dilate(m_GrowthMask, m_DilationRadius); },
                   [&] { m_DeathMask = Dilate(m_DeathMask, m_DilationRadius); } });
  this->ClearConflictingSeeds();
}

void
ContrastEnhancementFilter::ClearConflictingSeeds()
{
  unsigned char *   growth = m_GrowthMask->GetBufferPointer();
  unsigned char *   death = m_DeathMask->GetBufferPointer();
  const float *     white = m_InputProbabilities[0]->GetBufferPointer();
  const float *     gray = m_InputProbabilities[1]->GetBufferPointer();
  const float *     csf = m_InputProbabilities[2]->GetBufferPointer();
  const std::size_t voxels = m_GrowthMask->GetBufferedRegion().GetNumberOfPixels();
  for (std::size_t i = 0; i < voxels; ++i)
  {
    if (growth[i] == 1 && death[i] == 1)
    {
      growth[i] = 0;
      death[i] = 0;
    }
    if (static_cast<double>(white[i]) + gray[i] + csf[i] > 0.001)
    {
      growth[i] = 0;
    }
  }
}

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

void
ContrastEnhancementFilter::ComputeOutputs()
{
  const unsigned numberOfInputs = m_InputProbabilities.GetSize();
  m_OutputProbabilities.Clear();
  for (unsigned k = 0; k <= numberOfInputs; ++k)
  {
    m_OutputProbabilities.Append(this->NewProbabilityImage());
  }

  const std::size_t voxels = m_Concentration->GetBufferedRegion().GetNumberOfPixels();
  const float *     u = m_Concentration->GetBufferPointer();
  const float *     tumour = m_InputProbabilities[4]->GetBufferPointer();
  const float *     vessel = m_VesselProbability->GetBufferPointer();
  for (unsigned k = 0; k < 4; ++k)
  {
    const float * in = m_InputProbabilities[k]->GetBufferPointer();
    std::copy(in, in + voxels, m_OutputProbabilities[k]->GetBufferPointer());
  }
  float * nonEnhancing = m_OutputProbabilities[4]->GetBufferPointer();
  float * enhancing = m_OutputProbabilities[5]->GetBufferPointer();
  for (std::size_t i = 0; i < voxels; ++i)
  {
    const double c = std::min(std::max(static_cast<double>(u[i]), 0.0), 1.0);
    const double pT = tumour[i];
    const double pV = vessel[i];
    nonEnhancing[i] = static_cast<float>(pT - pT * c);
    enhancing[i] = static_cast<float>(pV * c + pT * c);
  }
}

void
ContrastEnhancementFilter::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Mode: " << m_Mode << std::endl;
  os << indent << "MaximumIterations: " << m_MaximumIterations << std::endl;
  os << indent << "TimeStep: " << m_TimeStep << std::endl;
  os << indent << "GrowCoefficient: " << m_GrowCoefficient << std::endl;
  os << indent << "DeathCoefficient: " << m_DeathCoefficient << std::endl;
  os << indent << "DilationRadius: " << m_DilationRadius << std::endl;
  os << indent << "RestrictToChangingVoxels: " << (m_RestrictToChangingVoxels ? "On" : "Off") << std::endl;
  os << indent << "InputProbabilities: " << m_InputProbabilities.GetSize() << std::endl;
  os << indent << "OutputProbabilities: " << m_OutputProbabilities.GetSize() << std::endl;
  os << indent << "VesselProbability: " << m_VesselProbability.GetPointer() << std::endl;
  os << indent << "Outputs out of date: " << (m_ModifiedFlag ? "yes" : "no") << std::endl;
}
