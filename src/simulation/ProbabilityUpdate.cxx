#include "simulation/ProbabilityUpdate.h"

#include "common/Log.h"
#include "common/ImageOnGrid.h"
#include "common/ParallelBlocks.h"

#include <itkDiscreteGaussianImageFilter.h>
#include <itkImageDuplicator.h>

namespace
{
using ImageType = ProbabilityUpdate::ImageType;
using ImageList = ProbabilityUpdate::ImageList;

double
Clamp(double v)
{
  return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
}

ImageType::Pointer
Duplicate(const ImageType * image)
{
  auto duplicator = itk::ImageDuplicator<ImageType>::New();
  duplicator->SetInputImage(image);
  duplicator->Update();
  return duplicator->GetOutput();
}

std::size_t
VoxelCount(const ImageType * image)
{
  return image->GetPixelContainer()->Size();
}

/** Replaces the first n images of the list by their linear warps, in one pass. */
void
WarpFirst(ImageList & p, unsigned n, const DisplacementFieldType * field)
{
  std::vector<const ImageType *> images;
  for (unsigned k = 0; k < n; ++k)
  {
    images.push_back(p[k]);
  }
  const std::vector<ImageType::Pointer> warped = WarpLinearTogether<ImageType>(images, field);
  for (unsigned k = 0; k < n; ++k)
  {
    p[k] = warped[k];
  }
}

} // namespace

ImageType::Pointer
ProbabilityUpdate::SmoothedSeed(const SeedImageType * seed)
{
  auto gaussian = itk::DiscreteGaussianImageFilter<SeedImageType, ImageType>::New();
  gaussian->SetInput(seed);
  gaussian->SetVariance(4.0);
  gaussian->SetUseImageSpacing(true);
  gaussian->Update();
  ImageType::Pointer smoothed = gaussian->GetOutput();
  smoothed->DisconnectPipeline();
  return smoothed;
}

void
ProbabilityUpdate::MakeRoom(ImageList & p, const ImageType * share)
{
  float * const       w = p[0]->GetBufferPointer();
  float * const       g = p[1]->GetBufferPointer();
  float * const       c = p[2]->GetBufferPointer();
  const float * const t = share->GetBufferPointer();
  const std::size_t   count = VoxelCount(p[0]);
  ParallelBlocks(count, [=](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
    {
      const double tx = Clamp(t[i]);
      const double s = 1e-20 + static_cast<double>(w[i]) + g[i] + c[i];
      w[i] = static_cast<float>(Clamp(w[i] - tx * w[i] / s));
      g[i] = static_cast<float>(Clamp(g[i] - tx * g[i] / s));
      c[i] = static_cast<float>(Clamp(c[i] - tx * c[i] / s));
    }
  });
}

ProbabilityUpdate::ImageList
ProbabilityUpdate::ComputeTissue(const ImageList & healthy, const SeedImageType * seed,
                           const DisplacementFieldType * massEffectField, const DisplacementFieldType * bodyForceField,
                           const ImageType * infiltration, ImageType * earlyInfiltration,
                           double edemaGrayMatterShare)
{
  ImageList p;
  for (unsigned k = 0; k + 1 < healthy.GetSize(); ++k)
  {
    p.Append(Duplicate(healthy[k]));
  }

  MakeRoom(p, SmoothedSeed(seed));

  zelLogMacro(<< "  Applying mass effect deformation...\n");
  WarpFirst(p, 3, massEffectField);

  MakeRoom(p, earlyInfiltration);
  p.Append(earlyInfiltration);

  // Edema is what infiltrated after the early snapshot; tissue shrinks to make room for both.
  ImageType::Pointer edema = CreateImageOnGrid<ImageType>(p[0], 0.0f);
  {
    float * const       w = p[0]->GetBufferPointer();
    float * const       g = p[1]->GetBufferPointer();
    float * const       c = p[2]->GetBufferPointer();
    float * const       early = p[3]->GetBufferPointer();
    const float * const final = infiltration->GetBufferPointer();
    float * const       d = edema->GetBufferPointer();
    const std::size_t   count = VoxelCount(p[0]);
    // Vasogenic edema is fluid in the extracellular space of the white matter:
    // it runs along the fibre tracts into the gyral cores and stops at the
    // cortex, whose tight neuropil holds little of it, and CSF holds none.
    const bool   confined = edemaGrayMatterShare >= 0.0;
    const double grayShare = edemaGrayMatterShare;
    ParallelBlocks(count, [=](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i)
      {
        const double a = early[i];
        const double wi = w[i];
        const double gi = g[i];
        const double ci = c[i];
        const double s = wi + gi + ci + 1e-20;
        double       e = Clamp(static_cast<double>(final[i]) - early[i]);
        if (confined && wi + gi + ci > 0.0)
        {
          e *= (wi + grayShare * gi) / s;
        }
        const double r = Clamp(s - (a + e));
        w[i] = static_cast<float>(Clamp(r * wi / s));
        g[i] = static_cast<float>(Clamp(r * gi / s));
        c[i] = static_cast<float>(Clamp(r * ci / s));
        early[i] = static_cast<float>(Clamp(a));
        d[i] = static_cast<float>(e);
      }
    });
  }
  p[3] = edema;
  p.Append(earlyInfiltration);

  zelLogMacro(<< "  Applying infiltration body force deformations...\n");
  WarpFirst(p, 5, bodyForceField);

  // Renormalise to the healthy tissue total, so that the five classes fill what the atlas filled.
  {
    const std::size_t count = VoxelCount(p[0]);
    float *           classes[5];
    for (unsigned k = 0; k < 5; ++k)
    {
      classes[k] = p[k]->GetBufferPointer();
    }
    const float * h0 = healthy[0]->GetBufferPointer();
    const float * h1 = healthy[1]->GetBufferPointer();
    const float * h2 = healthy[2]->GetBufferPointer();
    ParallelBlocks(count, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i)
      {
        const double h = 1e-20 + static_cast<double>(h0[i]) + h1[i] + h2[i];
        double       q = 1e-20;
        for (unsigned k = 0; k < 5; ++k)
        {
          q += classes[k][i];
        }
        for (unsigned k = 0; k < 5; ++k)
        {
          classes[k][i] = static_cast<float>(classes[k][i] / q * h);
        }
      }
    });
  }

  return p;
}

ImageType::Pointer
ProbabilityUpdate::WarpVessel(const ImageType * vessel, const DisplacementFieldType * massEffectField,
                              const DisplacementFieldType * bodyForceField)
{
  return WarpLinear<ImageType>(vessel, VesselField(massEffectField, bodyForceField));
}

DisplacementFieldType::Pointer
ProbabilityUpdate::VesselField(const DisplacementFieldType * massEffectField,
                               const DisplacementFieldType * bodyForceField)
{
  auto summed = CreateImageOnGrid<DisplacementFieldType>(massEffectField);
  const auto *      a = massEffectField->GetBufferPointer();
  const auto *      b = bodyForceField->GetBufferPointer();
  auto *            sum = summed->GetBufferPointer();
  const std::size_t count = summed->GetPixelContainer()->Size();
  ParallelBlocks(count, [=](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
    {
      sum[i] = a[i] + b[i];
    }
  });
  return summed;
}
