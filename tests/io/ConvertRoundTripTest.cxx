// quellix-convert as a user brings a data set's tissue maps into NIfTI: the files
// carry the RAS qform and sform of the maps' physical space, and quellix-import
// reads them back onto the very same voxels; its faults end in one line and 255.
#include "CommandRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace
{
const std::string Phantom = QUELLIX_PHANTOM_EXECUTABLE;
const std::string Convert = QUELLIX_CONVERT_EXECUTABLE;
const std::string Import = QUELLIX_IMPORT_EXECUTABLE;

std::string
Contents(const std::string & file)
{
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
} // namespace

TEST(ConvertRoundTrip, NiftiMapsImportOntoTheSameVoxels)
{
  const std::string root = FreshDirectory("convert");
  const std::string phantom = root + "/phantom";
  ASSERT_EQ(RunCommand(Phantom, { "--preset", "small", phantom }).ExitStatus, 0);

  for (const char * map : { "p_gray", "p_white", "p_csf" })
  {
    const CommandResult converted = RunCommand(Convert, { phantom + "/" + map + ".mha", root + "/" + map + ".nii.gz" });
    ASSERT_EQ(converted.ExitStatus, 0) << converted.StandardError;
  }
  // The header as a NIfTI viewer reads it: LPS (-82, -96, -80) mm with 2 mm voxels is
  // RAS (82, 96, -80), x and y running towards the right and the front.
  const CommandResult plain = RunCommand(Convert, { phantom + "/p_gray.mha", root + "/p_gray.nii" });
  ASSERT_EQ(plain.ExitStatus, 0) << plain.StandardError;
  const std::string header = Contents(root + "/p_gray.nii");
  ASSERT_GE(header.size(), 348u);
  short codes[2];
  float rows[12];
  std::memcpy(codes, header.data() + 252, sizeof(codes));
  std::memcpy(rows, header.data() + 280, sizeof(rows));
  EXPECT_GT(codes[0], 0);
  EXPECT_GT(codes[1], 0);
  const float expected[12] = { -2, 0, 0, 82, 0, -2, 0, 96, 0, 0, 2, -80 };
  for (int i = 0; i < 12; ++i)
  {
    EXPECT_FLOAT_EQ(rows[i], expected[i]) << "srow element " << i;
  }

  const CommandResult imported = RunCommand(Import,
                                            { "--gm",
                                              root + "/p_gray.nii.gz",
                                              "--wm",
                                              root + "/p_white.nii.gz",
                                              "--csf",
                                              root + "/p_csf.nii.gz",
                                              root + "/again" });
  ASSERT_EQ(imported.ExitStatus, 0) << imported.StandardError;
  for (const char * map : { "p_gray.mha", "p_white.mha", "p_csf.mha" })
  {
    EXPECT_TRUE(Contents(phantom + "/" + map) == Contents(root + "/again/" + map)) << map << " differs";
  }

  struct Fault
  {
    std::vector<std::string> arguments;
    std::string              message;
  };
  const Fault faults[] = {
    { { phantom + "/p_gray.mha", root + "/p_gray.nii.gz" },
      "p_gray.nii.gz already exists; give --force to replace it" },
    { { phantom + "/absent.mha", root + "/absent.nii.gz" }, "Cannot read " + phantom + "/absent.mha: no such file" },
    { { phantom + "/p_gray.mha", root + "/p_gray.png" }, "p_gray.png: unknown format (name it .nii, .nii.gz, .mha" },
    { { phantom + "/params.xml", root + "/params.nii" }, "params.xml: not an image file of a known format" },
    { { phantom + "/p_gray.mha" }, "expected an input and an output" },
  };
  for (const Fault & fault : faults)
  {
    const CommandResult result = RunCommand(Convert, fault.arguments);
    EXPECT_EQ(result.ExitStatus, 255) << fault.message;
    EXPECT_NE(result.StandardError.find(fault.message), std::string::npos) << result.StandardError;
    EXPECT_EQ(std::count(result.StandardError.begin(), result.StandardError.end(), '\n'), 1) << result.StandardError;
  }
  EXPECT_FALSE(FileExists(root + "/p_gray.png"));
  // --force replaces, and nothing is left under a hidden partial name.
  EXPECT_EQ(RunCommand(Convert, { "--force", phantom + "/p_csf.mha", root + "/p_gray.nii.gz" }).ExitStatus, 0);
  EXPECT_TRUE(Contents(root + "/p_gray.nii.gz") == Contents(root + "/p_csf.nii.gz"));
}
