// quellix-import and quellix-seed as a user runs them: the small phantom's maps are
// imported (CSF from the intracranial volume), quellix runs on the result to the
// end, seeds are written on its grid, and bad input ends with status 255.
#include "CommandRunner.h"

#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{
// Shares one generated phantom among the tests of the suite, since making it takes a separate
// program run. The tests write beside it under names of their own and must leave the phantom
// folder as it is, because later tests read it again.
class ImportRunTest : public ::testing::Test
{
protected:
  // Runs once before the first test. Seed 2 is fixed, so the maps are the same from run to run,
  // and the assertion reports a phantom that could not be made at its source.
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

// Follows one data set through its life: import, check of the files and parameters, the simulation
// on it, then a second import to compare bytes. Asserting the exit status before going on keeps a
// failed step from showing up as missing files later.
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
  // The data set takes the name of its destination folder, "imported", and the same name prefixes
  // the simulation's output file read further down.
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
  // The simulated image must keep the grid of the imported maps, which has 80 voxels along x.
  EXPECT_EQ(reader->GetOutput()->GetLargestPossibleRegion().GetSize()[0], 80u);

  // The same inputs give the same bytes, whatever the thread count.
  const auto again =
    RunCommand(QUELLIX_IMPORT_EXECUTABLE,
               { "--gm", Map("p_gray.mha"), "--wm", Map("p_white.mha"), "--seed", "4", s_Root + "/again" },
               { "ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=1" });
  ASSERT_EQ(again.ExitStatus, 0) << again.StandardError;
  // params.xml is not in this list: the second import runs without --profile and into a folder of
  // another name, so the two parameter files need not agree. The files compared here come from the
  // same maps and the same seed 4, and differ in thread count alone.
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

// The profile has to reach three places: the seed reported by the import, the elements written to
// params.xml, and the simulation, whose output must mention the magnitude noise. No --seed is
// passed, so this also covers the import's default.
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
  // The corner voxel is air. The run has noise switched on, so the test sets a low ceiling of 200
  // and does not ask for exactly 0.
  EXPECT_LT(reader->GetOutput()->GetPixel({ { 0, 0, 0 } }), 200);
}

// Without --at the command chooses the place from the random seed; with --at it takes the centre
// in millimetres. Both ways must report what they did, and a refused centre must leave no file.
TEST_F(ImportRunTest, SeedCommandPlacesOrCentresABallAndRefusesCentresOutsideTheBrain)
{
  const std::string phantom = s_Root + "/phantom";
  // No --radius is given, so the 10 mm in the output is the command's default.
  const auto        placed = RunCommand(QUELLIX_SEED_EXECUTABLE, { "--seed", "9", phantom, s_Root + "/placed.mha" });
  ASSERT_EQ(placed.ExitStatus, 0) << placed.StandardError;
  EXPECT_NE(placed.StandardOutput.find("radius 10 mm"), std::string::npos) << placed.StandardOutput;
  const auto same = RunCommand(QUELLIX_SEED_EXECUTABLE, { "--seed", "9", phantom, s_Root + "/same.mha" });
  // The two runs write to different files, so equal output also requires that the file name is not
  // printed there.
  EXPECT_EQ(same.StandardOutput, placed.StandardOutput);
  EXPECT_EQ(ReadTextFile(s_Root + "/placed.mha"), ReadTextFile(s_Root + "/same.mha"));

  const auto centred =
    RunCommand(QUELLIX_SEED_EXECUTABLE, { "--at", "24,-12,24", "--radius", "6", phantom, s_Root + "/centred.mha" });
  ASSERT_EQ(centred.ExitStatus, 0) << centred.StandardError;
  EXPECT_NE(centred.StandardOutput.find("centre 24 -12 24 mm, radius 6 mm"), std::string::npos)
    << centred.StandardOutput;

  // A lobulated seed with nodules: the same for the same seed, another outline than the ball's.
  const std::vector<std::string> lobulated{ "--seed", "9", "--shape", "lobulated", "--nodules", "2", phantom };
  // Takes the argument list by value, so the shared list stays as it is and the two lobulated runs
  // differ in the output file alone.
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
  // placed.mha was made with the same seed 9, so the difference comes from the shape and the
  // nodules and not from another random sequence.
  EXPECT_NE(ReadTextFile(s_Root + "/lobulated.mha"), ReadTextFile(s_Root + "/placed.mha"));

  const auto outside = RunCommand(QUELLIX_SEED_EXECUTABLE, { "--at", "0,0,95", phantom, s_Root + "/outside.mha" });
  EXPECT_EQ(outside.ExitStatus, 255);
  EXPECT_NE(outside.StandardError.find("is outside the brain"), std::string::npos) << outside.StandardError;
  EXPECT_FALSE(FileExists(s_Root + "/outside.mha"));
}

