/*
 * Reads the inputs of a run into one HealthyBrainDataSet and refuses those that do not fit
 * together. LoadDataSet makes the labels' grid the reference, and GridCheck holds the
 * probabilities, seed, tensors and textures against it. The tensor file is decoded in one task
 * while another reads the remaining inputs; the tensors are then scaled by a divisor taken from
 * their largest mean diffusivity. Textures are kept as file names after a header check.
 * ReadTexture and ReadProbabilities later load voxels using the names and the voxel-less grid
 * stored in the data set, so LoadDataSet has to fill it first.
 */
#include "simulation/LoadDataSet.h"

#include "common/ConcurrentTasks.h"
#include "common/Log.h"
#include "common/ParallelBlocks.h"
#include "dti/DTImageReader.h"
#include "dti/DTImageScalarSource.h"
#include "io/DeflateMetaImage.h"
#include "io/InputChecks.h"
#include "io/MetaImageFileCheck.h"
#include "io/MetaImageHeader.h"

#include <itkImageFileReader.h>
#include <itksys/SystemTools.hxx>
#include <vtkUnstructuredGridReader.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>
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
  return ReadCheckedImage<TImage>(fileName);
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
  // Keeps a plain pointer to the reference without owning it, so that image must outlive the
  // check.
  GridCheck(const std::string & referenceFile, const itk::ImageBase<3> * reference)
    : m_ReferenceFile(referenceFile)
    , m_Reference(reference)
  {}

  void operator()(const std::string & fileName, const itk::ImageBase<3> * image) const
  {
    const auto & a = m_Reference->GetLargestPossibleRegion();
    const auto & b = image->GetLargestPossibleRegion();
    // Size and start index must match exactly; spacing and origin, being floating-point values
    // from file headers, get a tolerance below.
    bool         same = a.GetSize() == b.GetSize() && a.GetIndex() == b.GetIndex();
    for (unsigned d = 0; d < 3 && same; ++d)
    {
      const double spacing = m_Reference->GetSpacing()[d];
      // The tolerance follows the reference spacing of the axis, for the origin too: at a spacing
      // of 2 an offset of 0.00002 passes and 0.001 fails. A NaN in either image compares false and
      // so counts as a mismatch.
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
  // The second argument asks for a regular file, so a directory of that name is refused here as
  // well.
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
  // A reader can end with an empty grid instead of an error, so the points are counted before
  // anything uses them.
  if (mesh == nullptr || mesh->GetNumberOfPoints() == 0)
  {
    throw std::runtime_error("Cannot read mesh file " + fileName + ": it holds no points");
  }
  CheckMeshPoints(mesh, fileName);
  return mesh;
}

// Divides in place, so a second call on the same image would scale it twice. Each voxel depends on
// itself alone, which lets the blocks run in any order. With a divisor of 255 a stored 51 becomes
// 0.2 and 255 becomes 1.
void
DivideBy(FloatImageType * image, float divisor)
{
  float * const buffer = image->GetBufferPointer();
  ParallelBlocks(image->GetPixelContainer()->Size(), [buffer, divisor](std::size_t begin, std::size_t end) {
    std::transform(buffer + begin, buffer + end, buffer + begin, [divisor](float v) { return v / divisor; });
  });
}

/** Reads a file's header only (the toolkit's ImageIO ReadImageInformation):
 * a missing or unreadable file fails as a full read would, and the grid is
 * known without the pixels. */
void
CheckImageHeader(const std::string & fileName, const GridCheck & checkGrid)
{
  // The header text is checked first: the toolkit's own header parser can
  // hang or exhaust memory on a damaged one.
  if (MetaImageHeader::IsMetaImageFileName(fileName) && itksys::SystemTools::FileExists(fileName, true))
  {
    MetaImageHeader::Read(fileName);
  }
  // A missing file skips the header check above and raises its error in UpdateOutputInformation.
  // After that call the output has regions, spacing and origin but no voxels, which is all the
  // grid check reads.
  auto reader = itk::ImageFileReader<FloatImageType>::New();
  reader->SetFileName(fileName);
  reader->UpdateOutputInformation();
  checkGrid(fileName, reader->GetOutput());
}
} // namespace

