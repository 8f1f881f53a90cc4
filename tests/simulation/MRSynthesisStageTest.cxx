/*
 * Checks that the staged synthesis, which reads its textures from disk and writes its images,
 * gives byte for byte the files obtained by synthesizing the same textures in memory. The fixture
 * builds one set of random images and holds it twice, as paths in the data set and as image lists.
 * Each test seeds the global generator, computes the expected images, then seeds it again with the
 * same value and runs the stage, so that both runs draw the same noise. The expected images have
 * to come first, because the stage empties the tissue and enhancement lists it is handed.
 */
#include "common/MersenneTwister.h"
#include "simulation/MRImageSynthesis.h"
#include "simulation/OutputWriters.h"
#include "simulation/LoadDataSet.h"
#include "simulation/SimulationStages.h"

#include <gtest/gtest.h>
#include <itkImageFileWriter.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace
{
using ImageType = MRImageSynthesis::ImageType;

// Fills a 20 x 16 x 12 image from a linear congruential generator, so a seed and scale give the
// same voxels on any run, without touching the global generator. Values run from 0 up to, but not
// including, the scale: seed 1 with scale 100 starts with state 1015568748, whose upper 24 bits
// are 3967065, giving about 23.65.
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
    // Unsigned overflow is the intended modulus here; a signed state would make it undefined.
    state = state * 1664525U + 1013904223U;
    // Dropping the low 8 bits leaves 24, which a float holds exactly; dividing by 2^24 brings them
    // into the unit range.
    buffer[i] = scale * static_cast<float>(state >> 8) / 16777216.0f;
  }
  return image;
}

