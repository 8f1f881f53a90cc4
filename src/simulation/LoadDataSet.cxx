#include "simulation/LoadDataSet.h"

#include "common/Log.h"
#include "dti/DTImageReader.h"
#include "dti/DTImageScalarSource.h"
#include "io/InputChecks.h"

#include <itkImageFileReader.h>
#include <itksys/SystemTools.hxx>
#include <vtkUnstructuredGridReader.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace
{
using LabelImageType = HealthyBrainDataSet::LabelImageType;
using FloatImageType = HealthyBrainDataSet::FloatImageType;
using TensorImageType = HealthyBrainDataSet::TensorImageType;

template <class TImage>
typename TImage::Pointer
ReadImage(const std::string & fileName)
{
  CheckMetaImageFile(fileName);
  auto reader = itk::ImageFileReader<TImage>::New();
  reader->SetFileName(fileName);
  reader->Update();
  return reader->GetOutput();
}

std::string
DescribeGrid(const itk::ImageBase<3> * image)
{
  const auto &       size = image->GetLargestPossibleRegion().GetSize();
  const auto &       spacing = image->GetSpacing();
  const auto &       origin = image->GetOrigin();
  std::ostringstream text;
  text << "size " << size[0] << " x " << size[1] << " x " << size[2] << ", spacing " << spacing[0] << " x "
       << spacing[1] << " x " << spacing[2] << ", origin (" << origin[0] << ", " << origin[1] << ", " << origin[2]
       << ")";
  return text.str();
}

/** The stages combine images voxel by voxel: every image must share the labels' grid. */
class GridCheck
{
public:
  GridCheck(const std::string & referenceFile, const itk::ImageBase<3> * reference)
    : m_ReferenceFile(referenceFile)
    , m_Reference(reference)
  {}

  void operator()(const std::string & fileName, const itk::ImageBase<3> * image) const
  {
    const auto & a = m_Reference->GetLargestPossibleRegion();
    const auto & b = image->GetLargestPossibleRegion();
    bool         same = a.GetSize() == b.GetSize() && a.GetIndex() == b.GetIndex();
    for (unsigned d = 0; d < 3 && same; ++d)
    {
      const double spacing = m_Reference->GetSpacing()[d];
      const double tolerance = 1e-5 * std::abs(spacing);
      same = std::abs(image->GetSpacing()[d] - spacing) <= tolerance &&
             std::abs(image->GetOrigin()[d] - m_Reference->GetOrigin()[d]) <= tolerance;
    }
    if (!same)
    {
      throw std::runtime_error("Image grid mismatch: " + fileName + " has " + DescribeGrid(image) + ", but " +
                               m_ReferenceFile + " has " + DescribeGrid(m_Reference));
    }
  }

private:
  std::string              m_ReferenceFile;
  const itk::ImageBase<3> * m_Reference;
};

vtkSmartPointer<vtkUnstructuredGrid>
ReadMesh(const std::string & fileName)
{
  if (!itksys::SystemTools::FileExists(fileName, true))
  {
    throw std::runtime_error("Cannot read mesh file " + fileName + ": no such file");
  }
  auto reader = vtkSmartPointer<vtkUnstructuredGridReader>::New();
  reader->SetFileName(fileName.c_str());
  if (!reader->IsFileUnstructuredGrid())
  {
    throw std::runtime_error("Cannot read mesh file " + fileName + ": not a legacy VTK unstructured grid");
  }
  UpdateMeshReader(reader, fileName);
  vtkSmartPointer<vtkUnstructuredGrid> mesh = reader->GetOutput();
  if (mesh == nullptr || mesh->GetNumberOfPoints() == 0)
  {
    throw std::runtime_error("Cannot read mesh file " + fileName + ": it holds no points");
  }
  CheckMeshPoints(mesh, fileName);
  return mesh;
}

void
DivideBy(FloatImageType * image, float divisor)
{
  float * const       buffer = image->GetBufferPointer();
  const std::size_t   count = image->GetPixelContainer()->Size();
  std::transform(buffer, buffer + count, buffer, [divisor](float v) { return v / divisor; });
}
} // namespace

