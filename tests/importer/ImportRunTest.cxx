// quellix-import and quellix-seed as a user runs them: the small phantom's maps are
// imported (CSF from the intracranial volume), quellix runs on the result to the
// end, seeds are written on its grid, and bad input ends with status 255.
#include "CommandRunner.h"

#include "itkImageFileReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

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

namespace
{
// Every entry below a directory, hidden ones included, relative to it.
std::vector<std::string>
EntriesBelow(const std::string & directory)
{
  std::vector<std::string> entries;
  std::error_code          error;
  for (auto it = fs::recursive_directory_iterator(directory, error); it != fs::recursive_directory_iterator(); ++it)
  {
    entries.push_back(fs::relative(it->path(), directory).string());
  }
  return entries;
}

// The command line through a shell that lowers the file-size limit first; the
// command and its arguments stay separate words ("$@").
std::vector<std::string>
UnderFileSizeLimit(const std::string & kilobytes, const std::string & program, const std::vector<std::string> & args)
{
  std::vector<std::string> line = { "-c", "ulimit -f " + kilobytes + " && exec \"$@\"", "sh", program };
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

TEST_F(ImportRunTest, WritesCutShortEndWithStatus255AndLeaveOnlyCompleteFiles)
{
  struct Case
  {
    const char *             name;
    std::string              program;
    std::vector<std::string> arguments;
    bool                     wholeDataSet; // written in a hidden folder and moved as a whole
  };
  const std::string work = s_Root + "/write-limits";
  fs::create_directories(work);
  const Case cases[] = {
    { "phantom", QUELLIX_PHANTOM_EXECUTABLE, { "--preset", "small", work + "/phantom" }, false },
    { "import",
      QUELLIX_IMPORT_EXECUTABLE,
      { "--gm", Map("p_gray.mha"), "--wm", Map("p_white.mha"), work + "/import" },
      true },
  };
  for (const Case & c : cases)
  {
    // 800 blocks of 512 bytes (the shell's unit): the first files fit, the tensor file (3 MB) does not.
    const CommandResult r = RunCommand("/bin/sh", UnderFileSizeLimit("800", c.program, c.arguments));
    EXPECT_EQ(r.ExitStatus, 255) << c.name << ": " << r.StandardError;
    EXPECT_NE(r.StandardError.find("File too large (the file-size limit of 409600 bytes;"), std::string::npos)
      << c.name << ": " << r.StandardError;
    EXPECT_EQ(std::count(r.StandardError.begin(), r.StandardError.end(), '\n'), 1) << r.StandardError;
    EXPECT_EQ(r.StandardOutput.find("complete"), std::string::npos) << r.StandardOutput;
    const std::string destination = c.arguments.back();
    if (c.wholeDataSet)
    {
      EXPECT_FALSE(fs::exists(destination)) << c.name;
      EXPECT_EQ(EntriesBelow(work).size(), 0u) << c.name << ": " << EntriesBelow(work).front();
    }
    else
    {
      // What carries a final name is complete, the same bytes as a run without a limit.
      const std::string complete = s_Root + "/unlimited-" + c.name;
      ASSERT_EQ(RunCommand(c.program, { "--preset", "small", complete }).ExitStatus, 0);
      for (const std::string & entry : EntriesBelow(destination))
      {
        EXPECT_NE(fs::path(entry).filename().string()[0], '.') << "partial file left: " << entry;
        if (fs::is_regular_file(destination + "/" + entry) && entry != "params.xml")
        {
          EXPECT_EQ(ReadTextFile(destination + "/" + entry), ReadTextFile(complete + "/" + entry)) << entry;
        }
      }
      fs::remove_all(destination);
      fs::remove_all(complete);
    }
  }
}
} // namespace
