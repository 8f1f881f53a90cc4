// quellix-import and quellix-seed as a user runs them: the small phantom's maps are
// imported (CSF from the intracranial volume), quellix runs on the result to the
// end, seeds are written on its grid, and bad input ends with status 255.
#include "CommandRunner.h"

#include "itkImageFileReader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace
{
class ImportRunTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    s_Root = FreshDirectory("import-run");
    const auto phantom =
      RunCommand(QUELLIX_PHANTOM_EXECUTABLE, { "--preset", "small", "--seed", "2", s_Root + "/phantom" });
    ASSERT_EQ(phantom.ExitStatus, 0) << phantom.StandardError;
  }
  static void        TearDownTestSuite() { fs::remove_all(s_Root); }
  static std::string Map(const char * name) { return s_Root + "/phantom/" + name; }
  static std::string s_Root;
};
std::string ImportRunTest::s_Root;

TEST_F(ImportRunTest, ImportedDataSetRunsThroughQuellixToTheEnd)
{
  const std::string directory = s_Root + "/imported";
  const auto        import = RunCommand(
    QUELLIX_IMPORT_EXECUTABLE,
    { "--gm", Map("p_gray.mha"), "--wm", Map("p_white.mha"), "--seed", "4", "--profile", "visible", directory });
  ASSERT_EQ(import.ExitStatus, 0) << import.StandardError;
  EXPECT_NE(import.StandardOutput.find("(integer 0..255)"), std::string::npos) << import.StandardOutput;
  EXPECT_NE(import.StandardOutput.find("data set \"imported\" complete"), std::string::npos) << import.StandardOutput;
  for (const char * file : { "labels.mha",
                             "p_csf.mha",
                             "p_vessel.mha",
                             "dti.mha",
                             "mesh.vtk",
                             "tumor_seed.mha",
                             "params.xml",
                             "source_grid.json",
                             "textures/t1_bg.mha",
                             "textures/gad_6.mha" })
  {
    EXPECT_TRUE(FileExists(directory + "/" + file)) << file;
  }
  const std::string parameters = ReadTextFile(directory + "/params.xml");
  EXPECT_NE(parameters.find("<dataset-name>imported</dataset-name>"), std::string::npos);
  EXPECT_NE(parameters.find("<deformation-iterations>3</deformation-iterations>"), std::string::npos) << parameters;
  EXPECT_NE(parameters.find("<synthesize-flair/>"), std::string::npos) << parameters;

  const auto run = RunCommand(QUELLIX_EXECUTABLE, { directory + "/params.xml" });
  ASSERT_EQ(run.ExitStatus, 0) << run.StandardError;
  EXPECT_NE(run.StandardOutput.find("All simulation processes took"), std::string::npos);
  auto reader = itk::ImageFileReader<itk::Image<unsigned short, 3>>::New();
  reader->SetFileName(directory + "/output/imported_T1.mha");
  reader->Update();
  EXPECT_EQ(reader->GetOutput()->GetLargestPossibleRegion().GetSize()[0], 80u);

  // The same inputs give the same bytes, whatever the thread count.
  const auto again =
    RunCommand(QUELLIX_IMPORT_EXECUTABLE,
               { "--gm", Map("p_gray.mha"), "--wm", Map("p_white.mha"), "--seed", "4", s_Root + "/again" },
               { "ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=1" });
  ASSERT_EQ(again.ExitStatus, 0) << again.StandardError;
  for (const char * file : { "labels.mha",
                             "p_csf.mha",
                             "p_vessel.mha",
                             "dti.mha",
                             "mesh.vtk",
                             "tumor_seed.mha",
                             "source_grid.json",
                             "textures/t1_1.mha",
                             "textures/t2_bg.mha" })
  {
    EXPECT_EQ(ReadTextFile(directory + "/" + file), ReadTextFile(s_Root + "/again/" + file)) << file;
  }
}

