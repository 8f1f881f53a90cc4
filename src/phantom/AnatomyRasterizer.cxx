/*
 * Turns an analytic head model into voxel images: tissue labels, white, gray and CSF bytes, the
 * intracranial distance and a six-component diffusion tensor. Run drives three stages. A parallel
 * pass samples the model slice by slice. A serial flood fill and an exact distance transform then
 * find how deep each voxel lies below the outside. A second parallel pass turns white matter that
 * lies too shallow into gray and recomputes its tensor. The stages share the member images and
 * three scratch arrays, so their order is fixed.
 */
#include "phantom/AnatomyRasterizer.h"

#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <cmath>

AnatomyRasterizer::AnatomyRasterizer(const PhantomGrid &          grid,
                                     const BrainAnatomyModel &    anatomy,
                                     const DiffusionTensorModel & tensors)
  : m_Grid(grid)
  , m_Anatomy(anatomy)
  , m_Tensors(tensors)
{
}

void
AnatomyRasterizer::QuantizeFractions(const double fractions[3], unsigned char bytes[3])
{
  int    units[3];
  double remainder[3];
  int    total = 0;
  for (int k = 0; k < 3; ++k)
  {
    const double scaled = std::min(std::max(fractions[k], 0.0), 1.0) * 255.0;
    units[k] = static_cast<int>(std::floor(scaled));
    remainder[k] = scaled - units[k];
    total += units[k];
  }
  // Hand the missing units to the largest remainders (earlier class on ties).
  while (total < 255)
  {
    int best = 0;
    for (int k = 1; k < 3; ++k)
    {
      if (remainder[k] > remainder[best])
      {
        best = k;
      }
    }
    ++units[best];
    // Puts this class behind the others for the next unit. Fractions that sum to one miss at most
    // two units; with a much smaller sum all remainders reach -1 and the first class takes the
    // rest, so three zeros become 253, 1, 1.
    remainder[best] = -1.0;
    ++total;
  }
  // Entered only when the clamped fractions sum to more than one. Taking from the largest class
  // each time keeps the units from going negative: 1, 1, 0 starts as 255, 255, 0 and ends as 127,
  // 128, 0.
  while (total > 255)
  {
    int largest = 0;
    for (int k = 1; k < 3; ++k)
    {
      if (units[k] > units[largest])
      {
        largest = k;
      }
    }
    --units[largest];
    --total;
  }
  for (int k = 0; k < 3; ++k)
  {
    bytes[k] = static_cast<unsigned char>(units[k]);
  }
}

// The callers pass white, gray, CSF, which gives labels 1, 2, 3. The strict comparison leaves a
// tie with the earlier class.
unsigned char
AnatomyRasterizer::MostProbableLabel(const unsigned char bytes[3])
{
  int best = 0;
  for (int k = 1; k < 3; ++k)
  {
    if (bytes[k] > bytes[best])
    {
      best = k;
    }
  }
  return static_cast<unsigned char>(best + 1);
}

void
AnatomyRasterizer::Run()
{
  // The zero fill matters: the first pass writes labels and tissue bytes for intracranial voxels
  // only, so label 0 marks the background for the flood fill.
  m_Labels = m_Grid.CreateImage<unsigned char>(0);
  m_White = m_Grid.CreateImage<unsigned char>(0);
  m_Gray = m_Grid.CreateImage<unsigned char>(0);
  m_Csf = m_Grid.CreateImage<unsigned char>(0);
  m_IntracranialDistance = m_Grid.CreateImage<float>(0.0f);

  const auto & size = m_Grid.GetSize();
  m_StackedTensors = FloatImage::New();
  FloatImage::SizeType stackedSize = size;
  // The components lie one after the other along z: component c of slice z is slice z + c *
  // size[2]. With 100 slices, component 2 of slice 5 is slice 205.
  stackedSize[2] = 6 * size[2];
  FloatImage::IndexType start;
  start.Fill(0);
  m_StackedTensors->SetRegions(FloatImage::RegionType(start, stackedSize));
  m_StackedTensors->SetSpacing(m_Labels->GetSpacing());
  m_StackedTensors->SetOrigin(m_Labels->GetOrigin());
  // The buffer is not cleared here; RasterizeSlice has to write all six components of every voxel,
  // background included.
  m_StackedTensors->Allocate();

  // One byte per voxel, not packed bits, so that threads working on different slices can write
  // their entries without sharing a memory location.
  m_Outside.assign(m_Grid.GetNumberOfVoxels(), 0);
  m_RibbonThickness.assign(m_Grid.GetNumberOfVoxels(), 0.0f);

  auto threader = itk::MultiThreaderBase::New();
  threader->ParallelizeArray(
    0, size[2], [this](itk::SizeValueType z) { RasterizeSlice(static_cast<unsigned>(z)); }, nullptr);
  FindOutside();
  ComputeOutsideDistance();
  // Starts only after the distances are complete. Each slice changes its own voxels and reads only
  // the finished mask, thickness and distances, so the slice order does not matter.
  threader->ParallelizeArray(
    0, size[2], [this](itk::SizeValueType z) { CoverWhiteMatterSlice(static_cast<unsigned>(z)); }, nullptr);
  // Assigning empty vectors gives the scratch memory back, which clear() would not do.
  m_Outside = std::vector<unsigned char>();
  m_RibbonThickness = std::vector<float>();
  m_OutsideDistance = std::vector<float>();
}