HealthyBrainDataSet
LoadDataSet(const RunSettings & settings)
{
  HealthyBrainDataSet data;

  zelLogMacro(<< "Reading VTK mesh...\n");
  data.Mesh = ReadMesh(settings.InputFile("mesh.vtk"));

  zelLogMacro(<< "Reading voxel labels...\n");
  const std::string labelFile = settings.InputFile("labels.mha");
  data.Labels = ReadImage<LabelImageType>(labelFile);
  const GridCheck checkGrid(labelFile, data.Labels);

  zelLogMacro(<< "Reading anatomical probabilities...\n");
  DynArray<std::string> probabilityNames;
  probabilityNames.Append("p_white.mha");
  probabilityNames.Append("p_gray.mha");
  probabilityNames.Append("p_csf.mha");
  probabilityNames.Append("p_vessel.mha");
  for (unsigned i = 0; i < probabilityNames.GetSize(); ++i)
  {
    const std::string            fileName = settings.InputFile(probabilityNames[i]);
    FloatImageType::Pointer      probability = ReadImage<FloatImageType>(fileName);
    checkGrid(fileName, probability);
    CheckFiniteVoxels(probability, fileName);
    DivideBy(probability, 255.0f);
    data.Probabilities.Append(probability);
  }

  zelLogMacro(<< "Reading tumor seed image...\n");
  const std::string seedFile = settings.Parameters->GetDeformationSeedFileName();
  data.Seed = ReadImage<LabelImageType>(seedFile);
  checkGrid(seedFile, data.Seed);
  CheckSeedMarksVoxels(data.Seed, seedFile);

  zelLogMacro(<< "Reading diffusion tensor image...\n");
  const std::string tensorFile = settings.InputFile("dti.mha");
  auto              tensorReader = DTImageReader::New();
  tensorReader->SetRejectNonFiniteValues(true);
  tensorReader->ReadStackedImage(tensorFile.c_str());
  data.Tensors = tensorReader->GetOutput();
  checkGrid(tensorFile, data.Tensors);

  zelLogMacro(<< "Obtaining MD image...\n");
  auto scalarSource = DTImageScalarSource::New();
  scalarSource->SetInput(data.Tensors);
  FloatImageType::Pointer meanDiffusivity = scalarSource->GetMDImage();

  zelLogMacro(<< "Scaling DT image...\n");
  const float * md = meanDiffusivity->GetBufferPointer();
  const std::size_t voxels = meanDiffusivity->GetPixelContainer()->Size();
  double            largest = 0.0;
  for (std::size_t i = 0; i < voxels; ++i)
  {
    largest = std::max(largest, static_cast<double>(md[i]));
  }
  // Reading lifts every eigenvalue to at least 1e-20, so a file of zero or
  // negative-definite tensors shows up as a largest MD at that floor.
  if (!(largest > 1e-18))
  {
    throw std::runtime_error("The diffusion tensor image " + tensorFile +
                             " has no positive mean diffusivity (all tensors zero or negative definite): its tensors cannot be scaled");
  }
  DiffusionTensor * tensors = data.Tensors->GetBufferPointer();
  for (std::size_t i = 0; i < voxels; ++i)
  {
    tensors[i] /= 3.0 * largest;
  }

  zelLogMacro(<< "Reading precomputed texture images...\n");
  auto readTexture = [&](const std::string & name) {
    const std::string       fileName = settings.InputFile("textures/" + name);
    FloatImageType::Pointer texture = ReadImage<FloatImageType>(fileName);
    checkGrid(fileName, texture);
    CheckFiniteVoxels(texture, fileName);
    return texture;
  };
  for (int k = 1; k <= 5; ++k)
  {
    data.T1Textures.Append(readTexture("t1_" + std::to_string(k) + ".mha"));
  }
  for (int k = 1; k <= 5; ++k)
  {
    data.T2Textures.Append(readTexture("t2_" + std::to_string(k) + ".mha"));
  }
  for (int k = 1; k <= 5; ++k)
  {
    data.GadTextures.Append(readTexture("t1_" + std::to_string(k) + ".mha"));
  }
  data.GadTextures.Append(readTexture("gad_6.mha"));
  data.T1Background = readTexture("t1_bg.mha");
  data.T2Background = readTexture("t2_bg.mha");
  return data;
}
