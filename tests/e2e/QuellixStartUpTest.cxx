/*
 * Runs the built executable on hand-written parameter files and checks its exit status, its two
 * output streams and the files it leaves behind. Together the tests pin the order of start-up:
 * argument count, reading the file, value checks, output directory, lock, parameter copy, log,
 * late checks, then the mesh. The input directory is never created, so a run whose parameters are
 * accepted still ends with 255 at the mesh. WriteParameters builds the shared file with a test's
 * own additions, and the checks on files look at what the finished run left.
 */
#include "CommandRunner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <unistd.h>
#include <string>

namespace
{

// The macro has to come from the build. The usage test expects this same text in the message, so
// the program must print the path it was started with.
const std::string Quellix = QUELLIX_EXECUTABLE;

/** A parameter file with the given extra elements inside the root. */
std::string
WriteParameters(const std::string & directory, const std::string & output, const std::string & extra)
{
  // The name is fixed, so a second call for the same directory replaces the earlier file.
  const std::string path = directory + "/params.xml";
  std::ofstream     out(path);
  // The extra elements come after the defaults, so an extra dataset-name is the second one in the
  // file. The tests with case2 and case.v2 rely on the later element winning over case1.
  out << "<?xml version=\"1.0\"?>\n<tumor-simulation-parameters>\n"
      << "<dataset-name>case1</dataset-name>\n"
      << "<input-directory>" << directory << "/in</input-directory>\n"
      << "<output-directory>" << output << "</output-directory>\n"
      << "<deformation-seed>" << directory << "/seed.mha</deformation-seed>\n"
      << extra << "</tumor-simulation-parameters>\n";
  // The stream is closed and flushed as the function is left, so the file is complete before a run
  // can open it.
  return path;
}

TEST(QuellixStartUp, WrongArgumentCountPrintsUsage)
{
  // Zero and two arguments lie on either side of the single argument the command takes.
  for (const std::vector<std::string> & arguments :
       { std::vector<std::string>{}, std::vector<std::string>{ "a.xml", "b.xml" } })
  {
    const CommandResult r = RunCommand(Quellix, arguments);
    EXPECT_EQ(r.ExitStatus, 255);
    // Compared in full, so the space after the parameter name and both line ends are part of the
    // expected text.
    EXPECT_EQ(r.StandardError, "Usage: " + Quellix + " <params.xml> \n\n");
    EXPECT_EQ(r.StandardOutput, "");
  }
}

TEST(QuellixStartUp, HelpDescribesTheCommand)
{
  const CommandResult r = RunCommand(Quellix, { "--help" });
  EXPECT_EQ(r.ExitStatus, 0);
  EXPECT_NE(r.StandardOutput.find("Usage: "), std::string::npos);
  EXPECT_NE(r.StandardOutput.find("Example: "), std::string::npos);
}

TEST(QuellixStartUp, UnreadableParameterFilesFailBeforeAnyOutput)
{
  const std::string dir = FreshDirectory("unreadable");
  // Opening the stream creates the file and closing it at once leaves it with no bytes, which has
  // its own message apart from the parse failures.
  std::ofstream(dir + "/empty.xml").close();
  std::ofstream(dir + "/noroot.xml") << "<?xml version=\"1.0\"?>\n<other>1</other>\n";
  // The closing tag is cut off in the middle, so the text is not well-formed XML, whereas
  // noroot.xml is well-formed and only lacks the expected root element.
  std::ofstream(dir + "/garbage.xml") << "<tumor-simulation-parameters><dataset-name>x</tumor";
  struct Case
  {
    std::string file;
    std::string message;
  };
  // The expected texts are fragments, because the first three are looked for inside a longer line
  // that the test does not fix.
  const Case cases[] = { { dir + "/missing.xml", "Can't open " + dir + "/missing.xml" },
                         { dir, "is a directory" },
                         { dir + "/empty.xml", "is empty" },
                         { dir + "/noroot.xml", "Failed creating XML object, bad input file?\n" },
                         { dir + "/garbage.xml", "Failed creating XML object, bad input file?\n" } };
  for (const Case & c : cases)
  {
    const CommandResult r = RunCommand(Quellix, { c.file });
    EXPECT_EQ(r.ExitStatus, 255) << c.file;
    // The file is announced before it is opened, and equality shows that nothing else reaches
    // standard output after the failure.
    EXPECT_EQ(r.StandardOutput, "Reading " + c.file + "...\n");
    EXPECT_NE(r.StandardError.find(c.message), std::string::npos) << c.file << ": " << r.StandardError;
  }
}

TEST(QuellixStartUp, InvalidValuesStopBeforeTheOutputDirectory)
{
  const std::string dir = FreshDirectory("invalid");
  // One value of each kind: a time step that is positive but far too small, a name that would lead
  // the output files out of their directory, and a negative count.
  for (const std::string & extra :
       { std::string("<infiltration-time-step>1e-10</infiltration-time-step>\n"),
         std::string("<dataset-name>../escape</dataset-name>\n"), std::string("<deformation-iterations>-2</deformation-iterations>\n") })
  {
    const std::string   params = WriteParameters(dir, dir + "/out", extra);
    const CommandResult r = RunCommand(Quellix, { params });
    EXPECT_EQ(r.ExitStatus, 255) << extra;
    EXPECT_EQ(r.StandardError, "Exception: Invalid parameter values\n") << extra;
    // The rounds share one directory, so a single round that created the output directory would
    // also make the later ones fail here.
    EXPECT_FALSE(FileExists(dir + "/out")) << extra;
  }
}

TEST(QuellixStartUp, UncreatableOutputDirectoryIsAFailure)
{
  const std::string   dir = FreshDirectory("nodir");
  // Only the last path component may be created by the program. Here its parent is absent too, so
  // creation has to fail and must not make the parent either.
  const std::string   params = WriteParameters(dir, dir + "/missing/out", "");
  const CommandResult r = RunCommand(Quellix, { params });
  EXPECT_EQ(r.ExitStatus, 255);
  // The message shows the directory with a slash at its end although the parameter has none.
  EXPECT_EQ(r.StandardError, "Cannot create directory: " + dir + "/missing/out/\n");
  EXPECT_FALSE(FileExists(dir + "/missing"));
}

TEST(QuellixStartUp, UnopenableLogFileRaisesTheInHouseException)
{
  const std::string dir = FreshDirectory("nolog");
  const std::string params = WriteParameters(dir, dir + "/out", "");
  // A directory with the log file's name makes opening the log for writing fail, whatever the
  // user's permissions. The -p option also creates the output directory, so this run starts with
  // one that exists.
  RunCommand("/bin/mkdir", { "-p", dir + "/out/quellix_case1.log" });
  const CommandResult r = RunCommand(Quellix, { params });
  EXPECT_EQ(r.ExitStatus, 255);
  // The exception text goes on with a source location, so only the parts before and after it are
  // compared.
  EXPECT_NE(r.StandardError.find("Exception: zel::Exception, in "), std::string::npos) << r.StandardError;
  EXPECT_NE(r.StandardError.find("\n[Log::SetOutputFileName] Failed to open " + dir + "/out/quellix_case1.log\n"),
            std::string::npos)
    << r.StandardError;
  // The parameter copy is written before the log is opened, so it exists although the run failed
  // on the log.
  EXPECT_TRUE(FileExists(dir + "/out/case1.xml"));
}

TEST(QuellixStartUp, LateChecksRunAfterTheBannerAndKeepCopyAndLog)
{
  struct Case
  {
    std::string extra;
    std::string message;
  };
  // With the default step count and size the last step starts at 0.5, so an early time of 1.0
  // comes too late. With zero iterations no step starts at all, so even time 0 is refused. A kappa
  // that is no number gets the same message as 0.
  const Case cases[] = {
    { "<infiltration-early-time>1.0</infiltration-early-time>\n", "Early infiltration time is invalid" },
    { "<infiltration-iterations>0</infiltration-iterations>\n<infiltration-early-time>0</infiltration-early-time>\n",
      "Early infiltration time is invalid" },
    // After the start of the last step (0.5): no snapshot would be taken.
    { "<infiltration-early-time>0.7</infiltration-early-time>\n", "Early infiltration time is invalid" },
    // Ten additions of 0.1 stay below 1.0, so 1.0 is first met at the eleventh step start (t = 1.1).
    { "<infiltration-iterations>11</infiltration-iterations>\n<infiltration-time-step>0.1</infiltration-time-step>\n"
      "<infiltration-early-time>1.0</infiltration-early-time>\n",
      "Early infiltration time is invalid" },
    { "<deformation-kappa>0</deformation-kappa>\n", "Deformation kappa must be > 0" },
    { "<deformation-kappa>abc</deformation-kappa>\n", "Deformation kappa must be > 0" },
    { "<contrast-enhancement-type>rings</contrast-enhancement-type>\n", "Unknown contrast enhancement mode" },
  };
  for (const Case & c : cases)
  {
    // The name is the same in each round, so the checks for the copy and the log only mean
    // something if the directory starts without an earlier round's files.
    const std::string   dir = FreshDirectory("late");
    const std::string   params = WriteParameters(dir, dir + "/out", c.extra);
    const CommandResult r = RunCommand(Quellix, { params });
    EXPECT_EQ(r.ExitStatus, 255) << c.extra;
    EXPECT_EQ(r.StandardError, "Exception: " + c.message + "\n") << c.extra;
    EXPECT_TRUE(FileExists(dir + "/out/case1.xml")) << c.extra;
    const std::string log = ReadTextFile(dir + "/out/quellix_case1.log");
    // Searching backwards from position 0 can only match at the very start, so this asks whether
    // the log begins with the banner.
    EXPECT_EQ(log.rfind("Quellix\n========================================\n", 0), 0U) << log;
    EXPECT_NE(log.find("Tumor simulation parameters\n"), std::string::npos);
    // This line belongs to a completed simulation and must be missing from a run that was stopped.
    EXPECT_EQ(log.find("All simulation processes took"), std::string::npos);
  }
}

TEST(QuellixStartUp, AcceptedEarlyTimesAndContrastSpellings)
{
  // 0.5 is the start of the last default step and so the largest early time that still gets a
  // snapshot. With twelve steps of 0.1 the last starts after eleven additions, at about 1.1, the
  // first start not below 1.0; eleven steps are one too few. The contrast types are matched
  // without regard to case.
  const std::string extras[] = {
    "<infiltration-early-time>0.5</infiltration-early-time>\n<contrast-enhancement-type>Ring</contrast-enhancement-type>\n",
    "<contrast-enhancement-type>UNIFORM</contrast-enhancement-type>\n",
    "<contrast-enhancement-type>none</contrast-enhancement-type>\n",
    "<infiltration-iterations>12</infiltration-iterations>\n<infiltration-time-step>0.1</infiltration-time-step>\n"
    "<infiltration-early-time>1.0</infiltration-early-time>\n",
    "<infiltration-early-time>0</infiltration-early-time>\n",
    // A negative early time gives the snapshot at t = 0.
    "<infiltration-early-time>-3.5</infiltration-early-time>\n",
    // The largest count that fits.
    "<infiltration-body-force-iterations>2147483647</infiltration-body-force-iterations>\n",
  };
  for (const std::string & extra : extras)
  {
    // Start-up accepts these; the run goes on to the data set, which is missing here.
    const std::string   dir = FreshDirectory("accepted");
    const CommandResult r = RunCommand(Quellix, { WriteParameters(dir, dir + "/out", extra) });
    EXPECT_EQ(r.ExitStatus, 255);
    EXPECT_EQ(r.StandardError, "Exception: Cannot read mesh file " + dir + "/in/mesh.vtk: no such file\n") << extra;
    const std::string log = ReadTextFile(dir + "/out/quellix_case1.log");
    EXPECT_NE(log.find("Tumor simulation parameters"), std::string::npos);
    // The log line comes before the read is tried, so it is there although the mesh is missing.
    EXPECT_NE(log.find("\nReading VTK mesh...\n"), std::string::npos) << extra;
  }
}

TEST(QuellixStartUp, ValuesThatCannotDriveARunAreNamedBeforeAnyOutput)
{
  struct Case
  {
    std::string extra;
    std::string message;
  };
  // The braces stand for the test directory, which is known only once a round has begun. Counts
  // are refused while the file is read and their message names the file; the other values are
  // refused afterwards and theirs does not.
  const std::string reading = "Exception: Invalid parameter value in {}/params.xml: ";
  const std::string value = "Exception: Invalid parameter value: ";
  // Kept in 32 bits, 4294967296 would become 0 and 4294967298 would become 2, both plausible
  // counts, so they must be refused rather than wrapped. The negative count does not fit in 64
  // bits either. 1e400 is beyond the range of a double and arrives as infinity.
  const Case        cases[] = {
    { "<deformation-iterations>4294967296</deformation-iterations>\n",
      reading + "deformation-iterations = 4294967296 does not fit in a count (at most 2147483647)" },
    { "<infiltration-iterations>4294967298</infiltration-iterations>\n",
      reading + "infiltration-iterations = 4294967298 does not fit in a count (at most 2147483647)" },
    { "<infiltration-body-force-iterations>-99999999999999999999</infiltration-body-force-iterations>\n",
      reading + "infiltration-body-force-iterations = -99999999999999999999 does not fit in a count (at most 2147483647)" },
    { "<deformation-initial-pressure>inf</deformation-initial-pressure>\n",
      value + "deformation-initial-pressure is inf; it must be finite" },
    { "<deformation-kappa>1e400</deformation-kappa>\n", value + "deformation-kappa is inf; it must be finite" },
    { "<infiltration-time-step>infinity</infiltration-time-step>\n",
      value + "infiltration-time-step is inf; it must be finite" },
    { "<infiltration-early-time>-inf</infiltration-early-time>\n",
      value + "infiltration-early-time is -inf; it must be finite" },
    { "<infiltration-body-force-coefficient>inf</infiltration-body-force-coefficient>\n",
      value + "infiltration-body-force-coefficient is inf; it must be finite" },
    { "<dataset-name>case&#13;1</dataset-name>\n",
      value + "dataset-name holds the control character 13; it names the output files and must be printable" },
    { "<dataset-name>case&#9;1</dataset-name>\n",
      value + "dataset-name holds the control character 9; it names the output files and must be printable" },
    { "<dataset-name>" + std::string(300, 'n') + "</dataset-name>\n",
      value + "dataset-name is 300 characters long; the output file names made from it would be too long for the "
              "file system (at most 200 characters)" },
  };
  for (const Case & c : cases)
  {
    const std::string   dir = FreshDirectory("unnamed");
    const CommandResult r = RunCommand(Quellix, { WriteParameters(dir, dir + "/out", c.extra) });
    std::string         expected = c.message;
    // Only the messages for counts hold the placeholder; its two characters give way to the
    // directory, and the others are compared as they stand.
    if (expected.find("{}") != std::string::npos)
    {
      expected.replace(expected.find("{}"), 2, dir);
    }
    EXPECT_EQ(r.ExitStatus, 255) << c.extra;
    EXPECT_EQ(r.StandardError, expected + "\n") << c.extra;
    EXPECT_FALSE(FileExists(dir + "/out")) << c.extra;
  }
}

TEST(QuellixStartUp, ADottedDatasetNameGetsOneXmlExtension)
{
  const std::string   dir = FreshDirectory("dotted");
  const CommandResult r =
    RunCommand(Quellix, { WriteParameters(dir, dir + "/out", "<dataset-name>case.v2</dataset-name>\n") });
  // The run still fails on the missing mesh; the copy checked below was written before that.
  EXPECT_EQ(r.ExitStatus, 255);
  EXPECT_TRUE(FileExists(dir + "/out/case.v2.xml"));
  EXPECT_FALSE(FileExists(dir + "/out/case.v2.xml.xml"));
}

TEST(QuellixStartUp, ASecondRunIntoTheSameDirectoryAndNameStopsAtOnce)
{
  const std::string dir = FreshDirectory("locked");
  // No run has created the output directory yet, and the lock file needs it.
  RunCommand("/bin/mkdir", { "-p", dir + "/out" });
  const std::string lock = dir + "/out/quellix_case1.lock";
  // The first run, as far as the second can tell: a process holding the lock.
  const int held = ::open(lock.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(held, 0);
  // This kind of lock belongs to the open file, so another process that opens the same path is
  // refused. The non-blocking flag makes a lock that is already taken fail the test instead of
  // hanging it.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  const CommandResult r = RunCommand(Quellix, { WriteParameters(dir, dir + "/out", "") });
  EXPECT_EQ(r.ExitStatus, 255);
  EXPECT_EQ(r.StandardError, "Exception: Another run with the dataset name case1 is writing into the output directory " +
                               dir + "/out/ (it holds " + lock +
                               "); wait for it to end or choose another directory or name\n");
  // It wrote nothing, and left the other run's lock alone.
  EXPECT_FALSE(FileExists(dir + "/out/case1.xml"));
  EXPECT_FALSE(FileExists(dir + "/out/quellix_case1.log"));
  EXPECT_TRUE(FileExists(lock));

  // Another dataset name in the same directory is another run's business.
  const CommandResult other =
    RunCommand(Quellix, { WriteParameters(dir, dir + "/out", "<dataset-name>case2</dataset-name>\n") });
  // Getting as far as the mesh shows that this run passed the lock check while the descriptor
  // above still holds the lock for case1.
  EXPECT_NE(other.StandardError.find("Cannot read mesh file"), std::string::npos) << other.StandardError;

  // Once the lock is released the next run goes ahead, and removes its lock file when it ends.
  ::close(held);
  // The lock file is still on disk at this point, so it is the lock held on it, not its existence,
  // that stops a run.
  const CommandResult next = RunCommand(Quellix, { WriteParameters(dir, dir + "/out", "") });
  EXPECT_NE(next.StandardError.find("Cannot read mesh file"), std::string::npos) << next.StandardError;
  EXPECT_TRUE(FileExists(dir + "/out/case1.xml"));
  EXPECT_FALSE(FileExists(lock));
}

} // namespace