TEST_F(ImportRunTest, GlioblastomaImportRunsWithItsRefinementsAndALobulatedSeed)
{
  const std::string directory = s_Root + "/glioblastoma";
  const auto        import = RunCommand(QUELLIX_IMPORT_EXECUTABLE, { "--gm", Map("p_gray.mha"), "--wm", Map("p_white.mha"),
                                                                     "--profile", "glioblastoma", directory });
  ASSERT_EQ(import.ExitStatus, 0) << import.StandardError;
  EXPECT_NE(import.StandardOutput.find("tumor_seed.mha: lobulated, radius 15 mm"), std::string::npos)
    << import.StandardOutput;
  const std::string parameters = ReadTextFile(directory + "/params.xml");
  for (const char * element : { "<mr-zero-background/>", "<mr-necrosis>0.45 4</mr-necrosis>",
                                "<infiltration-gray-matter>0.2</infiltration-gray-matter>" })
  {
    EXPECT_NE(parameters.find(element), std::string::npos) << element << "\n" << parameters;
  }
  const auto run = RunCommand(QUELLIX_EXECUTABLE, { directory + "/params.xml" });
  ASSERT_EQ(run.ExitStatus, 0) << run.StandardError;
  EXPECT_NE(run.StandardOutput.find("MR magnitude noise is enabled"), std::string::npos);
  // Air outside the head stays black with the zero-preserving scaling.
  auto reader = itk::ImageFileReader<itk::Image<unsigned short, 3>>::New();
  reader->SetFileName(directory + "/output/glioblastoma_FLAIR.mha");
  reader->Update();
  EXPECT_LT(reader->GetOutput()->GetPixel({ { 0, 0, 0 } }), 200);
}

TEST_F(ImportRunTest, SeedCommandPlacesOrCentresABallAndRefusesCentresOutsideTheBrain)
{
  const std::string phantom = s_Root + "/phantom";
  const auto        placed = RunCommand(QUELLIX_SEED_EXECUTABLE, { "--seed", "9", phantom, s_Root + "/placed.mha" });
  ASSERT_EQ(placed.ExitStatus, 0) << placed.StandardError;
  EXPECT_NE(placed.StandardOutput.find("radius 10 mm"), std::string::npos) << placed.StandardOutput;
  const auto same = RunCommand(QUELLIX_SEED_EXECUTABLE, { "--seed", "9", phantom, s_Root + "/same.mha" });
  EXPECT_EQ(same.StandardOutput, placed.StandardOutput);
  EXPECT_EQ(ReadTextFile(s_Root + "/placed.mha"), ReadTextFile(s_Root + "/same.mha"));

  const auto centred =
    RunCommand(QUELLIX_SEED_EXECUTABLE, { "--at", "24,-12,24", "--radius", "6", phantom, s_Root + "/centred.mha" });
  ASSERT_EQ(centred.ExitStatus, 0) << centred.StandardError;
  EXPECT_NE(centred.StandardOutput.find("centre 24 -12 24 mm, radius 6 mm"), std::string::npos)
    << centred.StandardOutput;

  // A lobulated seed with nodules: the same for the same seed, another outline than the ball's.
  const std::vector<std::string> lobulated{ "--seed", "9", "--shape", "lobulated", "--nodules", "2", phantom };
  auto                           withFile = [&](std::vector<std::string> arguments, const std::string & file) {
    arguments.push_back(s_Root + "/" + file);
    return arguments;
  };
  const auto shaped = RunCommand(QUELLIX_SEED_EXECUTABLE, withFile(lobulated, "lobulated.mha"));
  ASSERT_EQ(shaped.ExitStatus, 0) << shaped.StandardError;
  EXPECT_NE(shaped.StandardOutput.find("radius 10 mm, lobulated, 2 of 2 nodules"), std::string::npos)
    << shaped.StandardOutput;
  RunCommand(QUELLIX_SEED_EXECUTABLE, withFile(lobulated, "lobulated-again.mha"));
  EXPECT_EQ(ReadTextFile(s_Root + "/lobulated.mha"), ReadTextFile(s_Root + "/lobulated-again.mha"));
  EXPECT_NE(ReadTextFile(s_Root + "/lobulated.mha"), ReadTextFile(s_Root + "/placed.mha"));

  const auto outside = RunCommand(QUELLIX_SEED_EXECUTABLE, { "--at", "0,0,95", phantom, s_Root + "/outside.mha" });
  EXPECT_EQ(outside.ExitStatus, 255);
  EXPECT_NE(outside.StandardError.find("is outside the brain"), std::string::npos) << outside.StandardError;
  EXPECT_FALSE(FileExists(s_Root + "/outside.mha"));
}