HealthyBrainDataSet
LoadDataSet(const RunSettings & settings)
{
  HealthyBrainDataSet data;

  // The tensor file, the largest input, is read and decoded beside the other
  // inputs; its messages and checks come after theirs, in the order of a
  // sequential read, and an error of the other inputs is the one reported.
  const std::string        tensorFile = settings.InputFile("dti.mha");
  // The two tasks share no variable they write: this one receives only the tensors, while the
  // other task fills data, labelFile and gridCheck. That is why neither takes a lock.
  TensorImageType::Pointer tensorImage;
  auto                     readTensors = [&tensorImage, &tensorFile]()
  {
    auto tensorReader = DTImageReader::New();
    tensorReader->SetRejectNonFiniteValues(true);
    tensorReader->ReadStackedImage(tensorFile.c_str());
    tensorImage = tensorReader->GetOutput();
  };
  std::string                labelFile;
  // Created inside the task once the labels are read, yet declared here because the tensor and
  // texture checks still need it after the task ends.
  std::unique_ptr<GridCheck> gridCheck;
  auto                       readOtherInputs = [&]()
  {
    zelLogMacro(<< "Reading VTK mesh...\n");
    data.Mesh = ReadMesh(settings.InputFile("mesh.vtk"));

    zelLogMacro(<< "Reading voxel labels...\n");
    labelFile = settings.InputFile("labels.mha");
    data.Labels = ReadImage<LabelImageType>(labelFile);
    gridCheck = std::make_unique<GridCheck>(labelFile, data.Labels);
    const GridCheck & checkGrid = *gridCheck;

    zelLogMacro(<< "Reading anatomical probabilities...\n");
    DynArray<std::string> probabilityNames;
    probabilityNames.Append("p_white.mha");
    probabilityNames.Append("p_gray.mha");
    probabilityNames.Append("p_csf.mha");
    probabilityNames.Append("p_vessel.mha");
    for (unsigned i = 0; i < probabilityNames.GetSize(); ++i)
    {
      // Images and file names are appended together, so index i means the same probability in both
      // lists.
      const std::string            fileName = settings.InputFile(probabilityNames[i]);
      FloatImageType::Pointer      probability = ReadImage<FloatImageType>(fileName);
      checkGrid(fileName, probability);
      CheckFiniteVoxels(probability, fileName);
      DivideBy(probability, 255.0f);
      data.Probabilities.Append(probability);
      data.ProbabilityFiles.Append(fileName);
    }

    zelLogMacro(<< "Reading tumor seed image...\n");
    const std::string seedFile = settings.Parameters->GetDeformationSeedFileName();
    data.Seed = ReadImage<LabelImageType>(seedFile);
    checkGrid(seedFile, data.Seed);
    CheckSeedMarksVoxels(data.Seed, seedFile);
  };
  // The tensors' grid can be checked only after both tasks end, since the reference comes from the
  // other one. An error in that task leaves the function here, before the empty gridCheck could be
  // dereferenced.
  RunConcurrently({ readOtherInputs, readTensors });
  const GridCheck & checkGrid = *gridCheck;

  zelLogMacro(<< "Reading diffusion tensor image...\n");
  data.Tensors = tensorImage;
  tensorImage = nullptr;
  checkGrid(tensorFile, data.Tensors);

  zelLogMacro(<< "Obtaining MD image...\n");
  auto scalarSource = DTImageScalarSource::New();
  scalarSource->SetInput(data.Tensors);
  FloatImageType::Pointer meanDiffusivity = scalarSource->GetMDImage();

  zelLogMacro(<< "Scaling DT image...\n");
  const float * md = meanDiffusivity->GetBufferPointer();
  const std::size_t voxels = meanDiffusivity->GetPixelContainer()->Size();
  // Starting at 0 leaves negative values out, and a NaN is passed over because std::max keeps its
  // first argument when the comparison is false.
  double            largest = 0.0;
  for (std::size_t i = 0; i < voxels; ++i)
  {
    largest = std::max(largest, static_cast<double>(md[i]));
  }
  // Frees the mean diffusivity image before the scaling; md dangles from here on, and only largest
  // and voxels are used further.
  meanDiffusivity = nullptr;
  scalarSource = nullptr;
  // Reading lifts every eigenvalue to at least 1e-20, so a file of zero or
  // negative-definite tensors shows up as a largest MD at that floor.
  if (!(largest > 1e-18))
  {
    throw std::runtime_error("The diffusion tensor image " + tensorFile +
                             " has no positive mean diffusivity (all tensors zero or negative definite): its tensors cannot be scaled");
  }
  DiffusionTensor * tensors = data.Tensors->GetBufferPointer();
  // Mean diffusivity is a third of the trace, so this divisor is the largest trace and the scaled
  // tensors have traces of at most about 1. With a largest value of 0.002 the divisor is 0.006,
  // and eigenvalues 0.003, 0.002 and 0.001 become 0.5, 0.333 and 0.167.
  const double      divisor = 3.0 * largest;
  ParallelBlocks(voxels, [tensors, divisor](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
    {
      tensors[i] /= divisor;
    }
  });

  zelLogMacro(<< "Reading precomputed texture images...\n");
  // Headers only, in the order the files were always read: a missing texture
  // or one on another grid still stops the run here, before the long stages.
  data.Grid = LabelImageType::New();
  // Only the geometry is copied and no buffer is allocated, so later grid checks work without the
  // label voxels.
  data.Grid->CopyInformation(data.Labels);
  data.Grid->SetRegions(data.Labels->GetLargestPossibleRegion());
  data.GridFile = labelFile;
  auto textureFile = [&](const std::string & name) {
    const std::string fileName = settings.InputFile("textures/" + name);
    CheckImageHeader(fileName, checkGrid);
    return fileName;
  };
  for (int k = 1; k <= 5; ++k)
  {
    // File numbers start at 1 and list positions at 0: "t1_1.mha" is entry 0.
    data.Textures.T1.Append(textureFile("t1_" + std::to_string(k) + ".mha"));
  }
  for (int k = 1; k <= 5; ++k)
  {
    data.Textures.T2.Append(textureFile("t2_" + std::to_string(k) + ".mha"));
  }
  data.Textures.Gad6 = textureFile("gad_6.mha");
  data.Textures.T1Background = textureFile("t1_bg.mha");
  data.Textures.T2Background = textureFile("t2_bg.mha");
  return data;
}

