#include "preview/PreviewVolume.h"

#include "itkImageFileReader.h"
#include "itkImageIOFactory.h"
#include "itkVectorImage.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

namespace
{
bool
NameMarksTensorFile(const std::string & fileName)
{
  std::string name = fileName.substr(fileName.find_last_of("/\\") + 1);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name.find("dti") != std::string::npos;
}
} // namespace

PreviewVolume::PreviewVolume(const std::array<std::size_t, 3> & size, const std::array<double, 3> & spacing, Kind kind)
  : m_Size(size)
  , m_Spacing(spacing)
  , m_Kind(kind)
  , m_Values(size[0] * size[1] * size[2], 0.0f)
{
}

PreviewVolume
PreviewVolume::Read(const std::string & fileName)
{
  itk::ImageIOBase::Pointer io =
    itk::ImageIOFactory::CreateImageIO(fileName.c_str(), itk::ImageIOFactory::IOFileModeEnum::ReadMode);
  if (!io)
  {
    itkGenericExceptionMacro(<< "Cannot read " << fileName << ": not an image file of a known format");
  }
  io->SetFileName(fileName);
  io->ReadImageInformation();
  const bool byteScalar = io->GetComponentType() == itk::IOComponentEnum::UCHAR && io->GetNumberOfComponents() == 1;

  using ImageType = itk::VectorImage<float, 3>;
  auto reader = itk::ImageFileReader<ImageType>::New();
  reader->SetFileName(fileName);
  reader->SetImageIO(io);
  reader->Update();
  ImageType::Pointer image = reader->GetOutput();

  const auto                 region = image->GetLargestPossibleRegion().GetSize();
  std::array<std::size_t, 3> size { { region[0], region[1], region[2] } };
  std::array<double, 3>      spacing { { image->GetSpacing()[0], image->GetSpacing()[1], image->GetSpacing()[2] } };
  const unsigned             components = image->GetNumberOfComponentsPerPixel();
  const float *              buffer = image->GetBufferPointer();
  const std::size_t          voxels = size[0] * size[1] * size[2];

  if (components == 1 && NameMarksTensorFile(fileName) && size[2] % 6 == 0 && size[2] > 0)
  {
    std::array<std::size_t, 3> tensorSize { { size[0], size[1], size[2] / 6 } };
    PreviewVolume              volume(tensorSize, spacing, Kind::MeanDiffusivity);
    const std::size_t          block = tensorSize[0] * tensorSize[1] * tensorSize[2];
    for (std::size_t i = 0; i < block; ++i)
    {
      volume.m_Values[i] = (buffer[i] + buffer[i + 3 * block] + buffer[i + 5 * block]) / 3.0f;
    }
    return volume;
  }
  if (components == 1)
  {
    PreviewVolume volume(size, spacing, Kind::Scalar);
    std::copy(buffer, buffer + voxels, volume.m_Values.begin());
    if (byteScalar)
    {
      std::set<float> distinct;
      for (std::size_t i = 0; i < voxels && distinct.size() <= 16; ++i)
      {
        distinct.insert(buffer[i]);
      }
      if (distinct.size() <= 16)
      {
        volume.m_Kind = Kind::Labels;
      }
    }
    return volume;
  }
  PreviewVolume volume(size, spacing, Kind::VectorMagnitude);
  for (std::size_t i = 0; i < voxels; ++i)
  {
    double sum = 0.0;
    for (unsigned c = 0; c < components; ++c)
    {
      const double v = buffer[i * components + c];
      sum += v * v;
    }
    volume.m_Values[i] = static_cast<float>(std::sqrt(sum));
  }
  return volume;
}

float
PreviewVolume::Percentile(double fraction) const
{
  std::vector<float> finite;
  finite.reserve(m_Values.size());
  for (float v : m_Values)
  {
    if (std::isfinite(v))
    {
      finite.push_back(v);
    }
  }
  if (finite.empty())
  {
    return 0.0f;
  }
  const double      position = std::min(std::max(fraction, 0.0), 1.0) * static_cast<double>(finite.size() - 1);
  const std::size_t k = static_cast<std::size_t>(std::floor(position + 0.5));
  std::nth_element(finite.begin(), finite.begin() + k, finite.end());
  return finite[k];
}
