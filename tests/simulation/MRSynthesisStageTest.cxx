#include "common/MersenneTwister.h"
#include "simulation/MRImageSynthesis.h"
#include "simulation/OutputWriters.h"
#include "simulation/SimulationStages.h"

#include <gtest/gtest.h>
#include <itkImageFileWriter.h>

#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace
{
using ImageType = MRImageSynthesis::ImageType;

ImageType::Pointer
RandomImage(unsigned seed, float scale)
{
  auto image = ImageType::New();
  image->SetRegions(ImageType::SizeType { { 20, 16, 12 } });
  const double spacing[3] = { 1.5, 1.5, 2.0 };
  const double origin[3] = { -10.0, 3.0, 0.5 };
  image->SetSpacing(spacing);
  image->SetOrigin(origin);
  image->Allocate();
  unsigned state = seed;
  float *  buffer = image->GetBufferPointer();
  for (std::size_t i = 0; i < image->GetPixelContainer()->Size(); ++i)
  {
    state = state * 1664525U + 1013904223U;
    buffer[i] = scale * static_cast<float>(state >> 8) / 16777216.0f;
  }
  return image;
}

std::string
FileText(const std::string & path)
{
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

/** The stage reads each texture file once (the T1 set serving the Gad image
 * too) and interleaves the sums of the three images; its files must be those
 * of the whole synthesis on the textures in memory. */
TEST(MRSynthesisStage, TexturesReadFromFilesGiveTheImagesOfTheInMemorySynthesis)
{
  const std::string directory = ::testing::TempDir() + "mr_stage";
  ::mkdir(directory.c_str(), 0755);

  HealthyBrainDataSet         data;
  MRImageSynthesis::ImageList t1, t2, gad, tissue, enhanced;
  unsigned                    seed = 1;
  auto                        texture = [&](const std::string & name, float scale)
  {
    ImageType::Pointer image = RandomImage(seed++, scale);
    const std::string  path = directory + "/" + name;
    auto               writer = itk::ImageFileWriter<ImageType>::New();
    writer->SetFileName(path);
    writer->SetInput(image);
    writer->Update();
    return std::make_pair(path, image);
  };
  for (unsigned k = 1; k <= 5; ++k)
  {
    const auto a = texture("t1_" + std::to_string(k) + ".mha", 100.0f * k);
    data.Textures.T1.Append(a.first);
    t1.Append(a.second);
    gad.Append(a.second);
    const auto b = texture("t2_" + std::to_string(k) + ".mha", 90.0f * k);
    data.Textures.T2.Append(b.first);
    t2.Append(b.second);
  }
  const auto gad6 = texture("gad_6.mha", 700.0f);
  data.Textures.Gad6 = gad6.first;
  gad.Append(gad6.second);
  const auto t1Background = texture("t1_bg.mha", 50.0f);
  const auto t2Background = texture("t2_bg.mha", 60.0f);
  data.Textures.T1Background = t1Background.first;
  data.Textures.T2Background = t2Background.first;
  data.Grid = HealthyBrainDataSet::LabelImageType::New();
  data.Grid->CopyInformation(t1[0]);
  data.Grid->SetRegions(t1[0]->GetLargestPossibleRegion());
  data.GridFile = "labels.mha";
  for (unsigned k = 0; k < 6; ++k)
  {
    if (k < 5)
    {
      tissue.Append(RandomImage(100 + k, 1.0f));
    }
    enhanced.Append(RandomImage(200 + k, 1.0f));
  }

  MersenneTwister::GetGlobalInstance()->Seed(87584359U);
  const SynthesizedMRImages expected =
    MRImageSynthesis::Synthesize(tissue, enhanced, gad, t1, t2, t1Background.second, t2Background.second);
  WriteRescaledImage(directory + "/expected_Gad.mha", expected.Gad);
  WriteRescaledImage(directory + "/expected_T1.mha", expected.T1);
  WriteRescaledImage(directory + "/expected_T2.mha", expected.T2);

  RunSettings settings;
  settings.Parameters = DuzidIdeulationParameters::New();
  settings.Parameters->SetDatasetName("case");
  settings.OutputDirectory = directory + "/";
  MersenneTwister::GetGlobalInstance()->Seed(87584359U);
  MRSynthesisStage(settings, data, tissue, enhanced);
  EXPECT_EQ(tissue.GetSize(), 0U);
  EXPECT_EQ(enhanced.GetSize(), 0U);

  for (const char * image : { "_Gad.mha", "_T1.mha", "_T2.mha" })
  {
    const std::string written = FileText(directory + "/case" + image);
    EXPECT_FALSE(written.empty()) << image;
    EXPECT_TRUE(written == FileText(directory + "/expected" + image)) << image << " differs";
  }
}
} // namespace
