/*
 * Rearranges a tensor image from six values per voxel into one float volume with a block of slices
 * per component, and hands that volume to the image file writer. WriteStackedImage wraps
 * WriteStackedFile in the partial-file scheme, while WriteStackedFile does the copying and can be
 * called directly. An input must be set before either. The float volume lives either in its own
 * allocation or in the memory of the stacking image.
 */
#include "common/SafeFileWrite.h"
#include "common/ToolkitObjectMacros.h"
#include "dti/DTImageWriter.h"
#include "io/DeflateMetaImage.h"


void
DTImageWriter::SetInput(const TensorImageType * image)
{
  // Setting the same image again leaves the modification time alone.
  if (m_Input != image)
  {
    m_Input = image;
    this->Modified();
  }
}

void
DTImageWriter::SetStackingImage(TensorImageType * image)
{
  if (m_StackingImage != image)
  {
    m_StackingImage = image;
    this->Modified();
  }
}

void
DTImageWriter::WriteStackedImage(const char * fileName)
{
  if (fileName == nullptr)
  {
    zelObjectErrorMacro(<< "NULL argument");
  }
  if (!m_Input)
  {
    zelObjectErrorMacro(<< "No DTI data specified");
  }
  // The callback receives the partial name, so the stacked data never goes straight to fileName
  // from here.
  WriteFileSafely(fileName, [this](const std::string & partialName) { this->WriteStackedFile(partialName); });
}

void
DTImageWriter::WriteStackedFile(const std::string & fileName)
{
  // Tested again because this method is public and can be reached without WriteStackedImage.
  if (!m_Input)
  {
    zelObjectErrorMacro(<< "No DTI data specified");
  }

  const TensorImageType::SizeType size = m_Input->GetBufferedRegion().GetSize();
  const itk::SizeValueType        nx = size[0];
  const itk::SizeValueType        ny = size[1];
  const itk::SizeValueType        nz = size[2];

  using StackedImageType = itk::Image<float, 3>;
  StackedImageType::RegionType region;
  region.SetIndex({ { 0, 0, 0 } });
  region.SetSize({ { nx, ny, DiffusionTensor::NumberOfComponents * nz } });
  auto stacked = StackedImageType::New();
  stacked->SetRegions(region);
  if (m_StackingImage)
  {
    // The six floats of each tensor are its only data, so the stacking image's
    // memory holds exactly the stacked volume's floats.
    static_assert(sizeof(DiffusionTensor) == DiffusionTensor::NumberOfComponents * sizeof(float),
                  "a tensor is six packed floats");
    const itk::SizeValueType voxels = nx * ny * nz;
    // The copy below must not share memory with its source: in a shared buffer, storing Dxx of
    // voxel 1 at float 1 would overwrite Dxy of voxel 0 before its block is written.
    if (m_StackingImage->GetPixelContainer()->Size() != voxels ||
        m_StackingImage->GetBufferPointer() == m_Input->GetBufferPointer())
    {
      zelObjectErrorMacro(<< "The stacking image must be another buffer of " << voxels << " tensors");
    }
    // The size is counted in floats, six per tensor. The final false leaves ownership with the
    // stacking image, which m_StackingImage keeps alive while the local volume uses its memory.
    stacked->GetPixelContainer()->SetImportPointer(reinterpret_cast<float *>(m_StackingImage->GetBufferPointer()),
                                                   DiffusionTensor::NumberOfComponents * voxels,
                                                   false);
  }
  else
  {
    stacked->Allocate();
  }
  stacked->SetOrigin(m_Input->GetOrigin());
  stacked->SetSpacing(m_Input->GetSpacing());

  const DiffusionTensor *  in = m_Input->GetBufferPointer();
  float *                  out = stacked->GetBufferPointer();
  const itk::SizeValueType sliceSize = nx * ny;
  for (itk::SizeValueType i = 0; i < DiffusionTensor::NumberOfComponents * nz; ++i)
  {
    // Output slice i holds one component of one input slice: with nz = 10, slice 23 takes
    // component 2 (Dxz) of input slice 3. When nz is 0 the loop body never runs, so nothing is
    // divided by zero.
    const unsigned int      component = static_cast<unsigned int>(i / nz);
    const DiffusionTensor * slice = in + (i % nz) * sliceSize;
    float *                 outSlice = out + i * sliceSize;
    for (itk::SizeValueType v = 0; v < sliceSize; ++v)
    {
      outSlice[v] = slice[v].GetComponent(component);
    }
  }

  WriteCompressedImageFile(fileName, stacked.GetPointer());
}

void
DTImageWriter::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Input: " << m_Input.GetPointer() << std::endl;
  os << indent << "StackingImage: " << m_StackingImage.GetPointer() << std::endl;
}
