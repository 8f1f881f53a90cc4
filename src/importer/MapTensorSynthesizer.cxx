/*
 * Builds a six-component tensor for each voxel from tissue probabilities, taking the white-matter
 * axis from the shape of the white-matter map. Synthesize runs ForEachGradient twice, at a fine
 * scale for the structure tensor and at a coarse one for the direction into deeper white matter,
 * and smooths the products of the fine gradient. Only then does a last pass over the slices
 * combine both in FibreDirection and mix the tissues. The passes share whole-image buffers, which
 * the threads write at separate voxels, so each pass must finish before the next one reads them.
 */
#include "importer/MapTensorSynthesizer.h"

#include "common/ImageOnGrid.h"
#include "dataset/PhantomRandomSource.h"
#include "dataset/SmoothNoiseField.h"
#include "dataset/TissueTensorMixture.h"
#include "importer/GaussianSmoothing.h"

#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

namespace
{
using FloatImage = MapTensorSynthesizer::FloatImage;

// Both random sources take the same seed, so these two numbers must differ to keep the sources
// from being built with identical arguments.
constexpr uint32_t AnisotropyStream = 40;
constexpr uint32_t DiffusivityStream = 41;

// The function is called from several threads at once, one call per z, so it may write only to
// data belonging to its own slice. The call returns when all slices are done.
void
ForEachSlice(const PhantomGrid & grid, const std::function<void(std::size_t)> & function)
{
  auto threader = itk::MultiThreaderBase::New();
  threader->ParallelizeArray(
    0, grid.GetSize()[2], [&function](itk::SizeValueType z) { function(z); }, nullptr);
}

// Calls the function with the gradient (central differences, one-sided at the
// border) of the white-matter map smoothed at sigma, for every voxel, on the
// toolkit's threads.
void
ForEachGradient(const PhantomGrid &                                       grid,
                const MapTensorSynthesizer::ByteImage *                   white,
                double                                                    sigma,
                const std::function<void(std::size_t, const double[3])> & function)
{
  const auto & size = grid.GetSize();
  auto         map = CreateImageOnGrid<FloatImage>(white);
  for (std::size_t i = 0; i < grid.GetNumberOfVoxels(); ++i)
  {
    map->GetBufferPointer()[i] = white->GetBufferPointer()[i] / 255.0f;
  }
  const auto    smooth = SmoothGaussian(map, sigma);
  const float * w = smooth->GetBufferPointer();
  // Offsets to the next voxel along x, y and z; they hold only while the grid's offsets run x
  // first, then y, then z.
  const long    stride[3] = { 1, static_cast<long>(size[0]), static_cast<long>(size[0] * size[1]) };
  ForEachSlice(grid,
               [&](std::size_t z)
               {
                 for (std::size_t y = 0; y < size[1]; ++y)
                 {
                   for (std::size_t x = 0; x < size[0]; ++x)
                   {
                     const std::size_t o = grid.GetOffset(x, y, z);
                     const std::size_t index[3] = { x, y, z };
                     double            g[3];
                     for (unsigned a = 0; a < 3; ++a)
                     {
                       const bool   low = index[a] > 0, high = index[a] + 1 < size[a];
                       const double ahead = w[high ? o + stride[a] : o];
                       const double behind = w[low ? o - stride[a] : o];
                       // The number of neighbours present: 2 inside, 1 on a border, 0 where the
                       // image is one voxel thick. A missing neighbour is replaced by the voxel
                       // itself, so at x = 0 the difference is w[o + 1] - w[o] over one spacing,
                       // and a single-voxel axis gives 0 instead of a division by zero.
                       const int    span = (low ? 1 : 0) + (high ? 1 : 0);
                       g[a] = span ? (ahead - behind) / (span * grid.GetSpacing(a)) : 0.0;
                     }
                     function(o, g);
                   }
                 }
               });
}

// The least-varying direction of the structure tensor J (xx xy xz yy yz zz), leaning
// towards the deeper white matter where several directions vary little: the
// principal axis of trace * (I + r r^T) - J, r the unit direction into the deeper
// white matter, by power iteration from the antero-posterior axis.
Vec3
FibreDirection(const double j[6], const Vec3 & radial)
{
  const double trace = j[0] + j[3] + j[5];
  Vec3         v(0.0, 1.0, 0.0);
  // The negated comparison also sends a NaN trace to the default axis.
  if (!(trace > 0.0))
  {
    return v;
  }
  const Vec3   u = radial.Normalized();
  // Weighting r r^T by the trace makes it grow with J, so scaling the map's contrast does not
  // change the balance between the two. The sign of u does not matter, as it enters only in
  // products of two components.
  const double b = trace;
  const double m[6] = { trace - j[0] + b * u.x * u.x, -j[1] + b * u.x * u.y, -j[2] + b * u.x * u.z,
                        trace - j[3] + b * u.y * u.y, -j[4] + b * u.y * u.z, trace - j[5] + b * u.z * u.z };
  for (int i = 0; i < 40; ++i)
  {
    const Vec3 w(
      m[0] * v.x + m[1] * v.y + m[2] * v.z, m[1] * v.x + m[3] * v.y + m[4] * v.z, m[2] * v.x + m[4] * v.y + m[5] * v.z);
    const double n = w.Norm();
    // A zero product cannot be normalised, so the axis of the previous pass is kept.
    if (!(n > 0.0))
    {
      break;
    }
    v = w * (1.0 / n);
  }
  return v;
}
} // namespace