namespace
{
// Exact squared distance transform of one line (lower envelope of parabolas): f
// holds 0 at the sites and a large value elsewhere; d receives the result. v and z
// are scratch space of n and n + 1 entries.
void
DistanceTransformLine(const double *             f,
                      double *                   d,
                      std::size_t                n,
                      std::vector<std::size_t> & v,
                      std::vector<double> &      z)
{
  constexpr double Infinity = 1e30;
  std::size_t      k = 0;
  v[0] = 0;
  z[0] = -Infinity;
  z[1] = Infinity;
  for (std::size_t q = 1; q < n; ++q)
  {
    const double fq = f[q] + static_cast<double>(q * q);
    double       s;
    while (true)
    {
      const double r = static_cast<double>(v[k]);
      // Position where the parabolas rooted at q and v[k] cross; from there on the new one is
      // lower. Two sites at 0 and 4 with f = 0 cross at (16 - 0) / 8 = 2.
      s = (fq - (f[v[k]] + r * r)) / (2.0 * (static_cast<double>(q) - r));
      if (s > z[k] || k == 0)
      {
        break;
      }
      // The new parabola takes over before parabola k's own interval begins, so k is nowhere the
      // lowest and is dropped.
      --k;
    }
    if (s <= z[k])
    {
      // Only reached for k == 0: the new parabola hides the first one entirely.
      v[0] = q;
      z[0] = -Infinity;
      z[1] = Infinity;
      continue;
    }
    ++k;
    v[k] = q;
    z[k] = s;
    z[k + 1] = Infinity;
  }
  k = 0;
  for (std::size_t q = 0; q < n; ++q)
  {
    // Parabola k is the lowest between z[k] and z[k + 1]. As q only grows, k never has to step
    // back, and the whole line takes linear time.
    while (z[k + 1] < static_cast<double>(q))
    {
      ++k;
    }
    const double r = static_cast<double>(q) - static_cast<double>(v[k]);
    d[q] = r * r + f[v[k]];
  }
}
} // namespace

void
AnatomyRasterizer::FindOutside()
{
  // Adds the background, and the CSF (and falx) that can be reached from it or from
  // the border of the field of view through CSF: the subarachnoid space, the sulci
  // and the cisterns, and a third or fourth ventricle that opens onto them. The
  // lateral ventricles are closed and stay inside. A flood fill gives the same set in
  // any order.
  const auto & size = m_Grid.GetSize();
  const long   nx = static_cast<long>(size[0]), ny = static_cast<long>(size[1]), nz = static_cast<long>(size[2]);
  const unsigned char * labels = m_Labels->GetBufferPointer();
  const long            step[3] = { 1, nx, nx * ny };
  std::vector<long>     front;
  // Kept apart from m_Outside, which already holds the narrow sulcal voxels marked by
  // RasterizeSlice. Used as the visited mark, those would stop the fill from passing through them.
  std::vector<bool>     reached(m_Outside.size(), false);
  for (long z = 0; z < nz; ++z)
  {
    for (long y = 0; y < ny; ++y)
    {
      for (long x = 0; x < nx; ++x)
      {
        const long o = x + nx * (y + ny * z);
        if (labels[o] == 0 ||
            (labels[o] >= 3 && (x == 0 || y == 0 || z == 0 || x == nx - 1 || y == ny - 1 || z == nz - 1)))
        {
          reached[o] = true;
          front.push_back(o);
        }
      }
    }
  }
  while (!front.empty())
  {
    const long o = front.back();
    front.pop_back();
    m_Outside[o] = 1;
    // The coordinates are needed to stop at the borders: with nx = 10, offset 9 plus one is offset
    // 10, the first voxel of the next row and no neighbour.
    const long position[3] = { o % nx, (o / nx) % ny, o / (nx * ny) };
    const long extent[3] = { nx, ny, nz };
    for (int axis = 0; axis < 3; ++axis)
    {
      for (int sign = -1; sign <= 1; sign += 2)
      {
        const long q = position[axis] + sign;
        if (q < 0 || q >= extent[axis])
        {
          continue;
        }
        const long n = o + sign * step[axis];
        // Marking on push lets a voxel enter the stack only once. Background needs no test here,
        // since all of it was seeded above.
        if (!reached[n] && labels[n] >= 3)
        {
          reached[n] = true;
          front.push_back(n);
        }
      }
    }
  }
}

