// HealthyVesselEnhancement: the vessel share of the enhancement and its way
// back into the healthy anatomy.
#include "simulation/HealthyVesselEnhancement.h"

#include "common/ImageOnGrid.h"
#include "filters/InverseDisplacementFieldImageFilter.h"

#include <algorithm>

// Subtracts the tumour's enhancing part, tumour minus non-enhancing tumour, from the enhancement.
// Tumour 0.6, non-enhancing 0.3 and enhancement 0.4 leave 0.1 for the vessels. Voxels are matched
// by flat index, so the three images must share one grid.
HealthyVesselEnhancement::ImageType::Pointer
HealthyVesselEnhancement::VesselShare(const ImageType * tumour,
                                      const ImageType * nonEnhancingTumour,
                                      const ImageType * enhancement)
{
  ImageType::Pointer share = CreateImageOnGrid<ImageType>(enhancement, 0.0f);
  const float *      t = tumour->GetBufferPointer();
  const float *      n = nonEnhancingTumour->GetBufferPointer();
  const float *      e = enhancement->GetBufferPointer();
  float *            out = share->GetBufferPointer();
  const std::size_t  count = share->GetPixelContainer()->Size();
  for (std::size_t i = 0; i < count; ++i)
  {
    const double tumourShare = static_cast<double>(t[i]) - n[i];
    // Rounding in the float inputs can push the difference slightly below 0 where no vessel
    // enhances.
    out[i] = static_cast<float>(std::max(0.0, e[i] - tumourShare));
  }
  return share;
}

// The share is formed in the deformed anatomy, where its three inputs correspond voxel by voxel,
// and only then warped. Points that the inverse sends outside the image become 0.
HealthyVesselEnhancement::ImageType::Pointer
HealthyVesselEnhancement::Compute(const ImageType *             tumour,
                                  const ImageType *             nonEnhancingTumour,
                                  const ImageType *             enhancement,
                                  const DisplacementFieldType * vesselField)
{
  auto inverse = InverseDisplacementFieldImageFilter::New();
  inverse->SetInput(vesselField);
  inverse->SetNumberOfIterations(100);
  inverse->SetStopValue(0.001);
  // The warp reads the field's buffer directly, so the inverse has to be computed before its
  // output is passed on.
  inverse->Update();
  return WarpLinear<ImageType>(VesselShare(tumour, nonEnhancingTumour, enhancement), inverse->GetOutput());
}
