// The seeds of the contrast enhancement: Metropolis chains that place the growth and death seeds
// in the tumour by depth below its surface, in each of the filter's three modes.

#include "enhancement/ContrastEnhancementFilter.h"

#include "enhancement/BinaryBallDilation.h"

#include "common/ConcurrentTasks.h"
#include "common/Log.h"
#include "common/MersenneTwister.h"
#include "common/ParallelBlocks.h"
#include "filters/SeparableGaussianImageFilter.h"
#include "filters/SignedDistanceMapImageFilter.h"


#include <algorithm>
#include <cmath>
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
    ParallelBlocks(voxels, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i)
      {
        double sum = 0;
        for (unsigned k = 0; k < numberOfInputs; ++k)
        {
          sum += inputs[k][i];
        }
        brain[i] = sum > 0 ? 1 : 0;
      }
    });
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

  const unsigned radius = static_cast<unsigned>(m_DilationRadius);
  RunConcurrently({ [&] { m_GrowthMask = BinaryBallDilation::Apply(m_GrowthMask, radius, 1); },
                   [&] { m_DeathMask = BinaryBallDilation::Apply(m_DeathMask, radius, 1); } });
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
  ParallelBlocks(voxels, [=](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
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
  });
}