// Table of faulty command lines with the text that the error must contain. In each row the
// remaining arguments are valid as far as the command needs them, so the message shows which check
// caught the fault.
TEST_F(ImportRunTest, CommandLineErrorsEndWithStatus255AndOneClearLine)
{
  struct Case
  {
    const char *             program;
    std::vector<std::string> arguments;
    const char *             message;
  };
  // One destination serves the rows that name one. It is checked after each run, since a command
  // that created it despite its error would also disturb the rows that follow.
  const std::string out = s_Root + "/never";
  // The rows cover missing arguments, unknown options, bad values and bad paths. The phantom
  // folder serves as a destination that is already filled, "1,2" lacks its third coordinate, and
  // "1.5" is a number but no count of nodules.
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
    // Searches for the message as a part of the output, so the program may put its name or a hint
    // around it.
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
  // The error code overload turns a missing directory into the end iterator, so the result is an
  // empty list and not an exception.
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
  // After -c, the word "sh" becomes $0, so the program is $1 and "$@" expands to the program with
  // its arguments. exec replaces the shell, so the exit status seen by the test is the program's
  // own. With && the program does not start if the limit cannot be set.
  std::vector<std::string> line = { "-c", "ulimit -f " + kilobytes + " && exec \"$@\"", "sh", program };
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

// The two commands keep different promises when a write fails. The phantom generator may leave the
// files finished so far, provided that they are complete; the import must leave nothing at all,
// neither the destination nor its hidden working folder.
TEST_F(ImportRunTest, WritesCutShortEndWithStatus255AndLeaveOnlyCompleteFiles)
{
  struct Case
  {
    const char *             name;
    std::string              program;
    std::vector<std::string> arguments;
    bool                     wholeDataSet; // written in a hidden folder and moved as a whole
  };
  // A folder for this test alone: the import case below counts its entries and expects none, so
  // nothing else may write here.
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
    // 800 * 512 = 409600, so the message has to quote the limit in bytes as the system reports it.
    EXPECT_NE(r.StandardError.find("File too large (the file-size limit of 409600 bytes;"), std::string::npos)
      << c.name << ": " << r.StandardError;
    // One newline means one line of error output, without further messages from the layers below.
    EXPECT_EQ(std::count(r.StandardError.begin(), r.StandardError.end(), '\n'), 1) << r.StandardError;
    // The closing report of success must be absent, since a user or script may look for it.
    EXPECT_EQ(r.StandardOutput.find("complete"), std::string::npos) << r.StandardOutput;
    // Works because both rows put the destination last.
    const std::string destination = c.arguments.back();
    if (c.wholeDataSet)
    {
      EXPECT_FALSE(fs::exists(destination)) << c.name;
      // The streamed text is evaluated only when the check fails, that is when there is at least
      // one entry, so front() does not meet an empty list.
      EXPECT_EQ(EntriesBelow(work).size(), 0u) << c.name << ": " << EntriesBelow(work).front();
    }
    else
    {
      // What carries a final name is complete, the same bytes as a run without a limit.
      const std::string complete = s_Root + "/unlimited-" + c.name;
      // The reference for the bytes: the same preset without the limit. It must succeed, or there
      // is nothing to compare with.
      ASSERT_EQ(RunCommand(c.program, { "--preset", "small", complete }).ExitStatus, 0);
      for (const std::string & entry : EntriesBelow(destination))
      {
        // A leading dot marks a file still being written, so such a name left behind means that a
        // partial file was not cleaned up.
        EXPECT_NE(fs::path(entry).filename().string()[0], '.') << "partial file left: " << entry;
        if (fs::is_regular_file(destination + "/" + entry) && entry != "params.xml")
        {
          EXPECT_EQ(ReadTextFile(destination + "/" + entry), ReadTextFile(complete + "/" + entry)) << entry;
        }
      }
      // The import case comes next and expects the work folder to be empty, so the phantom's files
      // have to go first.
      fs::remove_all(destination);
      fs::remove_all(complete);
    }
  }
}
} // namespace