// Loading saw only the header, so a texture with non-finite voxels is first refused here.
FloatImageType::Pointer
ReadTexture(const HealthyBrainDataSet & data, const std::string & fileName)
{
  FloatImageType::Pointer texture = ReadImage<FloatImageType>(fileName);
  GridCheck(data.GridFile, data.Grid)(fileName, texture);
  CheckFiniteVoxels(texture, fileName);
  return texture;
}

// Each task writes only its own slot of a vector sized beforehand, so no lock is needed and the
// result keeps the order of ProbabilityFiles, whichever read ends first.
DynArray<FloatImageType::Pointer>
ReadProbabilities(const HealthyBrainDataSet & data)
{
  const unsigned                     count = data.ProbabilityFiles.GetSize();
  std::vector<FloatImageType::Pointer> images(count);
  std::vector<std::function<void()>> tasks;
  for (unsigned i = 0; i < count; ++i)
  {
    // The index is captured by value because the loop variable moves on before the task runs; the
    // rest is by reference and must stay alive until RunConcurrently returns.
    tasks.emplace_back([&, i]() {
      const std::string & fileName = data.ProbabilityFiles[i];
      images[i] = ReadImage<FloatImageType>(fileName);
      GridCheck(data.GridFile, data.Grid)(fileName, images[i]);
      DivideBy(images[i], 255.0f);
    });
  }
  RunConcurrently(tasks);
  DynArray<FloatImageType::Pointer> probabilities;
  for (const FloatImageType::Pointer & image : images)
  {
    probabilities.Append(image);
  }
  return probabilities;
}
