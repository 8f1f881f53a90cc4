// The mass-effect generator's smoothed signed distance maps of label masks, their cache keyed by
// the label image and its contents, their cubic B-spline interpolators and the brain-map gradient.

#include "masseffect/TumorMassEffectGenerator.h"

#include "common/Exception.h"
#include "common/ImageOnGrid.h"
#include "filters/BSplineGradientEvaluator.h"
#include "filters/ParallelBSplineInterpolateImageFunction.h"
#include "filters/SeparableGaussianImageFilter.h"
#include "filters/SignedDistanceMapImageFilter.h"

#include <algorithm>
#include <utility>

// Builds smoothed signed distance maps for ranges of labels, keeps them in a cache, and serves
// distances and gradients from them through cubic B-spline interpolators. A request first checks
// the cache against the label image, then computes only the maps that are absent, and makes an
// interpolator when one is asked for. The map of the whole brain is also held in a member of its
// own, with a separate interpolator that remembers the map and modification time it was built
// from. Label edits reach that member through RefreshLabelDistanceMaps, whereas lookups by range
// notice them by themselves.
bool
TumorMassEffectGenerator::BrainDistanceInterpolatorIsStale() const
{
  // Without a map the answer is false, so callers have to test for the map themselves. The time is
  // compared as well as the pointer, since a map can change while its address stays the same.
  return m_BrainDistanceMap &&
         (!m_BrainDistanceInterpolator || m_InterpolatedDistanceMap != m_BrainDistanceMap.GetPointer() ||
          m_InterpolatedDistanceMapTime != m_BrainDistanceMap->GetMTime());
}

// The raw pointer belongs to the member: a later rebuild or release can destroy the object, so
// fetch it again rather than store it.
TumorMassEffectGenerator::DistanceInterpolatorType *
TumorMassEffectGenerator::GetBrainDistanceInterpolator()
{
  if (!m_BrainDistanceMap)
  {
    zelExceptionMacro(<< "[TumorMassEffectGenerator::GetBrainDistanceInterpolator] No brain distance map");
  }
  if (this->BrainDistanceInterpolatorIsStale())
  {
    // The spline coefficients cover the whole map: computed once per map.
    m_BrainDistanceInterpolator = ParallelBSplineInterpolateImageFunction::New();
    m_BrainDistanceInterpolator->SetSplineOrder(3);
    m_BrainDistanceInterpolator->SetInputImage(m_BrainDistanceMap);
    // Noted only once SetInputImage has returned; if that throws, the interpolator still counts as
    // stale and the next call builds it again.
    m_InterpolatedDistanceMap = m_BrainDistanceMap.GetPointer();
    m_InterpolatedDistanceMapTime = m_BrainDistanceMap->GetMTime();
  }
  return m_BrainDistanceInterpolator;
}

// Returns false and leaves the gradient untouched when the position is outside the map, so callers
// must test the result before reading it.
bool
TumorMassEffectGenerator::ComputeBrainDistanceGradient(const double position[3], double gradient[3])
{
  if (!m_BrainDistanceMap)
  {
    zelExceptionMacro(<< "[TumorMassEffectGenerator::ComputeBrainDistanceGradient] No brain distance map");
  }
  // Called for its effect, a rebuild if the map has changed. A rebuild replaces shared members, so
  // it has to be over before several threads ask for gradients.
  this->GetBrainDistanceInterpolator();

  const auto &                                  origin = m_BrainDistanceMap->GetOrigin();
  const auto &                                  spacing = m_BrainDistanceMap->GetSpacing();
  DistanceInterpolatorType::ContinuousIndexType index;
  for (unsigned d = 0; d < 3; ++d)
  {
    // With origin 10 and spacing 2, position 15 gives index 2.5. The image direction takes no
    // part: the grid axes are taken as the physical axes.
    index[d] = (position[d] - origin[d]) / spacing[d];
  }
  if (!m_BrainDistanceInterpolator->IsInsideBuffer(index))
  {
    return false;
  }
  // The interpolator's own derivative, with its weights and window set up on
  // the stack rather than in its shared workspace.
  DistanceInterpolatorType::CovariantVectorType derivative;
  if (const auto * spline =
        dynamic_cast<const ParallelBSplineInterpolateImageFunction *>(m_BrainDistanceInterpolator.GetPointer()))
  {
    BSplineGradientEvaluator({ spline }).Evaluate(index, &derivative);
  }
  else
  {
    derivative = m_BrainDistanceInterpolator->EvaluateDerivativeAtContinuousIndex(index);
  }
  for (unsigned d = 0; d < 3; ++d)
  {
    gradient[d] = derivative[d];
  }
  return true;
}