namespace
{
using ByteImage = itk::Image<unsigned char, 3>;

// A copy of a map with another voxel size (and axes), as a header edit makes it.
std::string
Regridded(const std::string & file, const std::string & out, double spacing, bool oblique = false)
{
  auto reader = itk::ImageFileReader<ByteImage>::New();
  reader->SetFileName(file);
  reader->Update();
  ByteImage::Pointer image = reader->GetOutput();
  // Cuts the image loose from the reader, so that the changes to its header cannot be undone by
  // the pipeline when the writer updates.
  image->DisconnectPipeline();
  // Sets the same size on the three axes. The voxels stay as they are, so the image as a whole
  // grows or shrinks in space.
  image->SetSpacing(spacing);
  if (oblique)
  {
    // A rotation by 0.3 radians about z. The matrix stays orthonormal, so it is a valid direction
    // that merely differs from the identity.
    ByteImage::DirectionType direction;
    direction.SetIdentity();
    direction[0][0] = direction[1][1] = std::cos(0.3);
    direction[0][1] = -std::sin(0.3);
    direction[1][0] = std::sin(0.3);
    image->SetDirection(direction);
  }
  auto writer = itk::ImageFileWriter<ByteImage>::New();
  writer->SetFileName(out);
  writer->SetInput(image);
  writer->Update();
  return out;
}

// A data set of 20 x 20 x 20 voxels of 2 mm, all white matter, for the seed command.
std::string
WhiteCube(const std::string & directory)
{
  fs::create_directories(directory);
  auto                image = ByteImage::New();
  ByteImage::SizeType size;
  // The origin stays 0, so voxel centres run from 0 to 38 mm and the middle of the cube is at 19
  // mm on each axis, the centre used by the seed tests below.
  size.Fill(20);
  image->SetRegions(size);
  image->SetSpacing(2.0);
  image->Allocate();
  image->FillBuffer(1);
  auto writer = itk::ImageFileWriter<ByteImage>::New();
  writer->SetFileName(directory + "/labels.mha");
  writer->SetInput(image);
  writer->Update();
  return directory;
}

// Grids and radii beyond their limits must be refused with one line that names the value and the
// allowed range. The inputs are copies with edited headers, so their voxels are ordinary and
// nothing but the geometry can be the reason.
TEST_F(ImportRunTest, GridsAndRadiiOutsideTheirBoundsAreRefusedBeforeAnyWork)
{
  struct Case
  {
    const char *             program;
    std::vector<std::string> arguments;
    std::string              message;
  };
  const std::string work = s_Root + "/bounds";
  fs::create_directories(work);
  // Serves as the seed command's output file and as the import's destination folder; it must not
  // exist after any of the refused runs.
  const std::string out = work + "/seed.mha";
  const std::string gray = Map("p_gray.mha"), white = Map("p_white.mha");
  const std::string fine = Regridded(gray, work + "/fine.mha", 1e-4);
  const std::string coarse = Regridded(gray, work + "/coarse.mha", 20.0);
  const std::string cube = WhiteCube(work + "/cube");
  const std::string tiny = work + "/tiny", huge = work + "/huge", oblique = work + "/oblique";
  for (const std::string & d : { tiny, huge, oblique })
  {
    fs::create_directories(d);
  }
  // The seed command takes a folder and reads labels.mha in it, so each faulty grid gets a folder
  // of its own.
  Regridded(cube + "/labels.mha", tiny + "/labels.mha", 1e-6);
  Regridded(cube + "/labels.mha", huge + "/labels.mha", 1e5);
  Regridded(Map("labels.mha"), oblique + "/labels.mha", 2.0, true);
  // At 0.1 mm the phantom's 80 x 96 x 80 voxels of 2 mm become 79 * 20 + 1 = 1581 by 95 * 20 + 1 =
  // 1901 by 1581, about 4.75e9 voxels and far above 67108864 = 2^26. Radii are checked twice: 1e-9
  // passes as an option, being above 0, and fails later against the voxel size. A ball of 30 mm
  // misses just 10 voxels in each of the cube's 8 corners, 8000 - 80 = 7920, while half of the
  // brain is 4000.
  const Case cases[] = {
    { QUELLIX_IMPORT_EXECUTABLE,
      { "--gm", fine, "--wm", white, out },
      fine + ": the voxel size 0.0001 mm along x is outside 0.1 to 10 mm (grid 80 x 96 x 80 voxels of (0.0001, "
             "0.0001, 0.0001) mm)" },
    { QUELLIX_IMPORT_EXECUTABLE,
      { "--gm", coarse, "--wm", white, out },
      "the voxel size 20 mm along x is outside 0.1 to 10 mm" },
    { QUELLIX_IMPORT_EXECUTABLE,
      { "--gm", gray, "--wm", white, "--spacing", "1e-3", out },
      "invalid --spacing \"1e-3\" (a number of millimetres from 0.1 to 10)" },
    { QUELLIX_IMPORT_EXECUTABLE,
      { "--gm", gray, "--wm", white, "--spacing", "0.1", out },
      "at 0.1 mm: the grid of 1581 x 1901 x 1581 voxels of (0.1, 0.1, 0.1) mm holds 4.75167e+09 voxels, more than "
      "the 67108864" },
    { QUELLIX_IMPORT_EXECUTABLE,
      { "--gm", gray, "--wm", white, "--tumor-radius", "1000", out },
      "invalid --tumor-radius \"1000\" (a number of millimetres above 0 and at most 50)" },
    { QUELLIX_IMPORT_EXECUTABLE,
      { "--gm", gray, "--wm", white, "--tumor-radius", "1e-9", out },
      "The seed radius 1e-09 mm is outside 2 (one voxel) to 50 mm" },
    { QUELLIX_SEED_EXECUTABLE,
      { "--radius", "1.5", s_Root + "/phantom", out },
      "The seed radius 1.5 mm is outside 2 (one voxel) to 50 mm" },
    { QUELLIX_SEED_EXECUTABLE,
      { "--radius", "51", s_Root + "/phantom", out },
      "invalid --radius \"51\" (a number of millimetres above 0 and at most 50)" },
    { QUELLIX_SEED_EXECUTABLE, { tiny, out }, "the voxel size 1e-06 mm along x is outside 0.1 to 10 mm" },
    { QUELLIX_SEED_EXECUTABLE, { huge, out }, "the voxel size 100000 mm along x is outside 0.1 to 10 mm" },
    { QUELLIX_SEED_EXECUTABLE, { "--at", "0,0,0", oblique, out }, "has a direction other than the identity" },
    { QUELLIX_SEED_EXECUTABLE,
      { "--at", "19,19,19", "--radius", "30", cube, out },
      "The tumour seed of radius 30 mm at (19, 19, 19) mm covers 7920 voxels; a seed needs at least one and at most "
      "half of the brain's 8000 voxels" },
  };
  for (const Case & c : cases)
  {
    const CommandResult r = RunCommand(c.program, c.arguments);
    EXPECT_EQ(r.ExitStatus, 255) << c.message;
    EXPECT_NE(r.StandardError.find(c.message), std::string::npos) << r.StandardError;
    // A single line shows that the refusal is the one message and that no warning from reading the
    // odd grid comes with it.
    EXPECT_EQ(std::count(r.StandardError.begin(), r.StandardError.end(), '\n'), 1) << r.StandardError;
    EXPECT_FALSE(fs::exists(out)) << c.message;
  }
  // The bounds themselves are allowed: a seed of one voxel's radius, the largest seed.
  const CommandResult small = RunCommand(QUELLIX_SEED_EXECUTABLE, { "--radius", "2", s_Root + "/phantom", out });
  // On the phantom's 2 mm grid a radius of 2 mm is exactly one voxel, so the lower bound itself
  // must be accepted.
  EXPECT_EQ(small.ExitStatus, 0) << small.StandardError;
  // Both runs write to the same path, so the first seed is removed before the second is made.
  fs::remove(out);
  // 10 mm is 5 voxels in the cube: about 4189 mm^3 / 8 mm^3 = 524 voxels, within the limit of
  // 4000.
  const CommandResult large = RunCommand(QUELLIX_SEED_EXECUTABLE, { "--at", "19,19,19", "--radius", "10", cube, out });
  EXPECT_EQ(large.ExitStatus, 0) << large.StandardError;
  fs::remove_all(work);
}
} // namespace

