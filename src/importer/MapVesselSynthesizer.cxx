/*
 * Gives each voxel inside the skull the larger of two vessel shares, one from its label and depth,
 * the other from its distance to a tube along the midline. A serial pass first finds the mean
 * height of the brain, which the threaded pass needs to decide where the tube applies.
 */
#include "importer/MapVesselSynthesizer.h"

#include "common/ImageOnGrid.h"
#include "dataset/VesselShare.h"

#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <cmath>

MapVesselSynthesizer::ByteImage::Pointer
MapVesselSynthesizer::Synthesize(const ByteImage * labels, const FloatImage * intracranialDistance, double midline)
{
  auto                  vessels = CreateImageOnGrid<ByteImage>(labels, 0);
  const auto            size = labels->GetLargestPossibleRegion().GetSize();
  const auto            spacing = labels->GetSpacing();
  const auto            origin = labels->GetOrigin();
  const double          h = std::min({ spacing[0], spacing[1], spacing[2] });
  const unsigned char * label = labels->GetBufferPointer();
  const float *         icv = intracranialDistance->GetBufferPointer();
  unsigned char *       out = vessels->GetBufferPointer();

  // The level of the brain's centre: the sinus runs along the vault above it.
  double      sum = 0.0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < labels->GetLargestPossibleRegion().GetNumberOfPixels(); ++i)
  {
    if (label[i] == 1 || label[i] == 2)
    {
      // The integer division yields the slice index: with 64 x 64 slices, offset 10000 lies in
      // slice 2.
      sum += static_cast<double>(i / (size[0] * size[1]));
      ++count;
    }
  }
  // Without any brain voxel the level falls back to the first slice.
  const double centreZ = origin[2] + spacing[2] * (count ? sum / static_cast<double>(count) : 0.0);

  auto threader = itk::MultiThreaderBase::New();
  threader->ParallelizeArray(
    0,
    size[2],
    [&](itk::SizeValueType z)
    {
      const double pz = origin[2] + spacing[2] * static_cast<double>(z);
      for (std::size_t y = 0; y < size[1]; ++y)
      {
        for (std::size_t x = 0; x < size[0]; ++x)
        {
          const std::size_t o = x + size[0] * (y + size[1] * z);
          if (label[o] == 0)
          {
            continue;
          }
          double share = VesselShare::Pial(label[o], icv[o]);
          if (pz > centreZ)
          {
            const double lateral = origin[0] + spacing[0] * static_cast<double>(x) - midline;
            const double depth = -icv[o] - SinusDepth;
            // The first argument is the signed distance to the tube's surface: 1.5 mm lateral and
            // 5.5 mm deep gives depth 2, a radius of 2.5 and hence 0.
            share = std::max(share, VesselShare::Tube(std::sqrt(lateral * lateral + depth * depth) - SinusRadius, h));
          }
          out[o] = VesselShare::Byte(share);
        }
      }
    },
    nullptr);
  return vessels;
}
