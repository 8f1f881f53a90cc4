/*
 * Lists the offsets of a ball's voxels once, then stamps that list around each foreground voxel of
 * the input into a separate output image. Seeds are read from the input alone, so freshly painted
 * voxels do not spread further.
 */
#include "enhancement/BinaryBallDilation.h"

#include <itkBinaryBallStructuringElement.h>

#include <algorithm>
#include <vector>

BinaryBallDilation::ImageType::Pointer
BinaryBallDilation::Apply(const ImageType * image, unsigned radius, unsigned char foreground)
{
  // The ball's voxels as the toolkit rasterises it.
  using KernelType = itk::BinaryBallStructuringElement<unsigned char, 3>;
  KernelType kernel;
  kernel.SetRadius(radius);
  kernel.CreateStructuringElement();
  std::vector<KernelType::OffsetType> ball;
  for (std::size_t k = 0; k < kernel.Size(); ++k)
  {
    if (kernel[k] > 0)
    {
      ball.push_back(kernel.GetOffset(k));
    }
  }

  auto output = ImageType::New();
  output->CopyInformation(image);
  output->SetRegions(image->GetBufferedRegion());
  output->Allocate();
  const auto            size = image->GetBufferedRegion().GetSize();
  // Signed, so that x + o[0] can fall below 0 and fail the bounds test.
  const long            n[3] = { static_cast<long>(size[0]), static_cast<long>(size[1]), static_cast<long>(size[2]) };
  const unsigned char * in = image->GetBufferPointer();
  unsigned char *       out = output->GetBufferPointer();
  const std::size_t     voxels = image->GetBufferedRegion().GetNumberOfPixels();
  // Foreground voxels start as 0, every other voxel as it is.
  std::transform(in, in + voxels, out, [foreground](unsigned char v) {
    return v == foreground ? static_cast<unsigned char>(0) : v;
  });
  // Advances in buffer order, x fastest, so it equals x + n[0] * (y + n[1] * z) at each voxel.
  std::size_t i = 0;
  for (long z = 0; z < n[2]; ++z)
  {
    for (long y = 0; y < n[1]; ++y)
    {
      for (long x = 0; x < n[0]; ++x, ++i)
      {
        if (in[i] != foreground)
        {
          continue;
        }
        for (const KernelType::OffsetType & o : ball)
        {
          const long p[3] = { x + o[0], y + o[1], z + o[2] };
          // Without this test p[0] = -1 would paint the last voxel of the previous row, or write
          // before the buffer in the first row.
          if (p[0] >= 0 && p[0] < n[0] && p[1] >= 0 && p[1] < n[1] && p[2] >= 0 && p[2] < n[2])
          {
            out[static_cast<std::size_t>(p[0] + n[0] * (p[1] + n[1] * p[2]))] = foreground;
          }
        }
      }
    }
  }
  return output;
}