void
AnatomyRasterizer::ComputeOutsideDistance()
{
  // Separable exact transform, one axis after the other; every line is computed on
  // its own, so the result does not depend on the thread count.
  const auto &      size = m_Grid.GetSize();
  const std::size_t nx = size[0], ny = size[1], nz = size[2];
  const std::size_t longest = std::max(nx, std::max(ny, nz));
  // Stands for no site on the line yet. It must stay far below the 1e30 bounds of the line
  // transform; without any outside voxel the distances stay this large and no white matter is
  // changed.
  constexpr double  Far = 1e20;
  m_OutsideDistance.assign(m_Grid.GetNumberOfVoxels(), 0.0f);
  float * const distance = m_OutsideDistance.data();
  // Works in place on squared distances in voxel units. The line is copied to f first because the
  // results overwrite it; only the first axis reads the mask, the later ones refine what the
  // previous axis left.
  const auto    transform = [&](std::size_t first, std::size_t stride, std::size_t n, bool fromMask)
  {
    thread_local std::vector<double>      f, d, z;
    thread_local std::vector<std::size_t> v;
    f.resize(longest);
    d.resize(longest);
    z.resize(longest + 1);
    v.resize(longest);
    for (std::size_t i = 0; i < n; ++i)
    {
      const std::size_t o = first + i * stride;
      f[i] = fromMask ? (m_Outside[o] ? 0.0 : Far) : static_cast<double>(distance[o]);
    }
    DistanceTransformLine(f.data(), d.data(), n, v, z);
    for (std::size_t i = 0; i < n; ++i)
    {
      distance[first + i * stride] = static_cast<float>(std::min(d[i], Far));
    }
  };
  auto threader = itk::MultiThreaderBase::New();
  threader->ParallelizeArray(
    0,
    nz,
    [&](itk::SizeValueType iz)
    {
      for (std::size_t iy = 0; iy < ny; ++iy)
      {
        transform(nx * (iy + ny * iz), 1, nx, true);
      }
      for (std::size_t ix = 0; ix < nx; ++ix)
      {
        transform(ix + nx * ny * iz, nx, ny, false);
      }
    },
    nullptr);
  // Lines along z cross all slices, so this pass has to wait for the one above; it is split by y,
  // which keeps the lines of different tasks apart.
  threader->ParallelizeArray(
    0,
    ny,
    [&](itk::SizeValueType iy)
    {
      for (std::size_t ix = 0; ix < nx; ++ix)
      {
        transform(ix + nx * iy, nx * ny, nz, false);
      }
    },
    nullptr);
}