namespace
{
// A compressed MetaImage input cut short decodes to fewer voxels than announced: both
// commands refuse it before the toolkit fills the rest with zeros.
TEST_F(ImportRunTest, CutMetaImageInputsAreRefused)
{
  const std::string work = s_Root + "/cut";
  fs::create_directories(work + "/dataset");
  // Keeps the first 60 percent of the bytes. The text header stands at the front of the file and
  // survives, so it still announces the full size of the data that is now cut.
  const auto cut = [](const std::string & from, const std::string & to)
  {
    const std::string bytes = ReadTextFile(from);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a command reads it.
    std::ofstream(to, std::ios::binary) << bytes.substr(0, bytes.size() * 6 / 10);
    return to;
  };
  const std::string gray = cut(Map("p_gray.mha"), work + "/gray.mha");
  cut(Map("labels.mha"), work + "/dataset/labels.mha");
  struct Case
  {
    const char *             program;
    std::vector<std::string> arguments;
    std::string              message;
  };
  // The expected texts stop right before the announced number, which depends on the compression;
  // the rest of the message is checked separately in the loop.
  const Case cases[] = {
    { QUELLIX_IMPORT_EXECUTABLE,
      { "--gm", gray, "--wm", Map("p_white.mha"), work + "/out" },
      "Cannot read image file " + gray + ": its header announces CompressedDataSize = " },
    { QUELLIX_SEED_EXECUTABLE,
      { work + "/dataset", work + "/out.mha" },
      "Cannot read image file " + work + "/dataset/labels.mha: its header announces CompressedDataSize = " },
  };
  for (const Case & c : cases)
  {
    const CommandResult r = RunCommand(c.program, c.arguments);
    EXPECT_EQ(r.ExitStatus, 255) << c.message;
    EXPECT_NE(r.StandardError.find(c.message), std::string::npos) << r.StandardError;
    EXPECT_NE(r.StandardError.find("(the file is cut short)"), std::string::npos) << r.StandardError;
  }
  // The refusal has to come before output is created, so neither the import's folder nor the seed
  // file may exist.
  EXPECT_FALSE(fs::exists(work + "/out"));
  EXPECT_FALSE(fs::exists(work + "/out.mha"));
  fs::remove_all(work);
}
} // namespace

