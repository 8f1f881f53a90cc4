#include "simulation/OutputWriters.h"

#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIterator.h>
#include <itkRescaleIntensityImageFilter.h>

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
  auto output = ShortImageType::New();
  output->SetRegions(image->GetLargestPossibleRegion());
  output->SetSpacing(image->GetSpacing());
  output->SetOrigin(image->GetOrigin());
  output->Allocate();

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
  auto rescale = itk::RescaleIntensityImageFilter<FloatImageType, ShortImageType>::New();
  rescale->SetInput(image);
  rescale->SetOutputMinimum(0);
  rescale->SetOutputMaximum(4096);
  rescale->Update();
  WriteImage(fileName, rescale->GetOutput());
}
