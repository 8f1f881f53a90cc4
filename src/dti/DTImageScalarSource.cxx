#include "dti/DTImageScalarSource.h"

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
  for (itk::SizeValueType v = 0; v < count; ++v)
  {
    const SymmetricEigensystem eigen(in[v].GetMatrix());
    out[v] = static_cast<float>((eigen.Eigenvalues[0] + eigen.Eigenvalues[1] + eigen.Eigenvalues[2]) / 3.0);
  }
  m_MDImage = md;
}

void
DTImageScalarSource::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Input: " << m_Input.GetPointer() << std::endl;
  os << indent << "MD image: " << m_MDImage.GetPointer() << std::endl;
}