void
AnatomyRasterizer::CoverWhiteMatterSlice(unsigned z)
{
  const auto &      size = m_Grid.GetSize();
  const double      h = m_Grid.GetSpacing();
  unsigned char *   labels = m_Labels->GetBufferPointer();
  unsigned char *   white = m_White->GetBufferPointer();
  unsigned char *   gray = m_Gray->GetBufferPointer();
  unsigned char *   csf = m_Csf->GetBufferPointer();
  float *           stacked = m_StackedTensors->GetBufferPointer();
  const std::size_t componentStride = m_Grid.GetNumberOfVoxels();

  BrainAnatomyModel::Sample sample;
  for (unsigned y = 0; y < size[1]; ++y)
  {
    for (unsigned x = 0; x < size[0]; ++x)
    {
      const std::size_t o = m_Grid.GetOffset(x, y, z);
      if (white[o] == 0 || m_Outside[o] || m_RibbonThickness[o] <= 0.0f)
      {
        continue;
      }
      // Distances run from the centre of the outside voxel; the pial surface lies about
      // half a voxel further in.
      const double ribbon = std::max(static_cast<double>(m_RibbonThickness[o]) + 0.5 * h, 1.25 * h);
      const double depth = std::sqrt(static_cast<double>(m_OutsideDistance[o])) * h;
      if (depth - ribbon >= 0.5 * h)
      {
        continue;
      }
      // The white share the ribbon leaves at this depth, as a partial volume.
      const double share = std::min(std::max(0.5 + (depth - ribbon) / h, 0.0), 1.0);
      // White only shrinks, and gray takes what it loses, so the three bytes keep their sum.
      // Example with h = 1: ribbon 2.25 and depth 2 give share 0.25; white 200 and gray 40 become
      // 60 and 180.
      const int    tissue = white[o] + gray[o];
      const int    allowed = static_cast<int>(std::floor(share * tissue + 0.5));
      if (white[o] <= allowed)
      {
        continue;
      }
      gray[o] = static_cast<unsigned char>(tissue - allowed);
      white[o] = static_cast<unsigned char>(allowed);
      const unsigned char bytes[3] = { white[o], gray[o], csf[o] };
      // Falx voxels keep label 4 whatever their fractions are.
      if (labels[o] != 4)
      {
        labels[o] = MostProbableLabel(bytes);
      }
      const Vec3 p = m_Grid.GetPoint(x, y, z);
      // The first pass keeps no samples, so the model is evaluated again; the tensor has to follow
      // the changed fractions.
      m_Anatomy.Evaluate(p, h, sample);
      double tensor[6];
      m_Tensors.Evaluate(p, sample, bytes[0] / 255.0, bytes[1] / 255.0, bytes[2] / 255.0, tensor);
      for (int c = 0; c < 6; ++c)
      {
        stacked[o + c * componentStride] = static_cast<float>(tensor[c]);
      }
    }
  }
}

void
AnatomyRasterizer::RasterizeSlice(unsigned z)
{
  const auto &      size = m_Grid.GetSize();
  const double      h = m_Grid.GetSpacing();
  const std::size_t sliceVoxels = size[0] * size[1];
  unsigned char *   labels = m_Labels->GetBufferPointer();
  unsigned char *   white = m_White->GetBufferPointer();
  unsigned char *   gray = m_Gray->GetBufferPointer();
  unsigned char *   csf = m_Csf->GetBufferPointer();
  float *           icv = m_IntracranialDistance->GetBufferPointer();
  float *           stacked = m_StackedTensors->GetBufferPointer();
  const std::size_t componentStride = sliceVoxels * size[2];

  BrainAnatomyModel::Sample sample;
  for (unsigned y = 0; y < size[1]; ++y)
  {
    for (unsigned x = 0; x < size[0]; ++x)
    {
      const Vec3        p = m_Grid.GetPoint(x, y, z);
      const std::size_t o = m_Grid.GetOffset(x, y, z);
      m_Anatomy.Evaluate(p, h, sample);
      icv[o] = static_cast<float>(sample.icvDistance);
      double tensor[6];
      if (sample.intracranial)
      {
        const double  fractions[3] = { sample.white, sample.gray, sample.csf };
        unsigned char bytes[3];
        QuantizeFractions(fractions, bytes);
        white[o] = bytes[0];
        gray[o] = bytes[1];
        csf[o] = bytes[2];
        // The outside mark below takes CSF and falx voxels whose ventricular part is under half of
        // their CSF: csf 0.8 with ventricularCsf 0.3 is marked, since 0.3 < 0.4.
        labels[o] = sample.falx ? 4 : MostProbableLabel(bytes);
        // Sulcal CSF too narrow to connect to the subarachnoid space on this grid
        // still has cortex around it.
        m_Outside[o] = labels[o] >= 3 && sample.ventricularCsf < 0.5 * sample.csf;
        m_RibbonThickness[o] = static_cast<float>(sample.ribbonThickness);
        // Uses the rounded bytes, not the sample's fractions, so that the tensor agrees with the
        // stored tissue images.
        m_Tensors.Evaluate(p, sample, bytes[0] / 255.0, bytes[1] / 255.0, bytes[2] / 255.0, tensor);
      }
      else
      {
        m_Tensors.Evaluate(p, sample, 0.0, 0.0, 0.0, tensor);
      }
      for (int c = 0; c < 6; ++c)
      {
        stacked[o + c * componentStride] = static_cast<float>(tensor[c]);
      }
    }
  }
}