FloatImage::Pointer
MapTensorSynthesizer::CreateStackedImage(const PhantomGrid & grid)
{
  auto                 stacked = FloatImage::New();
  FloatImage::SizeType size = grid.GetSize();
  // The six components lie one after another along z: with 10 slices, component 2 fills slices 20
  // to 29. Spacing and origin stay those of the grid.
  size[2] *= 6;
  stacked->SetRegions(FloatImage::RegionType(size));
  FloatImage::SpacingType spacing;
  FloatImage::PointType   origin;
  for (unsigned a = 0; a < 3; ++a)
  {
    spacing[a] = grid.GetSpacing(a);
    origin[a] = grid.GetOrigin(a);
  }
  stacked->SetSpacing(spacing);
  stacked->SetOrigin(origin);
  // The voxels are not initialised here, so the caller has to write all of them.
  stacked->Allocate();
  return stacked;
}

FloatImage::Pointer
MapTensorSynthesizer::Synthesize(const PhantomGrid & grid,
                                 const ByteImage *   white,
                                 const ByteImage *   gray,
                                 const ByteImage *   csf,
                                 const ByteImage *   labels,
                                 uint32_t            seed)
{
  const auto &      size = grid.GetSize();
  const std::size_t voxels = grid.GetNumberOfVoxels();

  // The white-matter map, smoothed, and its gradient by central differences.
  std::array<FloatImage::Pointer, 6> dyads;
  for (auto & d : dyads)
  {
    d = CreateImageOnGrid<FloatImage>(white);
  }
  // Products of gradient components are stored because they can be averaged without cancelling. On
  // the two faces of a sheet the gradients (2, 0, 0) and (-2, 0, 0) average to zero, while xx is 4
  // on both.
  ForEachGradient(grid,
                  white,
                  GradientScale,
                  [&](std::size_t o, const double g[3])
                  {
                    dyads[0]->GetBufferPointer()[o] = static_cast<float>(g[0] * g[0]);
                    dyads[1]->GetBufferPointer()[o] = static_cast<float>(g[0] * g[1]);
                    dyads[2]->GetBufferPointer()[o] = static_cast<float>(g[0] * g[2]);
                    dyads[3]->GetBufferPointer()[o] = static_cast<float>(g[1] * g[1]);
                    dyads[4]->GetBufferPointer()[o] = static_cast<float>(g[1] * g[2]);
                    dyads[5]->GetBufferPointer()[o] = static_cast<float>(g[2] * g[2]);
                  });
  // The direction into the deeper white matter: the gradient of the map at DepthScale.
  std::array<FloatImage::Pointer, 3> radial;
  for (auto & r : radial)
  {
    r = CreateImageOnGrid<FloatImage>(white);
  }
  ForEachGradient(grid,
                  white,
                  DepthScale,
                  [&](std::size_t o, const double g[3])
                  {
                    for (unsigned a = 0; a < 3; ++a)
                    {
                      radial[a]->GetBufferPointer()[o] = static_cast<float>(g[a]);
                    }
                  });
  // This has to follow the products above: smoothing turns them from single-gradient dyads into a
  // tensor describing the neighbourhood.
  for (auto & d : dyads)
  {
    d = SmoothGaussian(d, IntegrationScale);
  }

  PhantomRandomSource    anisotropyRandom(seed, AnisotropyStream), diffusivityRandom(seed, DiffusivityStream);
  const Vec3             margin(10.0, 10.0, 10.0);
  const Vec3             lower = grid.GetPoint(0, 0, 0) - margin;
  const Vec3             upper = grid.GetPoint(size[0] - 1, size[1] - 1, size[2] - 1) + margin;
  // Both noise fields are built before the threads start and are only evaluated afterwards, so the
  // order in which slices run cannot alter the random draws.
  const SmoothNoiseField anisotropyNoise(lower, upper, 12.0, anisotropyRandom);
  const SmoothNoiseField diffusivityNoise(lower, upper, 15.0, diffusivityRandom);

  FloatImage::Pointer stacked = CreateStackedImage(grid);
  float *             out = stacked->GetBufferPointer();
  ForEachSlice(grid,
               [&](std::size_t z)
               {
                 for (std::size_t y = 0; y < size[1]; ++y)
                 {
                   for (std::size_t x = 0; x < size[0]; ++x)
                   {
                     const std::size_t o = grid.GetOffset(x, y, z);
                     double            tensor[6];
                     if (labels->GetBufferPointer()[o] == 0)
                     {
                       TissueTensorMixture::Background(tensor);
                     }
                     else
                     {
                       const Vec3   p = grid.GetPoint(x, y, z);
                       const double variation = diffusivityNoise.Evaluate(p);
                       // The tensor starts uninitialised, so the isotropic part has to be set
                       // before white matter is added to it.
                       TissueTensorMixture::Isotropic(
                         gray->GetBufferPointer()[o] / 255.0, csf->GetBufferPointer()[o] / 255.0, variation, tensor);
                       const double w = white->GetBufferPointer()[o] / 255.0;
                       // Voxels without white matter need no axis, which spares them the power
                       // iteration.
                       if (w > 0.0)
                       {
                         double j[6];
                         for (unsigned c = 0; c < 6; ++c)
                         {
                           j[c] = dyads[c]->GetBufferPointer()[o];
                         }
                         // A noise value of 1 gives 0.69; values beyond 2 either way are clamped,
                         // so 3 would give 0.79 and is held at 0.74.
                         const double fa = std::min(std::max(0.64 + 0.05 * anisotropyNoise.Evaluate(p), 0.54), 0.74);
                         const Vec3   r(radial[0]->GetBufferPointer()[o],
                                      radial[1]->GetBufferPointer()[o],
                                      radial[2]->GetBufferPointer()[o]);
                         TissueTensorMixture::AddWhite(w, variation, FibreDirection(j, r), fa, tensor);
                       }
                     }
                     for (unsigned c = 0; c < 6; ++c)
                     {
                       // Component c of voxel o lies c whole volumes further on, matching
                       // CreateStackedImage; background voxels are written too, so no element
                       // stays unset.
                       out[o + c * voxels] = static_cast<float>(tensor[c]);
                     }
                   }
                 }
               });
  return stacked;
}
