#include "dti/DTImageScalarSource.h"

#include "common/ParallelBlocks.h"
#include "dti/TensorFunctions.h"

DTImageScalarSource::DTImageScalarSource()
  : m_MDImage(ScalarImageType::New())
{
}

void
DTImageScalarSource::SetInput(const TensorImageType * image)
{
  m_Input = image;
  this->Modified();
  this->Update();
}

void
DTImageScalarSource::Update()
{
  if (!m_Input)
  {
    return;
  }
  // A fresh image on every update: callers that kept the previous map keep it unchanged.
  auto md = ScalarImageType::New();
  md->SetRegions(m_Input->GetLargestPossibleRegion());
  md->Allocate();
  md->SetOrigin(m_Input->GetOrigin());
  md->SetSpacing(m_Input->GetSpacing());

  const itk::SizeValueType count = md->GetBufferedRegion().GetNumberOfPixels();
  const DiffusionTensor *  in = m_Input->GetBufferPointer();
  float *                  out = md->GetBufferPointer();
  // One eigensystem per voxel, each on its own: shared out over the workers.
  ParallelBlocks(count, [in, out](std::size_t begin, std::size_t end) {
    for (std::size_t v = begin; v < end; ++v)
    {
      const SymmetricEigensystem eigen(in[v].GetMatrix());
      out[v] = static_cast<float>((eigen.Eigenvalues[0] + eigen.Eigenvalues[1] + eigen.Eigenvalues[2]) / 3.0);
    }
  });
  m_MDImage = md;
}

void
DTImageScalarSource::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Input: " << m_Input.GetPointer() << std::endl;
  os << indent << "MD image: " << m_MDImage.GetPointer() << std::endl;
}
