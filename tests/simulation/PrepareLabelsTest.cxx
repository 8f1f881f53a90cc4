/*
 * Runs the label preparation on a row of sixteen voxels and checks both the changed labels and the
 * exact warnings in the log. The log is a shared singleton, so it is pointed at the test's own
 * file before the call and flushed before that file is read.
 */
#include "common/Log.h"
#include "simulation/SimulationStages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace
{

using LabelImageType = HealthyBrainDataSet::LabelImageType;

LabelImageType::Pointer
Labels(unsigned n, unsigned char value)
{
  auto image = LabelImageType::New();
  image->SetRegions(itk::Size<3>{ { n, 1, 1 } });
  image->Allocate();
  image->FillBuffer(value);
  return image;
}

std::string
LogText(const std::string & path)
{
  // Lines still in the stream's buffer would not be seen by the separate reader below.
  Log::GetInstance()->GetFileStream().flush();
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(PrepareLabels, SeedVoxelsBecomeTumourAndUnexpectedValuesAreWarnedAboutFirst)
{
  const std::string path = ::testing::TempDir() + "quellix_prepare_labels.log";
  Log::GetInstance()->SetEchoFlag(false);
  Log::GetInstance()->SetOutputFileName(path.c_str());

  // Voxels: 7 outside the seed, 7 inside, 2 inside, 0 outside, then 12 voxels of 255 and 9.
  auto labels = Labels(16, 0);
  auto seed = Labels(16, 0);
  const unsigned char values[] = { 7, 7, 2, 0 };
  for (unsigned i = 0; i < 4; ++i)
  {
    labels->GetBufferPointer()[i] = values[i];
  }
  for (unsigned i = 4; i < 16; ++i)
  {
    labels->GetBufferPointer()[i] = i % 2 ? 9 : 255;
  }
  seed->GetBufferPointer()[1] = 1;
  // Seed values 1 and 255 both count as inside, so these voxels become 5. The first of them held 7
  // and is still warned about, because the values are checked before the seed overwrites them.
  seed->GetBufferPointer()[2] = 255;
  PrepareLabels(labels, seed);

  const unsigned char expected[] = { 7, 5, 5, 0 };
  for (unsigned i = 0; i < 4; ++i)
  {
    EXPECT_EQ(labels->GetBufferPointer()[i], expected[i]) << i;
  }
  // Outside the seed an unexpected value is reported but left as it is.
  EXPECT_EQ(labels->GetBufferPointer()[15], 9);
  // The first ten voxels of 5 or more one per line, in voxel order, the other four summed up.
  std::string lines = ">->->- WARNING: read label value 7\n>->->- WARNING: read label value 7\n";
  // Voxels 4 to 11 add eight lines to the two for 7, making ten; voxels 12 to 15 are the four
  // summed up, 14 in all.
  for (unsigned i = 4; i < 12; ++i)
  {
    lines += ">->->- WARNING: read label value " + std::to_string(i % 2 ? 9 : 255) + "\n";
  }
  EXPECT_EQ(LogText(path), lines + ">->->- WARNING: read label values of 5 or more in 4 further voxels (14 in all; "
                                   "values seen: 7, 9, 255)\n");
}

} // namespace