// Null drops only the brain map, after which brain queries throw. The cached maps stay and are
// used again if the same unchanged image is set later.
void
TumorMassEffectGenerator::SetLabelImage(LabelImageType * labels)
{
  m_LabelImage = labels;
  if (labels == nullptr)
  {
    m_BrainDistanceMap = nullptr;
    return;
  }
  this->RefreshLabelDistanceMaps();
}

// Call this after editing labels in place, or the brain member keeps the map of the old labels. If
// nothing changed, the cache returns the same map object and the brain interpolator stays valid.
void
TumorMassEffectGenerator::RefreshLabelDistanceMaps()
{
  // Every run needs the maps of the brain, the CSF and the tumour of this
  // label image; their sweeps run side by side.
  this->PrecomputeLabelDistanceMaps({ { 1, 255 }, { 3, 3 }, { 5, 5 } });
  // The range 1 to 255 takes in every label but 0. Its map was made by the call above, so this is
  // a lookup.
  m_BrainDistanceMap = this->GetLabelDistanceMap(1, 255);
}

// Runs before each lookup by range, and compares every voxel when the cheaper tests agree; that is
// the price of noticing edits in place.
void
TumorMassEffectGenerator::ValidateDistanceMapCache()
{
  if (!m_LabelImage)
  {
    zelExceptionMacro(<< "[TumorMassEffectGenerator::GetLabelDistanceMap] No label image specified");
  }
  // The maps belong to the labels as they were when the maps were made: the
  // cache keeps a copy of them, so that labels edited in place (which changes
  // neither the image object nor its modification time) get new maps too.
  const LabelImageType * labels = m_LabelImage.GetPointer();
  const std::size_t      voxels = labels->GetBufferedRegion().GetNumberOfPixels();
  const unsigned char *  buffer = labels->GetBufferPointer();
  // The tests stop at the first difference. The size test must stand before the voxel comparison,
  // which reads as many values from the image buffer as the copy holds.
  const bool             same = m_DistanceMapCacheImage == labels && m_DistanceMapCacheTime == labels->GetMTime() &&
                    m_DistanceMapCacheRegion == labels->GetBufferedRegion() &&
                    m_DistanceMapCacheSpacing == labels->GetSpacing() &&
                    m_DistanceMapCacheOrigin == labels->GetOrigin() && m_DistanceMapCacheLabels.size() == voxels &&
                    std::equal(m_DistanceMapCacheLabels.begin(), m_DistanceMapCacheLabels.end(), buffer);
  if (!same)
  {
    // This drops the interpolators along with the maps; smart pointers already handed out keep
    // their objects alive.
    m_DistanceMapCache.clear();
    m_DistanceMapCacheImage = labels;
    m_DistanceMapCacheTime = labels->GetMTime();
    m_DistanceMapCacheRegion = labels->GetBufferedRegion();
    m_DistanceMapCacheSpacing = labels->GetSpacing();
    m_DistanceMapCacheOrigin = labels->GetOrigin();
    m_DistanceMapCacheLabels.assign(buffer, buffer + voxels);
  }
}

// Looks for the exact pair of bounds, so 1 to 5 and 1 to 255 are separate entries even if they
// select the same voxels. Null means not computed yet. The cache must have been validated first,
// since no check is made here.
TumorMassEffectGenerator::FloatImageType::Pointer
TumorMassEffectGenerator::FindCachedDistanceMap(unsigned char lowest, unsigned char highest) const
{
  for (const auto & entry : m_DistanceMapCache)
  {
    if (entry.Lowest == lowest && entry.Highest == highest)
    {
      return entry.Map;
    }
  }
  return nullptr;
}

