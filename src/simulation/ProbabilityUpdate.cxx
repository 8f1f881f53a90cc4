#include "simulation/ProbabilityUpdate.h"

#include "common/Log.h"
#include "common/ImageOnGrid.h"
#include "common/ParallelBlocks.h"

#include <itkGaussianOperator.h>
#include <itkImageDuplicator.h>
#include <itkMultiThreaderBase.h>

#include <algorithm>
#include <vector>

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

/** Sums of a pass, stored in single precision. */
void
Store(const std::vector<double> & sum, float * out)
{
  for (std::size_t i = 0; i < sum.size(); ++i)
  {
    out[i] = static_cast<float>(sum[i]);
  }
}

} // namespace

ImageType::Pointer
ProbabilityUpdate::SmoothedSeed(const SeedImageType * seed)
{
  // The toolkit's discrete Gaussian (maximum error 0.01, at most 32 taps, the
  // variance over the squared spacing of each axis), z first, then y, then x:
  // each voxel of a pass the double-precision sum of its taps in ascending
  // offset, beyond the border the border voxel, stored in single precision.
  // The z pass reads the bytes and writes the result image; y and x run in
  // place, a plane and a row at a time, so no second image is needed.
  ImageType::Pointer smoothed = CreateImageOnGrid<ImageType>(seed);
  smoothed->SetDirection(seed->GetDirection());
  const auto size = seed->GetBufferedRegion().GetSize();
  const long nx = static_cast<long>(size[0]), ny = static_cast<long>(size[1]), nz = static_cast<long>(size[2]);
  const long slice = nx * ny;
  if (slice * nz == 0)
  {
    return smoothed;
  }
  std::vector<double> taps[3];
  for (unsigned axis = 0; axis < 3; ++axis)
  {
    double spacing = seed->GetSpacing()[axis];
    spacing = spacing * spacing;
    itk::GaussianOperator<double, 3> gaussian;
    gaussian.SetDirection(axis);
    gaussian.SetVariance(4.0 / spacing);
    gaussian.SetMaximumKernelWidth(32);
    gaussian.SetMaximumError(0.01);
    gaussian.CreateDirectional();
    taps[axis].assign(gaussian.Begin(), gaussian.End());
  }
  const unsigned char * const bytes = seed->GetBufferPointer();
  float * const               out = smoothed->GetBufferPointer();
  auto                        threader = itk::MultiThreaderBase::New();
  // Each voxel adds its taps in order; the loops over a row or plane only
  // interleave independent voxels.
  threader->ParallelizeArray(
    0,
    static_cast<itk::SizeValueType>(nz),
    [&](itk::SizeValueType plane) {
      const long          z = static_cast<long>(plane);
      const long          r = static_cast<long>(taps[2].size() / 2);
      std::vector<double> sum(static_cast<std::size_t>(slice), 0.0);
      for (long k = 0; k <= 2 * r; ++k)
      {
        const double                c = taps[2][static_cast<std::size_t>(k)];
        const unsigned char * const from = bytes + std::min(std::max(z + k - r, 0L), nz - 1) * slice;
        for (long i = 0; i < slice; ++i)
        {
          sum[static_cast<std::size_t>(i)] += c * static_cast<double>(from[i]);
        }
      }
      Store(sum, out + z * slice);
    },
    nullptr);
  threader->ParallelizeArray(
    0,
    static_cast<itk::SizeValueType>(nz),
    [&](itk::SizeValueType plane) {
      float * const      values = out + static_cast<long>(plane) * slice;
      const long         ry = static_cast<long>(taps[1].size() / 2);
      const long         rx = static_cast<long>(taps[0].size() / 2);
      std::vector<float> copy(values, values + slice);
      std::vector<double> sum(static_cast<std::size_t>(nx));
      for (long y = 0; y < ny; ++y)
      {
        std::fill(sum.begin(), sum.end(), 0.0);
        for (long k = 0; k <= 2 * ry; ++k)
        {
          const double        c = taps[1][static_cast<std::size_t>(k)];
          const float * const from = copy.data() + std::min(std::max(y + k - ry, 0L), ny - 1) * nx;
          for (long x = 0; x < nx; ++x)
          {
            sum[static_cast<std::size_t>(x)] += c * static_cast<double>(from[x]);
          }
        }
        Store(sum, values + y * nx);
      }
      // The rows padded by their border voxels.
      std::vector<float> padded(static_cast<std::size_t>(nx + 2 * rx));
      for (long y = 0; y < ny; ++y)
      {
        float * const row = values + y * nx;
        std::fill(padded.begin(), padded.begin() + rx, row[0]);
        std::copy(row, row + nx, padded.begin() + rx);
        std::fill(padded.begin() + rx + nx, padded.end(), row[nx - 1]);
        std::fill(sum.begin(), sum.end(), 0.0);
        for (long k = 0; k <= 2 * rx; ++k)
        {
          const double        c = taps[0][static_cast<std::size_t>(k)];
          const float * const from = padded.data() + k;
          for (long x = 0; x < nx; ++x)
          {
            sum[static_cast<std::size_t>(x)] += c * static_cast<double>(from[x]);
          }
        }
        Store(sum, row);
      }
    },
    nullptr);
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
                                 DisplacementFieldType::ConstPointer massEffectField,
                                 const DisplacementFieldType * bodyForceField, ImageType::ConstPointer infiltration,
                                 ImageType * earlyInfiltration, double edemaGrayMatterShare)
{
  ImageList p;
  for (unsigned k = 0; k + 1 < healthy.GetSize(); ++k)
  {
    p.Append(Duplicate(healthy[k]));
  }

  MakeRoom(p, SmoothedSeed(seed));

  zelLogMacro(<< "  Applying mass effect deformation...\n");
  WarpFirst(p, 3, massEffectField);
  massEffectField = nullptr;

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
  infiltration = nullptr;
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
  return WarpLinearBySum<ImageType>(vessel, massEffectField, bodyForceField);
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
