/*
 * Turns a real brain image into textures for three tissues and a background. The constructor takes
 * the mean intensity of labels 1 to 3, and the two apply methods divide by these means; where the
 * mean they need is not positive, as for a class without voxels, they leave their target
 * unchanged. Image, labels and target are walked with one linear index, so they must share one
 * grid.
 */
#include "importer/RealImageTextures.h"

#include "common/ImageOnGrid.h"
#include "importer/GaussianSmoothing.h"

#include <algorithm>
#include <cmath>

namespace
{
using FloatImage = RealImageTextures::FloatImage;

float
Quantize(double value)
{
  // Rounds to the nearest eighth: 1000.06 becomes 1000.0.
  return static_cast<float>(std::round(value * 8.0) / 8.0);
}
} // namespace

RealImageTextures::RealImageTextures(const FloatImage * image, const ByteImage * labels, bool t2)
  : m_Image(image)
  , m_Labels(labels)
  , m_T2(t2)
{
  double      sum[3] = { 0.0, 0.0, 0.0 };
  std::size_t count[3] = { 0, 0, 0 };
  const auto  voxels = labels->GetLargestPossibleRegion().GetNumberOfPixels();
  for (std::size_t i = 0; i < voxels; ++i)
  {
    const unsigned char l = labels->GetBufferPointer()[i];
    if (l >= 1 && l <= 3)
    {
      sum[l - 1] += image->GetBufferPointer()[i];
      ++count[l - 1];
    }
  }
  for (unsigned k = 0; k < 3; ++k)
  {
    m_Mean[k] = count[k] ? sum[k] / static_cast<double>(count[k]) : 0.0;
  }
}

void
RealImageTextures::Apply(Tissue tissue, FloatImage::Pointer & texture) const
{
  const unsigned k = static_cast<unsigned>(tissue);
  if (k > 2 || !(m_Mean[k] > 0.0))
  {
    return;
  }
  const auto    voxels = m_Labels->GetLargestPossibleRegion().GetNumberOfPixels();
  const auto    label = static_cast<unsigned char>(k + 1);
  auto          masked = CreateImageOnGrid<FloatImage>(m_Labels, 0.0f);
  auto          weight = CreateImageOnGrid<FloatImage>(m_Labels, 0.0f);
  const float * real = m_Image->GetBufferPointer();
  for (std::size_t i = 0; i < voxels; ++i)
  {
    if (m_Labels->GetBufferPointer()[i] == label)
    {
      masked->GetBufferPointer()[i] = real[i];
      weight->GetBufferPointer()[i] = 1.0f;
    }
  }
  const auto   local = SmoothGaussian(masked, LocalScale);
  const auto   share = SmoothGaussian(weight, LocalScale);
  const double base = (m_T2 ? TissueTextureSynthesizer::T2Intensity : TissueTextureSynthesizer::T1Intensity)(tissue);
  float *      out = texture->GetBufferPointer();
  for (std::size_t i = 0; i < voxels; ++i)
  {
    double ratio = 1.0;
    if (m_Labels->GetBufferPointer()[i] == label)
    {
      ratio = real[i] / m_Mean[k];
    }
    else if (share->GetBufferPointer()[i] > 0.01f)
    {
      // Dividing by the blurred mask undoes the dilution by zeros outside the class: 30 / 0.25 is
      // a local mean of 120, and with a class mean of 100 the ratio is 1.2. The 0.01 limit avoids
      // dividing by almost nothing.
      ratio = local->GetBufferPointer()[i] / share->GetBufferPointer()[i] / m_Mean[k];
    }
    out[i] = Quantize(base * std::min(std::max(ratio, 0.5), 1.5));
  }
}

void
RealImageTextures::ApplyBackground(FloatImage::Pointer & background) const
{
  const double bright = m_T2 ? m_Mean[2] : m_Mean[0];
  if (!(bright > 0.0))
  {
    return;
  }
  // A bright mean of 700 gives scale 5, so a background voxel of 350 becomes 1750.
  const double scale = BrightLevel / bright;
  const auto   voxels = m_Labels->GetLargestPossibleRegion().GetNumberOfPixels();
  float *      out = background->GetBufferPointer();
  for (std::size_t i = 0; i < voxels; ++i)
  {
    out[i] = m_Labels->GetBufferPointer()[i] == 0 ? Quantize(m_Image->GetBufferPointer()[i] * scale) : 0.0f;
  }
}