namespace
{
// A full disk: a 1 MB file system (mounting needs root, so the test is skipped
// elsewhere) takes the first maps of a data set but not its tensor file.
TEST_F(ImportRunTest, AFullDiskEndsWithStatus255AndNoDataSet)
{
  // The effective user counts, since mount checks the rights that the process runs with.
  if (::geteuid() != 0)
  {
    GTEST_SKIP() << "mounting a small file system needs root";
  }
  const std::string disk = s_Root + "/disk";
  fs::create_directories(disk);
  const CommandResult mount = RunCommand("/bin/mount", { "-t", "tmpfs", "-o", "size=1m", "tmpfs", disk });
  // Root alone may not be enough, for example in a container without the right to mount, so a
  // failed mount skips the test and does not fail it. This happens before the unmount guard is set
  // up, so nothing is unmounted that was not mounted here.
  if (mount.ExitStatus != 0)
  {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << mount.StandardError;
  }
  // Unmounted however the test ends, so that the suite can remove its folder.
  const std::shared_ptr<void>                 unmount(nullptr, [disk](void *) { RunCommand("/bin/umount", { disk }); });
  // The first word of a row is the program. The phantom's finished files stay on the disk, so the
  // import starts with less free space than the phantom had.
  const std::vector<std::vector<std::string>> commands = {
    { QUELLIX_PHANTOM_EXECUTABLE, "--preset", "small", disk + "/phantom" },
    { QUELLIX_IMPORT_EXECUTABLE, "--gm", Map("p_gray.mha"), "--wm", Map("p_white.mha"), disk + "/import" },
  };
  for (const auto & command : commands)
  {
    const CommandResult r = RunCommand(command[0], { command.begin() + 1, command.end() });
    EXPECT_EQ(r.ExitStatus, 255) << r.StandardError;
    // The system's own text for the full disk must reach the user, followed by details in
    // brackets.
    EXPECT_NE(r.StandardError.find(": No space left on device ("), std::string::npos) << r.StandardError;
    EXPECT_EQ(std::count(r.StandardError.begin(), r.StandardError.end(), '\n'), 1) << r.StandardError;
  }
  // The import delivers a data set whole or not at all, so its folder must be missing. The
  // phantom's folder may hold files, but none with a hidden name.
  EXPECT_FALSE(fs::exists(disk + "/import"));
  for (const std::string & entry : EntriesBelow(disk))
  {
    EXPECT_NE(fs::path(entry).filename().string()[0], '.') << "partial file left: " << entry;
  }
}
} // namespace
