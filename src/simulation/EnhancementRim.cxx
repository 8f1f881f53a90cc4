// Sharpening of the enhancing rim's edge and its confinement to dense tumour.
#include "simulation/EnhancementRim.h"

#include "common/ImageOnGrid.h"
#include "common/ParallelBlocks.h"
#include "common/SmoothStep.h"

#include <algorithm>

namespace
{
using ImageType = EnhancementRim::ImageType;

// Splits the tumour and vessels anew between the non-enhancing core
// (enhanced[4]) and the enhancement (enhanced[5]): split(i, core, rim) sets
// voxel i of both; the other classes stay as they are.
template<class TSplit>
void
Resplit(EnhancementRim::ImageList & enhanced, const ImageType * grid, TSplit split)
{
  // The split reads the old outputs 4 and 5 while it writes, so the results go into new images.
  ImageType::Pointer core = CreateImageOnGrid<ImageType>(grid, 0.0f);
  ImageType::Pointer rim = CreateImageOnGrid<ImageType>(grid, 0.0f);
  float * const      outCore = core->GetBufferPointer();
  float * const      outRim = rim->GetBufferPointer();
  ParallelBlocks(core->GetPixelContainer()->Size(), [=](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
    {
      split(i, outCore[i], outRim[i]);
    }
  });
  // Replaced only after the loop: the callers' splits hold raw pointers into the old images, and
  // this assignment drops the list's references to them.
  enhanced[4] = core;
  enhanced[5] = rim;
}
} // namespace

void
EnhancementRim::Apply(ImageList & enhanced, const ImageType * tumour, const ImageType * vessel, double level,
                      double width)
{
  const float * const pt = tumour->GetBufferPointer();
  const float * const pv = vessel->GetBufferPointer();
  const float * const enh = enhanced[5]->GetBufferPointer();
  const float * const nonEnh = enhanced[4]->GetBufferPointer();
  Resplit(enhanced, tumour, [=](std::size_t i, float & core, float & rim) {
    const double carrier = static_cast<double>(pt[i]) + pv[i];
    // The negated comparison also catches NaN. Such voxels, and those with almost no tumour or
    // vessel to divide by, keep their old values.
    if (!(carrier > 1e-6))
    {
      core = nonEnh[i];
      rim = enh[i];
      return;
    }
    // Tumour 0.6, vessel 0.2 and enhancement 0.2 give a fraction of 0.25 before the step.
    const double c = SmoothStep(std::clamp(enh[i] / carrier, 0.0, 1.0), level, width);
    core = static_cast<float>(pt[i] * (1.0 - c));
    rim = static_cast<float>(carrier * c);
  });
}

// Recovers c as Apply does, so it has to run after Apply when both are used: once the tumour's
// part is damped, enhancement / carrier is no longer c.
void
EnhancementRim::ConfineToDenseTumour(ImageList & enhanced, const ImageType * tumour, const ImageType * vessel,
                                     double level, double width)
{
  const float * const pt = tumour->GetBufferPointer();
  const float * const pv = vessel->GetBufferPointer();
  const float * const edema = enhanced[3]->GetBufferPointer();
  const float * const enh = enhanced[5]->GetBufferPointer();
  const float * const nonEnh = enhanced[4]->GetBufferPointer();
  Resplit(enhanced, tumour, [=](std::size_t i, float & core, float & rim) {
    const double carrier = static_cast<double>(pt[i]) + pv[i];
    const double lesion = static_cast<double>(pt[i]) + edema[i];
    // A voxel with vessel but neither tumour nor edema has no share to compute and keeps its
    // values.
    if (!(carrier > 1e-6) || !(lesion > 1e-6))
    {
      core = nonEnh[i];
      rim = enh[i];
      return;
    }
    const double c = std::clamp(enh[i] / carrier, 0.0, 1.0);
    // Only the tumour's fraction is damped. With tumour 0.2, edema 0.6, vessel 0.1 and enhancement
    // 0.15, c is 0.5 and the share 0.25; where the step is 0 there, core becomes 0.2 and rim 0.05,
    // the vessel's part alone.
    const double tumourFraction = c * SmoothStep(pt[i] / lesion, level, width);
    core = static_cast<float>(pt[i] * (1.0 - tumourFraction));
    rim = static_cast<float>(pt[i] * tumourFraction + pv[i] * c);
  });
}
