// Sharpening of the enhancing rim's edge and its confinement to dense tumour.
#include "simulation/EnhancementRim.h"

#include "common/ImageOnGrid.h"
#include "common/ParallelBlocks.h"
#include "common/SmoothStep.h"

#include <algorithm>

void
EnhancementRim::Apply(ImageList & enhanced, const ImageType * tumour, const ImageType * vessel, double level,
                      double width)
{
  ImageType::Pointer  core = CreateImageOnGrid<ImageType>(tumour, 0.0f);
  ImageType::Pointer  rim = CreateImageOnGrid<ImageType>(tumour, 0.0f);
  float * const       outCore = core->GetBufferPointer();
  float * const       outRim = rim->GetBufferPointer();
  const float * const pt = tumour->GetBufferPointer();
  const float * const pv = vessel->GetBufferPointer();
  const float * const enh = enhanced[5]->GetBufferPointer();
  const float * const nonEnh = enhanced[4]->GetBufferPointer();
  ParallelBlocks(core->GetPixelContainer()->Size(), [=](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
    {
      const double carrier = static_cast<double>(pt[i]) + pv[i];
      if (!(carrier > 1e-6))
      {
        outCore[i] = nonEnh[i];
        outRim[i] = enh[i];
        continue;
      }
      const double c = SmoothStep(std::clamp(enh[i] / carrier, 0.0, 1.0), level, width);
      outCore[i] = static_cast<float>(pt[i] * (1.0 - c));
      outRim[i] = static_cast<float>(carrier * c);
    }
  });
  enhanced[4] = core;
  enhanced[5] = rim;
}

void
EnhancementRim::ConfineToDenseTumour(ImageList & enhanced, const ImageType * tumour, const ImageType * vessel,
                                     double level, double width)
{
  ImageType::Pointer  core = CreateImageOnGrid<ImageType>(tumour, 0.0f);
  ImageType::Pointer  rim = CreateImageOnGrid<ImageType>(tumour, 0.0f);
  float * const       outCore = core->GetBufferPointer();
  float * const       outRim = rim->GetBufferPointer();
  const float * const pt = tumour->GetBufferPointer();
  const float * const pv = vessel->GetBufferPointer();
  const float * const edema = enhanced[3]->GetBufferPointer();
  const float * const enh = enhanced[5]->GetBufferPointer();
  const float * const nonEnh = enhanced[4]->GetBufferPointer();
  ParallelBlocks(core->GetPixelContainer()->Size(), [=](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
    {
      const double carrier = static_cast<double>(pt[i]) + pv[i];
      const double lesion = static_cast<double>(pt[i]) + edema[i];
      if (!(carrier > 1e-6) || !(lesion > 1e-6))
      {
        outCore[i] = nonEnh[i];
        outRim[i] = enh[i];
        continue;
      }
      const double c = std::clamp(enh[i] / carrier, 0.0, 1.0);
      const double tumourFraction = c * SmoothStep(pt[i] / lesion, level, width);
      outCore[i] = static_cast<float>(pt[i] * (1.0 - tumourFraction));
      outRim[i] = static_cast<float>(pt[i] * tumourFraction + pv[i] * c);
    }
  });
  enhanced[4] = core;
  enhanced[5] = rim;
}
