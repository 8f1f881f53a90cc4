// Import time of a template-sized input: the standard phantom's maps (and a T1 made
// from its textures) padded to 200 x 230 x 190 voxels of 1 mm and written as float
// NIfTI in the RAS layout of a standard-space template. Run with
// ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=2 (and taskset -c 0,1) to measure the
// two-core budget. QUELLIX_BENCHMARK_KEEP=<directory> keeps the inputs and the
// imported data set there, for a simulation run on it.
#include "importer/TissueMapImporter.h"
#include "phantom/BrainPhantomGenerator.h"

#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
using FloatImage = itk::Image<float, 3>;

FloatImage::Pointer
Read(const fs::path & file)
{
  auto reader = itk::ImageFileReader<FloatImage>::New();
  reader->SetFileName(file.string());
  reader->Update();
  return reader->GetOutput();
}

// The template grid: RAS on disk, so LPS direction diag(-1, -1, 1) in the toolkit.
FloatImage::Pointer
TemplateImage()
{
  auto image = FloatImage::New();
  image->SetRegions(FloatImage::RegionType(itk::Size<3>{ { 200, 230, 190 } }));
  FloatImage::DirectionType direction;
  direction.SetIdentity();
  direction[0][0] = direction[1][1] = -1.0;
  image->SetDirection(direction);
  FloatImage::PointType origin;
  origin[0] = 99.0;
  origin[1] = 114.0;
  origin[2] = -95.0;
  image->SetOrigin(origin);
  image->Allocate();
  image->FillBuffer(0.0f);
  return image;
}

// Copies the phantom image onto the template grid at the same physical points.
FloatImage::Pointer
OnTemplate(const FloatImage * phantom, double scale)
{
  auto       image = TemplateImage();
  const auto size = image->GetLargestPossibleRegion().GetSize();
  for (itk::IndexValueType z = 0; z < static_cast<long>(size[2]); ++z)
    for (itk::IndexValueType y = 0; y < static_cast<long>(size[1]); ++y)
      for (itk::IndexValueType x = 0; x < static_cast<long>(size[0]); ++x)
      {
        FloatImage::PointType p;
        image->TransformIndexToPhysicalPoint({ { x, y, z } }, p);
        FloatImage::IndexType index;
        if (phantom->TransformPhysicalPointToIndex(p, index))
        {
          image->SetPixel({ { x, y, z } }, static_cast<float>(phantom->GetPixel(index) * scale));
        }
      }
  return image;
}

void
Write(const FloatImage * image, const fs::path & file)
{
  auto writer = itk::ImageFileWriter<FloatImage>::New();
  writer->SetFileName(file.string());
  writer->SetInput(image);
  writer->SetUseCompression(true);
  writer->Update();
}

void
BM_ImportTemplateSized(benchmark::State & state)
{
  const char *   keep = std::getenv("QUELLIX_BENCHMARK_KEEP");
  const fs::path root =
    keep ? fs::path(keep) : fs::temp_directory_path() / ("quellix-import-benchmark-" + std::to_string(getpid()));
  fs::remove_all(root);
  {
    auto generator = BrainPhantomGenerator::New();
    generator->SetPreset("standard");
    generator->SetOutputDirectory((root / "phantom").string());
    generator->Update();
    const auto phantom = [&](const char * name) { return Read(root / "phantom" / name); };
    Write(OnTemplate(phantom("p_gray.mha"), 1.0 / 255.0), root / "gm.nii.gz");
    Write(OnTemplate(phantom("p_white.mha"), 1.0 / 255.0), root / "wm.nii.gz");
    Write(OnTemplate(phantom("p_csf.mha"), 1.0 / 255.0), root / "csf.nii.gz");
    // A T1 stand-in: the class textures weighted by the probabilities, and the head.
    auto       t1 = phantom("textures/t1_bg.mha");
    const auto w = phantom("p_white.mha"), g = phantom("p_gray.mha"), c = phantom("p_csf.mha");
    const auto tw = phantom("textures/t1_1.mha"), tg = phantom("textures/t1_2.mha"), tc = phantom("textures/t1_3.mha");
    for (std::size_t i = 0; i < t1->GetLargestPossibleRegion().GetNumberOfPixels(); ++i)
    {
      const float brain = (w->GetBufferPointer()[i] * tw->GetBufferPointer()[i] +
                           g->GetBufferPointer()[i] * tg->GetBufferPointer()[i] +
                           c->GetBufferPointer()[i] * tc->GetBufferPointer()[i]) /
                          255.0f * 4.0f;
      t1->GetBufferPointer()[i] += brain;
    }
    Write(OnTemplate(t1, 1.0), root / "t1.nii.gz");
  }
  for (auto _ : state)
  {
    fs::remove_all(root / "template");
    auto importer = TissueMapImporter::New();
    importer->SetGrayMatterFileName((root / "gm.nii.gz").string());
    importer->SetWhiteMatterFileName((root / "wm.nii.gz").string());
    importer->SetCsfFileName((root / "csf.nii.gz").string());
    importer->SetT1FileName((root / "t1.nii.gz").string());
    importer->SetOutputDirectory((root / "template").string());
    importer->Update();
  }
  if (!keep)
  {
    fs::remove_all(root);
  }
}
BENCHMARK(BM_ImportTemplateSized)->Unit(benchmark::kMillisecond)->Iterations(1);
} // namespace

BENCHMARK_MAIN();
