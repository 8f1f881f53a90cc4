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
    remainder[best] = -1.0;
    ++total;
  }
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
  m_Labels = m_Grid.CreateImage<unsigned char>(0);
  m_White = m_Grid.CreateImage<unsigned char>(0);
  m_Gray = m_Grid.CreateImage<unsigned char>(0);
  m_Csf = m_Grid.CreateImage<unsigned char>(0);
  m_IntracranialDistance = m_Grid.CreateImage<float>(0.0f);

  const auto & size = m_Grid.GetSize();
  m_StackedTensors = FloatImage::New();
  FloatImage::SizeType stackedSize = size;
  stackedSize[2] = 6 * size[2];
  FloatImage::IndexType start;
  start.Fill(0);
  m_StackedTensors->SetRegions(FloatImage::RegionType(start, stackedSize));
  m_StackedTensors->SetSpacing(m_Labels->GetSpacing());
  m_StackedTensors->SetOrigin(m_Labels->GetOrigin());
  m_StackedTensors->Allocate();

  auto threader = itk::MultiThreaderBase::New();
  threader->ParallelizeArray(
    0, size[2], [this](itk::SizeValueType z) { RasterizeSlice(static_cast<unsigned>(z)); }, nullptr);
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
        labels[o] = sample.falx ? 4 : MostProbableLabel(bytes);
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
