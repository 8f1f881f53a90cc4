#include "simulation/OutputWriters.h"

#include "common/ImageOnGrid.h"

#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIterator.h>

#include <algorithm>
#include <cmath>

using FloatImageType = itk::Image<float, 3>;
using ShortImageType = itk::Image<unsigned short, 3>;

std::string
OutputFileName(const std::string & outputDirectory, const std::string & datasetName, const std::string & suffix)
{
  std::string directory = outputDirectory;
  if (directory.empty() || directory.back() != '/')
  {
    directory += '/';
  }
  return directory + datasetName + suffix;
}

void
WriteProbabilityImage(const std::string & fileName, const FloatImageType * image)
{
  auto output = CreateImageOnGrid<ShortImageType>(image);

  itk::ImageRegionConstIterator<FloatImageType> in(image, image->GetLargestPossibleRegion());
  itk::ImageRegionIterator<ShortImageType>      out(output, output->GetLargestPossibleRegion());
  for (; !in.IsAtEnd(); ++in, ++out)
  {
    double v = static_cast<double>(in.Get()) * 65535.0;
    if (!std::isfinite(v) || v < 0.0)
    {
      v = 0.0;
    }
    else if (v > 65535.0)
    {
      v = 65535.0;
    }
    out.Set(static_cast<unsigned short>(v + 0.5));
  }
  WriteImage(fileName, output.GetPointer());
}

void
WriteRescaledImage(const std::string & fileName, const FloatImageType * image)
{
  // The linear map of the toolkit's rescaling filter (minimum to 0, maximum to
  // 4096, truncated), written as (v - min) / (max - min) * 4096 so that the
  // maximum lands on 4096 exactly: the filter's scale-and-shift form can round
  // it to 4095.9999 and store 4095.
  const float * const in = image->GetBufferPointer();
  const std::size_t   count = image->GetPixelContainer()->Size();
  const auto          range = std::minmax_element(in, in + count);
  const double        low = count ? *range.first : 0.0;
  const double        span = count ? static_cast<double>(*range.second) - low : 0.0;

  auto output = CreateImageOnGrid<ShortImageType>(image);
  unsigned short * const out = output->GetBufferPointer();
  for (std::size_t i = 0; i < count; ++i)
  {
    const double v = span > 0.0 ? (in[i] - low) / span * 4096.0 : 0.0;
    out[i] = static_cast<unsigned short>(std::min(4096.0, std::max(0.0, v)));
  }
  WriteImage(fileName, output.GetPointer());
}