void
TumorMassEffectGenerator::PrecomputeLabelDistanceMaps(const std::vector<std::pair<unsigned char, unsigned char>> & ranges)
{
  this->ValidateDistanceMapCache();
  std::vector<std::pair<unsigned char, unsigned char>> missing;
  for (const auto & range : ranges)
  {
    // Ranges already cached or listed twice are left out: asking for 3-3, 5-5 and 3-3 again with
    // 5-5 in the cache computes one map.
    if (!this->FindCachedDistanceMap(range.first, range.second) &&
        std::find(missing.begin(), missing.end(), range) == missing.end())
    {
      missing.push_back(range);
    }
  }
  if (missing.empty())
  {
    return;
  }
  const std::vector<FloatImageType::Pointer> maps = ComputeLabelDistanceMaps(m_LabelImage.GetPointer(), missing);
  for (std::size_t k = 0; k < missing.size(); ++k)
  {
    // Entries are added after all the maps are ready, so a failed computation adds none. The
    // interpolator starts as null and is made on demand.
    m_DistanceMapCache.push_back({ missing[k].first, missing[k].second, maps[k], nullptr });
  }
}

TumorMassEffectGenerator::FloatImageType::Pointer
TumorMassEffectGenerator::GetLabelDistanceMap(unsigned char lowest, unsigned char highest)
{
  this->PrecomputeLabelDistanceMaps({ { lowest, highest } });
  return this->FindCachedDistanceMap(lowest, highest);
}

// Makes one binary mask per range, turns the masks into signed distances together, then smooths
// each result. The maps come back in the order of the ranges, which the caller relies on to pair
// them.
std::vector<TumorMassEffectGenerator::FloatImageType::Pointer>
TumorMassEffectGenerator::ComputeLabelDistanceMaps(const LabelImageType *                                       labels,
                                                   const std::vector<std::pair<unsigned char, unsigned char>> & ranges)
{
  std::vector<LabelImageType::Pointer> masks;
  std::vector<const LabelImageType *>  maskPointers;
  const std::size_t                    voxels = labels->GetBufferedRegion().GetNumberOfPixels();
  const unsigned char *                label = labels->GetBufferPointer();
  for (const auto & range : ranges)
  {
    auto            mask = CreateImageOnGrid<LabelImageType>(labels);
    unsigned char * out = mask->GetBufferPointer();
    for (std::size_t v = 0; v < voxels; ++v)
    {
      // Both bounds are included: range 3 to 3 turns the labels 0, 3, 5 into 0, 1, 0.
      out[v] = label[v] >= range.first && label[v] <= range.second ? 1 : 0;
    }
    masks.push_back(mask);
    maskPointers.push_back(mask);
  }
  std::vector<FloatImageType::Pointer> distances = SignedDistanceMapImageFilter::ComputeMaps(maskPointers, false, true);
  // The raw pointers passed above were valid only while this vector owned the masks, so they are
  // freed after the distances are done, and before smoothing needs memory.
  masks.clear();

  std::vector<FloatImageType::Pointer> maps;
  for (FloatImageType::Pointer & distance : distances)
  {
    auto gaussian = SeparableGaussianImageFilter::New();
    gaussian->SetInput(distance);
    // A variance of 0.25 is a standard deviation of 0.5.
    gaussian->SetVariance(0.25);
    gaussian->Update();
    FloatImageType::Pointer map = gaussian->GetOutput();
    // Cuts the map loose from the filter, so that it stands alone once the filter is destroyed at
    // the end of this pass.
    map->DisconnectPipeline();
    maps.push_back(map);
    distance = nullptr;
  }
  return maps;
}

// Makes the interpolator if needed, then finds its entry by the identity of the map. The smart
// pointer returned stays usable after ReleaseDistanceInterpolators.
TumorMassEffectGenerator::DistanceInterpolatorType::Pointer
TumorMassEffectGenerator::GetLabelDistanceInterpolator(unsigned char lowest, unsigned char highest)
{
  this->PrecomputeDistanceInterpolators({ { lowest, highest } }, false);
  const FloatImageType::Pointer map = this->FindCachedDistanceMap(lowest, highest);
  for (auto & entry : m_DistanceMapCache)
  {
    if (entry.Map == map)
    {
      return entry.Interpolator;
    }
  }
  zelExceptionMacro(<< "[TumorMassEffectGenerator::GetLabelDistanceInterpolator] Distance map not cached");
}

