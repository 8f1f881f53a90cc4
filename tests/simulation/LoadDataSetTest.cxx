/*
 * Generates a small brain phantom on disk, loads it as a simulation run would, and compares the
 * result with the same files read directly. The tensors must equal the raw ones divided by a
 * factor worked out here from their mean diffusivity, and the white matter map must lie within 0
 * to 1. The phantom has to be written before the settings that point to it are used.
 */
#include "dti/DTImageReader.h"
#include "dti/DTImageScalarSource.h"
#include "phantom/BrainPhantomGenerator.h"
#include "simulation/LoadDataSet.h"
#include "xmlio/DuzidIdeulationParameters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace
{

TEST(LoadDataSet, TensorsAreDividedByThreeTimesTheLargestMeanDiffusivity)
{
  // The process id keeps parallel runs apart, and the removal below clears what an earlier run may
  // have left.
  const std::string directory = ::testing::TempDir() + "quellix_load_data_set_" + std::to_string(::getpid());
  std::filesystem::remove_all(directory);
  auto              phantom = BrainPhantomGenerator::New();
  phantom->SetOutputDirectory(directory);
  phantom->SetPreset("small");
  phantom->SetSeed(3);
  phantom->Update();

  RunSettings settings;
  settings.Parameters = DuzidIdeulationParameters::New();
  settings.Parameters->SetDeformationSeedFileName(directory + "/tumor_seed.mha");
  settings.InputDirectory = directory + "/";
  const HealthyBrainDataSet data = LoadDataSet(settings);

  auto reader = DTImageReader::New();
  reader->ReadStackedImage((directory + "/dti.mha").c_str());
  const DiffusionTensor * original = reader->GetOutput()->GetBufferPointer();
  auto                    scalars = DTImageScalarSource::New();
  scalars->SetInput(reader->GetOutput());
  const auto *      md = scalars->GetMDImage()->GetBufferPointer();
  const std::size_t count = reader->GetOutput()->GetPixelContainer()->Size();
  // The divisor is taken over the whole image, so one factor applies to all voxels and the ratios
  // between them are kept.
  const double      largest = *std::max_element(md, md + count);
  ASSERT_GT(largest, 0.0);

  const DiffusionTensor * scaled = data.Tensors->GetBufferPointer();
  for (std::size_t i = 0; i < count; ++i)
  {
    DiffusionTensor expected = original[i];
    // Exact equality is asked for, so the order of operations matters: one division by the
    // product, since dividing by 3 and then by the maximum could round differently.
    expected /= 3.0 * largest;
    for (unsigned c = 0; c < 6; ++c)
    {
      ASSERT_EQ(scaled[i].GetComponent(c), expected.GetComponent(c)) << "voxel " << i;
    }
  }
  // Probabilities come as 0..255 and are held as 0..1.
  float highest = 0.0f;
  const auto * white = data.Probabilities[0]->GetBufferPointer();
  for (std::size_t i = 0; i < data.Probabilities[0]->GetPixelContainer()->Size(); ++i)
  {
    highest = std::max(highest, white[i]);
  }
  EXPECT_LE(highest, 1.0f);
  // The lower bound catches a map scaled twice: 255 would end up near 0.004.
  EXPECT_GT(highest, 0.5f);
  std::filesystem::remove_all(directory);
}

} // namespace
