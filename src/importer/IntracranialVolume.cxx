/*
 * Estimates the space inside the skull from a brain mask by growing and shrinking it with distance
 * maps, then filling enclosed cavities. FromBrain calls SignedDistance twice, first on the brain
 * to grow it and then on the grown mask to shrink it, and passes the result to FillHoles, which
 * edits it in place. Voxels are addressed by one linear offset, x running fastest.
 */
#include "importer/IntracranialVolume.h"

#include "common/ImageOnGrid.h"

#include "itkSignedMaurerDistanceMapImageFilter.h"

#include <algorithm>
#include <vector>

IntracranialVolume::FloatImage::Pointer
IntracranialVolume::SignedDistance(const ByteImage * mask)
{
  auto distance = itk::SignedMaurerDistanceMapImageFilter<ByteImage, FloatImage>::New();
  distance->SetInput(mask);
  distance->SetBackgroundValue(0);
  distance->SetInsideIsPositive(false);
  distance->SetSquaredDistance(false);
  distance->SetUseImageSpacing(true);
  distance->Update();
  FloatImage::Pointer output = distance->GetOutput();
  output->DisconnectPipeline();
  return output;
}

IntracranialVolume::ByteImage::Pointer
IntracranialVolume::FromBrain(const ByteImage * brain)
{
  const auto count = brain->GetLargestPossibleRegion().GetNumberOfPixels();
  auto       dilated = CreateImageOnGrid<ByteImage>(brain, 0);
  {
    const auto    toBrain = SignedDistance(brain);
    const float * d = toBrain->GetBufferPointer();
    for (std::size_t i = 0; i < count; ++i)
    {
      dilated->GetBufferPointer()[i] = d[i] <= ClosingRadius ? 1 : 0;
    }
  }
  // Inside a mask the distance is measured to its outermost voxels, so the erosion
  // keeps the voxels at least the closing radius less the layer below them.
  auto          volume = CreateImageOnGrid<ByteImage>(brain, 0);
  const auto    toOutside = SignedDistance(dilated);
  const float * d = toOutside->GetBufferPointer();
  const double  depth = ClosingRadius - SubarachnoidLayer;
  for (std::size_t i = 0; i < count; ++i)
  {
    // With 1 mm voxels and a flat brain surface, the grown mask ends 5 mm out, where d is 0. A
    // voxel 2 mm out has -d = 3 and stays; one 3 mm out has -d = 2 and goes. The 1e-4 absorbs
    // float rounding at the limit, and the second condition keeps every brain voxel whatever its
    // distance.
    volume->GetBufferPointer()[i] = (-d[i] >= depth - 1e-4 || brain->GetBufferPointer()[i]) ? 1 : 0;
  }
  FillHoles(volume);
  return volume;
}

void
IntracranialVolume::FillHoles(ByteImage * mask)
{
  const auto               size = mask->GetLargestPossibleRegion().GetSize();
  const std::size_t        nx = size[0], ny = size[1], nz = size[2];
  unsigned char *          m = mask->GetBufferPointer();
  std::vector<char>        outside(nx * ny * nz, 0);
  std::vector<std::size_t> queue;
  const auto               visit = [&](std::size_t o)
  {
    if (m[o] == 0 && !outside[o])
    {
      // Marking before queuing lets each voxel enter the queue at most once.
      outside[o] = 1;
      queue.push_back(o);
    }
  };
  for (std::size_t z = 0; z < nz; ++z)
  {
    for (std::size_t y = 0; y < ny; ++y)
    {
      for (std::size_t x = 0; x < nx; ++x)
      {
        if (x == 0 || y == 0 || z == 0 || x + 1 == nx || y + 1 == ny || z + 1 == nz)
        {
          visit(x + nx * (y + ny * z));
        }
      }
    }
  }
  // The queue grows while it is read, so it is walked by index; push_back could invalidate an
  // iterator.
  for (std::size_t next = 0; next < queue.size(); ++next)
  {
    const std::size_t o = queue[next];
    const std::size_t x = o % nx, y = (o / nx) % ny, z = o / (nx * ny);
    if (x > 0)
      visit(o - 1);
    if (x + 1 < nx)
      visit(o + 1);
    if (y > 0)
      visit(o - nx);
    if (y + 1 < ny)
      visit(o + nx);
    if (z > 0)
      visit(o - nx * ny);
    if (z + 1 < nz)
      visit(o + nx * ny);
  }
  for (std::size_t o = 0; o < outside.size(); ++o)
  {
    if (m[o] == 0 && !outside[o])
    {
      m[o] = 1;
    }
  }
}
