#include "common/ToolkitObjectMacros.h"
#include "dti/DTImageReader.h"
#include "common/ParallelBlocks.h"

#include "io/DeflateMetaImage.h"
#include "io/InputChecks.h"

#include <itkImageFileReader.h>

#include <limits>
#include <stdexcept>
#include <string>

void
DTImageReader::ReadStackedImage(const char * fileName)
{
  if (fileName == nullptr)
  {
    zelObjectErrorMacro(<< "NULL argument");
  }

  using StackedImageType = itk::Image<float, 3>;
  const StackedImageType::Pointer stacked = ReadCheckedImage<StackedImageType>(fileName);

  const StackedImageType::RegionType stackedRegion = stacked->GetBufferedRegion();
  const StackedImageType::SizeType   stackedSize = stackedRegion.GetSize();
  if (stackedSize[2] % DiffusionTensor::NumberOfComponents != 0)
  {
    throw std::runtime_error(std::string("Cannot read diffusion tensor file ") + fileName +
                             ": Z-axis dimension not a multiple of 6 (it is " + std::to_string(stackedSize[2]) +
                             "; the six components are stacked along z)");
  }
  // The loops below visit nx * ny * 6nz values: the buffer must hold them all,
  // also when a damaged header's size product wraps around.
  itk::SizeValueType values = 1;
  for (unsigned int d = 0; d < 3; ++d)
  {
    const bool fits = stackedSize[d] != 0 && values <= std::numeric_limits<itk::SizeValueType>::max() / stackedSize[d];
    values = fits ? values * stackedSize[d] : 0;
  }
  if (values == 0 || stacked->GetPixelContainer()->Size() != values ||
      stackedRegion != stacked->GetLargestPossibleRegion())
  {
    throw std::runtime_error(std::string("Cannot read diffusion tensor file ") + fileName +
                             ": its voxel buffer does not match the size in its header");
  }
  if (m_RejectNonFiniteValues)
  {
    CheckFiniteVoxels(stacked, fileName);
  }

  const itk::SizeValueType nx = stackedSize[0];
  const itk::SizeValueType ny = stackedSize[1];
  const itk::SizeValueType nz = stackedSize[2] / DiffusionTensor::NumberOfComponents;

  TensorImageType::RegionType region;
  region.SetIndex({ { 0, 0, 0 } });
  region.SetSize({ { nx, ny, nz } });
  auto tensors = TensorImageType::New();
  tensors->SetRegions(region);
  tensors->Allocate();
  tensors->SetOrigin(stacked->GetOrigin());
  tensors->SetSpacing(stacked->GetSpacing());
  m_Output = tensors;

  // Component c of voxel (x, y, z) sits in slice c * nz + z of the stacked
  // volume, at c * nx * ny * nz + (z * ny + y) * nx + x. Each tensor is made
  // positive definite on its own, so the voxels are shared out over the
  // toolkit's workers.
  const float *            in = stacked->GetBufferPointer();
  DiffusionTensor *        out = tensors->GetBufferPointer();
  const itk::SizeValueType blockSize = nx * ny * nz;
  ParallelBlocks(blockSize, [in, out, blockSize](std::size_t begin, std::size_t end) {
    for (std::size_t voxel = begin; voxel < end; ++voxel)
    {
      DiffusionTensor tensor;
      for (unsigned int c = 0; c < DiffusionTensor::NumberOfComponents; ++c)
      {
        tensor.SetComponent(c, in[c * blockSize + voxel]);
      }
      tensor.ForcePositiveDefinite();
      out[voxel] = tensor;
    }
  });
}

void
DTImageReader::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Output: " << m_Output.GetPointer() << std::endl;
  os << indent << "RejectNonFiniteValues: " << (m_RejectNonFiniteValues ? "On" : "Off") << std::endl;
}