// Works in two passes: new interpolators are first registered without coefficients, then each is
// given its map, which computes them. Those already present are kept, so repeated calls do not
// compute them again.
void
TumorMassEffectGenerator::PrecomputeDistanceInterpolators(
  const std::vector<std::pair<unsigned char, unsigned char>> & ranges,
  bool                                                         withBrain,
  bool                                                         besideOtherWork)
{
  this->PrecomputeLabelDistanceMaps(ranges);
  // The coefficients of one map are computed line by line on the worker
  // threads, map after map; beside other work (a tetrahedralisation on the
  // other thread) on the calling thread alone, so as not to slow it down.
  const unsigned                                workUnits = besideOtherWork ? 1 : 0;
  std::vector<ParallelBSplineInterpolateImageFunction *> interpolators;
  std::vector<const FloatImageType *>                    maps;
  for (auto & entry : m_DistanceMapCache)
  {
    const bool wanted =
      std::find(ranges.begin(), ranges.end(), std::make_pair(entry.Lowest, entry.Highest)) != ranges.end();
    if (wanted && !entry.Interpolator)
    {
      auto interpolator = ParallelBSplineInterpolateImageFunction::New();
      interpolator->SetSplineOrder(3);
      interpolator->SetCoefficientWorkUnits(workUnits);
      entry.Interpolator = interpolator;
      interpolators.push_back(interpolator);
      maps.push_back(entry.Map);
    }
  }
  if (withBrain && this->BrainDistanceInterpolatorIsStale())
  {
    auto interpolator = ParallelBSplineInterpolateImageFunction::New();
    interpolator->SetSplineOrder(3);
    interpolator->SetCoefficientWorkUnits(workUnits);
    m_BrainDistanceInterpolator = interpolator;
    // Null marks the brain interpolator as unfinished; both the error path and the end of this
    // method test for it.
    m_InterpolatedDistanceMap = nullptr;
    interpolators.push_back(interpolator);
    maps.push_back(m_BrainDistanceMap);
  }
  try
  {
    for (std::size_t k = 0; k < interpolators.size(); ++k)
    {
      interpolators[k]->SetInputImage(maps[k]);
    }
  }
  catch (...)
  {
    // No interpolator without coefficients may stay behind.
    for (auto & entry : m_DistanceMapCache)
    {
      // Those whose turn never came have no input image. If the second of three throws, the first
      // keeps its finished interpolator and the third loses its empty one.
      if (entry.Interpolator && entry.Interpolator->GetInputImage() == nullptr)
      {
        entry.Interpolator = nullptr;
      }
    }
    if (m_InterpolatedDistanceMap == nullptr)
    {
      m_BrainDistanceInterpolator = nullptr;
    }
    throw;
  }
  // Reached only when nothing was thrown; from here on the stale test accepts the new brain
  // interpolator.
  if (withBrain && m_InterpolatedDistanceMap == nullptr && m_BrainDistanceMap)
  {
    m_InterpolatedDistanceMap = m_BrainDistanceMap.GetPointer();
    m_InterpolatedDistanceMapTime = m_BrainDistanceMap->GetMTime();
  }
}

// The maps stay cached, so a later request computes only the spline coefficients again.
void
TumorMassEffectGenerator::ReleaseDistanceInterpolators()
{
  for (auto & entry : m_DistanceMapCache)
  {
    entry.Interpolator = nullptr;
  }
}

// The brain member holds its own reference to its map, so brain queries go on working. The next
// lookup by range finds no matching image and starts a new cache.
void
TumorMassEffectGenerator::ReleaseLabelDistanceMaps()
{
  m_DistanceMapCache.clear();
  m_DistanceMapCacheImage = nullptr;
  m_DistanceMapCacheTime = 0;
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity of a
  // whole label image.
  std::vector<unsigned char>().swap(m_DistanceMapCacheLabels);
}

// Keeps the brain map itself, so the next distance or gradient query builds the interpolator
// again.
void
TumorMassEffectGenerator::ReleaseBrainDistanceInterpolator()
{
  m_BrainDistanceInterpolator = nullptr;
  m_InterpolatedDistanceMap = nullptr;
  m_InterpolatedDistanceMapTime = 0;
}
