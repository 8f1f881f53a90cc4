#include "common/ToolkitObjectMacros.h"
#include "dti/DTImageReader.h"
#include "common/ParallelBlocks.h"

#include <itkImageFileReader.h>

void
DTImageReader::ReadStackedImage(const char * fileName)
{
  if (fileName == nullptr)
  {
    zelObjectErrorMacro(<< "NULL argument");
  }

  using StackedImageType = itk::Image<float, 3>;
  auto reader = itk::ImageFileReader<StackedImageType>::New();
  reader->SetFileName(fileName);
  reader->Update();
  const StackedImageType * stacked = reader->GetOutput();

  const StackedImageType::RegionType stackedRegion = stacked->GetBufferedRegion();
  const StackedImageType::SizeType   stackedSize = stackedRegion.GetSize();
  if (stackedSize[2] % DiffusionTensor::NumberOfComponents != 0)
  {
    zelObjectErrorMacro(<< "Z-axis dimension not a multiple of 6");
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
}