TEST_F(ImportRunTest, CommandLineErrorsEndWithStatus255AndOneClearLine)
{
  struct Case
  {
    const char *             program;
    std::vector<std::string> arguments;
    const char *             message;
  };
  const std::string out = s_Root + "/never";
  const Case        cases[] = {
           { QUELLIX_IMPORT_EXECUTABLE, { "--gm", Map("p_gray.mha"), out }, "missing --wm <file>" },
           { QUELLIX_IMPORT_EXECUTABLE,
             { "--gm", Map("p_gray.mha"), "--wm", Map("p_white.mha"), "--colour", "x", out },
             "unknown option --colour" },
           { QUELLIX_IMPORT_EXECUTABLE,
             { "--gm", Map("p_gray.mha"), "--wm", Map("p_white.mha"), "--spacing", "-1", out },
             "invalid --spacing \"-1\"" },
           { QUELLIX_IMPORT_EXECUTABLE,
             { "--gm", Map("p_gray.mha"), "--wm", Map("p_white.mha"), "--dti-order", "xx,yy", out },
             "invalid --dti-order" },
           { QUELLIX_IMPORT_EXECUTABLE,
             { "--gm", Map("p_gray.mha"), "--wm", s_Root + "/none.nii.gz", out },
             "none.nii.gz: no such file" },
           { QUELLIX_IMPORT_EXECUTABLE,
             { "--gm", Map("p_gray.mha"), "--wm", Map("p_white.mha"), s_Root + "/phantom" },
             "already exists and is not an empty directory" },
           { QUELLIX_SEED_EXECUTABLE, { s_Root + "/phantom" }, "missing <out.mha> argument" },
           { QUELLIX_SEED_EXECUTABLE, { "--at", "1,2", s_Root + "/phantom", out }, "invalid --at \"1,2\"" },
           { QUELLIX_SEED_EXECUTABLE, { s_Root + "/nowhere", out }, "nowhere/labels.mha: no such file" },
           { QUELLIX_SEED_EXECUTABLE, { "--shape", "star", s_Root + "/phantom", out }, "invalid --shape \"star\"" },
           { QUELLIX_SEED_EXECUTABLE, { "--nodules", "9", s_Root + "/phantom", out }, "invalid --nodules \"9\"" },
           { QUELLIX_SEED_EXECUTABLE, { "--nodules", "1.5", s_Root + "/phantom", out }, "invalid --nodules \"1.5\"" },
  };
  for (const auto & c : cases)
  {
    const auto result = RunCommand(c.program, c.arguments);
    EXPECT_EQ(result.ExitStatus, 255) << c.message;
    EXPECT_NE(result.StandardError.find(c.message), std::string::npos) << result.StandardError;
    EXPECT_FALSE(FileExists(out));
  }
  EXPECT_EQ(RunCommand(QUELLIX_IMPORT_EXECUTABLE, { "--help" }).ExitStatus, 0);
  EXPECT_NE(RunCommand(QUELLIX_SEED_EXECUTABLE, { "--help" }).StandardOutput.find("Example:"), std::string::npos);
}
} // namespace