// An absent file gives an empty string rather than an error, so callers have to test for emptiness
// themselves.
std::string
FileText(const std::string & path)
{
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

/** Textures and probabilities of a tiny case, both on disk (as the stage reads
 * them) and in memory (as the whole synthesis takes them). */
class MRSynthesisStageTest : public ::testing::Test
{
protected:
  void
  SetUp() override
  {
    // The running test's name is part of the path, so the tests of this fixture do not overwrite
    // each other's files.
    directory = ::testing::TempDir() + "mr_stage_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ::mkdir(directory.c_str(), 0755);
    // Raised by each texture written, so no two textures hold the same values; the tissue and
    // enhancement images use seeds from 100 and 200 to stay apart from them.
    unsigned seed = 1;
    auto     texture = [&](const std::string & name, float scale) {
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
      // The same image object goes into both lists: the data set names no separate files for the
      // first five Gad textures, only a sixth one, which becomes gad[5] below.
      gad.Append(a.second);
      const auto b = texture("t2_" + std::to_string(k) + ".mha", 90.0f * k);
      data.Textures.T2.Append(b.first);
      t2.Append(b.second);
    }
    const auto gad6 = texture("gad_6.mha", 700.0f);
    data.Textures.Gad6 = gad6.first;
    gad.Append(gad6.second);
    const auto t1Bg = texture("t1_bg.mha", 50.0f);
    const auto t2Bg = texture("t2_bg.mha", 60.0f);
    data.Textures.T1Background = t1Bg.first;
    data.Textures.T2Background = t2Bg.first;
    t1Background = t1Bg.second;
    t2Background = t2Bg.second;
    // The healthy white, gray, CSF and vessel maps, stored 0..255 as a data set holds them.
    for (const char * name : { "p_white.mha", "p_gray.mha", "p_csf.mha", "p_vessel.mha" })
    {
      // Just the path is kept; a test that needs these maps in memory reads them back through
      // ReadProbabilities.
      data.ProbabilityFiles.Append(texture(name, 255.0f).first);
    }
    data.Grid = HealthyBrainDataSet::LabelImageType::New();
    // The grid carries geometry and regions alone. Its voxels are not allocated, so nothing may
    // read labels from it.
    data.Grid->CopyInformation(t1[0]);
    data.Grid->SetRegions(t1[0]->GetLargestPossibleRegion());
    data.GridFile = "labels.mha";
    // Five tissue classes but six enhancement classes, matching the five T1 and T2 textures and
    // the six Gad ones.
    for (unsigned k = 0; k < 6; ++k)
    {
      if (k < 5)
      {
        tissue.Append(RandomImage(100 + k, 1.0f));
      }
      enhanced.Append(RandomImage(200 + k, 1.0f));
    }
    settings.Parameters = DuzidIdeulationParameters::New();
    settings.Parameters->SetDatasetName("case");
    settings.OutputDirectory = directory + "/";
  }

  void
  TearDown() override
  {
    std::filesystem::remove_all(directory);
  }

  // Sends the expected image through the same rescaling writer as the stage's output, then
  // compares whole files, header included. The emptiness check is needed because two unreadable
  // files would otherwise compare equal.
  void
  ExpectWritten(const std::string & suffix, const ImageType * expected)
  {
    WriteRescaledImage(directory + "/expected" + suffix, expected);
    const std::string written = FileText(directory + "/case" + suffix);
    EXPECT_FALSE(written.empty()) << suffix;
    // Comparing inside EXPECT_TRUE keeps the binary contents of both files out of a failure
    // message.
    EXPECT_TRUE(written == FileText(directory + "/expected" + suffix)) << suffix << " differs";
  }

  std::string                 directory;
  HealthyBrainDataSet         data;
  MRImageSynthesis::ImageList t1, t2, gad, tissue, enhanced;
  ImageType::Pointer          t1Background, t2Background;
  RunSettings                 settings;
};

/** The stage reads each texture file once (the T1 set serving the Gad image
 * too) and interleaves the sums of the three images; its files must be those
 * of the whole synthesis on the textures in memory. */
TEST_F(MRSynthesisStageTest, TexturesReadFromFilesGiveTheImagesOfTheInMemorySynthesis)
{
  MersenneTwister::GetGlobalInstance()->Seed(87584359U);
  const SynthesizedMRImages expected =
    MRImageSynthesis::Synthesize(tissue, enhanced, gad, t1, t2, t1Background, t2Background);

  // The synthesis above has advanced the global generator; without the same seed again the stage
  // would draw other noise and no file would match.
  MersenneTwister::GetGlobalInstance()->Seed(87584359U);
  MRSynthesisStage(settings, data, tissue, enhanced);
  // The stage must release its inputs, so the lists are of no use to a test after this call.
  EXPECT_EQ(tissue.GetSize(), 0U);
  EXPECT_EQ(enhanced.GetSize(), 0U);
  ExpectWritten("_Gad.mha", expected.Gad);
  ExpectWritten("_T1.mha", expected.T1);
  ExpectWritten("_T2.mha", expected.T2);
  EXPECT_FALSE(std::filesystem::exists(directory + "/case_healthy_T1.mha"));
}

/** With the healthy images on, the tumour images keep their bits (the healthy
 * noise has its own generator), and each healthy image is the synthesis of the
 * data set's white, gray and CSF alone, with its own noise and the tumour
 * images' inhomogeneity. */
TEST_F(MRSynthesisStageTest, HealthyImagesAreTheUndeformedTissueWithTheirOwnNoiseAndTheSameBiasField)
{
  settings.Parameters->SetSynthesizeFLAIR(true);
  settings.Parameters->SetSynthesizeHealthy(true);
  MersenneTwister::GetGlobalInstance()->Seed(87584359U);
  const SynthesizedMRImages tumour =
    MRImageSynthesis::Synthesize(tissue, enhanced, gad, t1, t2, t1Background, t2Background);
  // Takes the T2 inhomogeneity coefficients found by the synthesis above, so it cannot run before
  // it.
  const auto tumourFLAIR =
    MRImageSynthesis::SynthesizeFLAIR(tissue, t2, t2Background, tumour.T2InhomogeneityCoefficients);

  MRImageSynthesis::ImageList healthyTissue = ReadProbabilities(data);
  healthyTissue.Remove(3); // the vessel map takes no part
  // Cuts a texture list down to its first three entries, so that it pairs index by index with the
  // three healthy maps left after the removal.
  auto firstThree = [](const MRImageSynthesis::ImageList & list) {
    MRImageSynthesis::ImageList three;
    for (unsigned k = 0; k < 3; ++k)
    {
      three.Append(list[k]);
    }
    return three;
  };
  // The healthy Gad image's enhancement class: the vessels alone.
  const ImageType::Pointer healthyEnhancement = RandomImage(300, 0.2f);
  SynthesizedMRImages      healthy;
  healthy.Gad = MRImageSynthesis::WeightedSum(firstThree(gad), healthyTissue, MRImageSynthesis::GadWeights());
  // The sixth Gad texture and weight belong to the enhancement class, which is added onto the sum
  // of the three tissues before noise and bias are applied.
  MRImageSynthesis::AddWeighted(healthy.Gad, gad[5], healthyEnhancement, MRImageSynthesis::GadWeights()[5]);
  healthy.T1 = MRImageSynthesis::WeightedSum(firstThree(t1), healthyTissue, MRImageSynthesis::T1Weights());
  healthy.T2 = MRImageSynthesis::WeightedSum(firstThree(t2), healthyTissue, MRImageSynthesis::T2Weights());
  auto healthyFLAIR = MRImageSynthesis::WeightedSum(firstThree(t2), healthyTissue, MRImageSynthesis::FLAIRWeights());
  MRImageSynthesis::FinishHealthy(healthy, tumour, t1Background, t2Background);
  healthyFLAIR = MRImageSynthesis::FinishFLAIR(healthyFLAIR, t2Background, tumour.T2InhomogeneityCoefficients,
                                               MRImageSynthesis::HealthyFLAIRNoiseSeed);

  // Their own noise: on one weighted sum, the healthy and the tumour noise differ.
  SynthesizedMRImages sameSumTwice;
  // These sums use the tumour case's own textures and probabilities, so after finishing, the noise
  // is what can set them apart from the tumour images.
  sameSumTwice.Gad = MRImageSynthesis::WeightedSum(gad, enhanced, MRImageSynthesis::GadWeights());
  sameSumTwice.T1 = MRImageSynthesis::WeightedSum(t1, tissue, MRImageSynthesis::T1Weights());
  sameSumTwice.T2 = MRImageSynthesis::WeightedSum(t2, tissue, MRImageSynthesis::T2Weights());
  MRImageSynthesis::FinishHealthy(sameSumTwice, tumour, t1Background, t2Background);
  std::size_t differing = 0;
  for (std::size_t i = 0; i < tumour.T1->GetPixelContainer()->Size(); ++i)
  {
    differing += tumour.T1->GetBufferPointer()[i] != sameSumTwice.T1->GetBufferPointer()[i];
  }
  // Of the 3840 voxels more than 3456 must differ; a few may agree by chance.
  EXPECT_GT(differing, tumour.T1->GetPixelContainer()->Size() * 9 / 10);

  MersenneTwister::GetGlobalInstance()->Seed(87584359U);
  MRSynthesisStage(settings, data, tissue, enhanced, healthyEnhancement);
  ExpectWritten("_Gad.mha", tumour.Gad);
  ExpectWritten("_T1.mha", tumour.T1);
  ExpectWritten("_T2.mha", tumour.T2);
  ExpectWritten("_FLAIR.mha", tumourFLAIR);
  ExpectWritten("_healthy_Gad.mha", healthy.Gad);
  ExpectWritten("_healthy_T1.mha", healthy.T1);
  ExpectWritten("_healthy_T2.mha", healthy.T2);
  ExpectWritten("_healthy_FLAIR.mha", healthyFLAIR);

}
} // namespace
