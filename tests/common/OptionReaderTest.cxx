// The option reader of the commands: what it reads from a command line, and the one
// line and status it ends a faulty line with.
#include "common/OptionReader.h"

#include "itkMacro.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace
{
// What one command line gave: whether the command goes on, the status, what was
// printed and what the declared options received.
struct Outcome
{
  // The start values are what a test sees when the reader leaves an option alone. The status
  // starts at -1, so a 0 has to come from the reader.
  bool                     goesOn { false };
  int                      status { -1 };
  std::string              out;
  std::string              err;
  double                   radius { 10.0 };
  double                   threshold { 0.5 };
  std::uint64_t            zoom { 1 };
  std::uint32_t            seed { 1 };
  std::array<double, 3>    at { { 0.0, 0.0, 0.0 } };
  std::string              name;
  bool                     force { false };
  std::vector<std::string> positionals;
};

// Declares one option of each kind, runs the reader on the given arguments and gathers everything
// it produced. Every call builds a new reader and a new Outcome, so nothing carries over between
// command lines.
Outcome
ReadLine(const std::vector<std::string> & arguments)
{
  // Declared before the reader, which is given references to its members and lambdas that capture
  // it.
  Outcome      o;
  OptionReader reader("quellix-test", [](std::ostream & os) { os << "Usage: quellix-test [options] <in> <out>\n"; });
  // The second argument is the name used in messages, so a bad radius is reported as "invalid
  // --radius" but a bad threshold as "invalid threshold". The two booleans say whether the lower
  // and upper ends belong to the range: 0 is refused as a radius but accepted as a threshold.
  reader.Flag("--force", [&o]() { o.force = true; })
    .Number("--radius", "--radius", { 0.0, HUGE_VAL, false, false, "a positive number of millimetres" }, o.radius)
    .Number("--threshold", "threshold", { 0.0, 1.0, true, true, "a number from 0 to 1" }, o.threshold)
    .Integer("--zoom", "zoom", 1, 16, [&o](std::uint64_t zoom) { o.zoom = zoom; })
    .Seed("--seed", o.seed)
    .Point("--at", "--at", "three numbers X,Y,Z in millimetres", [&o](const std::array<double, 3> & p) { o.at = p; })
    .Text("--name", "--name needs a value", o.name)
    .Value("--layout",
           "--layout needs a value (a|b)",
           [](const std::string & value)
           {
             // A handler refuses a value by throwing; the reader turns the exception into its
             // usual single line and failure status.
             if (value != "a" && value != "b")
             {
               itkGenericExceptionMacro(<< "unknown layout \"" << value << "\"");
             }
           });
  std::vector<std::string> storage { "quellix-test" };
  // The strings must all be in place before their addresses are taken below, since a growing
  // vector would move them and leave argv dangling.
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv;
  for (std::string & argument : storage)
  {
    argv.push_back(argument.data());
  }
  // Capturing has to begin before Read, and both captures are ended right after it, so that the
  // output of later assertions is not swallowed.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  o.goesOn = reader.Read(static_cast<int>(argv.size()), argv.data());
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  o.status = reader.GetExitStatus();
  o.positionals = reader.GetPositionals();
  return o;
}

TEST(OptionReader, ReadsValuesInBothSpellingsAndKeepsThePositionalsInOrder)
{
  // The line mixes both spellings with limits: 16 and 1 are the upper ends of their ranges, and
  // 4294967295 is the largest 32-bit value. The value after --at begins with a dash but must still
  // be taken as a value, and its 1e1 reads as 10.
  const Outcome o = ReadLine({ "in",
                               "--radius",
                               "2.5",
                               "--threshold=1",
                               "--zoom",
                               "16",
                               "--seed",
                               "4294967295",
                               "--at",
                               "-20,10.5,1e1",
                               "--force",
                               "--name=case 1",
                               "-",
                               "out" });
  // Stops here if the line was refused and shows the reader's own message, as the values below
  // would then mean little.
  ASSERT_TRUE(o.goesOn) << o.err;
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.radius, 2.5);
  EXPECT_EQ(o.threshold, 1.0);
  EXPECT_EQ(o.zoom, 16u);
  EXPECT_EQ(o.seed, 4294967295u);
  EXPECT_EQ(o.at, (std::array<double, 3> { { -20.0, 10.5, 10.0 } }));
  EXPECT_TRUE(o.force);
  EXPECT_EQ(o.name, "case 1");
  // A lone "-" is a name, not an option.
  EXPECT_EQ(o.positionals, (std::vector<std::string> { "in", "-", "out" }));

  // A later option replaces an earlier one; the lower end of a closed range is allowed.
  const Outcome again = ReadLine({ "--radius", "1", "--radius=3", "--threshold", "0" });
  ASSERT_TRUE(again.goesOn) << again.err;
  // The radius was given as 1 and then as 3, in different spellings; the last one counts.
  EXPECT_EQ(again.radius, 3.0);
  EXPECT_EQ(again.threshold, 0.0);
  EXPECT_TRUE(again.positionals.empty());
}

TEST(OptionReader, HelpPrintsTheUsageAndEndsWithStatusZero)
{
  for (const char * help : { "--help", "-h" })
  {
    // The unknown option stands after the help request, so reading must stop at help: the fault is
    // not reported and the status stays 0.
    const Outcome o = ReadLine({ "--radius", "2", help, "--colour" });
    EXPECT_FALSE(o.goesOn);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "Usage: quellix-test [options] <in> <out>\n");
    EXPECT_EQ(o.err, "");
  }
}

TEST(OptionReader, FaultsEndWithOneLineNamingTheValueAndStatus255)
{
  struct Case
  {
    std::vector<std::string> arguments;
    // The beginning of the expected line after the program name; cases may leave out the
    // explanation in brackets.
    std::string              message;
  };
  // Long enough to be cut to 120 characters. For an unknown option the two dashes count too, so
  // 118 of the x remain and the reported length is 302.
  const std::string long300(300, 'x');
  // Numbers are tried just past their limits (17, 1.0001, 4294967296), beyond what their type can
  // hold (1e999 as a double, the 23-digit seed as a 64-bit integer), and with spaces, signs or
  // units that a lenient parser would let through.
  const Case        cases[] = {
           { { "--colour", "in" }, "unknown option --colour (see --help)" },
           { { "--colour=red" }, "unknown option --colour=red (see --help)" },
           // The first fault of the line is the one reported, even before --help.
           { { "--colour", "--help" }, "unknown option --colour (see --help)" },
           { { "--force=yes" }, "--force takes no value" },
           { { "--radius" }, "--radius needs a value" },
           { { "--layout" }, "--layout needs a value (a|b)" },
           { { "--name=" }, "--name needs a value" },
           { { "--radius", "0" }, "invalid --radius \"0\" (a positive number of millimetres)" },
           { { "--radius", "-1" }, "invalid --radius \"-1\" (a positive number of millimetres)" },
           { { "--radius", "nan" }, "invalid --radius \"nan\"" },
           { { "--radius", "inf" }, "invalid --radius \"inf\"" },
           { { "--radius", "1e999" }, "invalid --radius \"1e999\"" },
           { { "--radius", " 5" }, "invalid --radius \" 5\"" },
           { { "--radius", "5mm" }, "invalid --radius \"5mm\"" },
           { { "--radius", "" }, "invalid --radius \"\"" },
           { { "--threshold", "1.0001" }, "invalid threshold \"1.0001\" (a number from 0 to 1)" },
           { { "--zoom", "17" }, "invalid zoom \"17\" (an integer from 1 to 16)" },
           { { "--zoom", "0" }, "invalid zoom \"0\" (an integer from 1 to 16)" },
           { { "--zoom", "1.5" }, "invalid zoom \"1.5\"" },
           { { "--zoom", "+2" }, "invalid zoom \"+2\"" },
           { { "--seed", "4294967296" }, "invalid seed \"4294967296\" (an integer from 0 to 4294967295)" },
           { { "--seed", "99999999999999999999999" }, "invalid seed \"99999999999999999999999\"" },
           { { "--seed", "-1" }, "invalid seed \"-1\"" },
           { { "--seed", "12x" }, "invalid seed \"12x\"" },
           { { "--at", "1,2" }, "invalid --at \"1,2\" (three numbers X,Y,Z in millimetres)" },
           { { "--at", "1,2,3,4" }, "invalid --at \"1,2,3,4\"" },
           { { "--at", "1,,3" }, "invalid --at \"1,,3\"" },
           { { "--at", "1,2,nan" }, "invalid --at \"1,2,nan\"" },
           { { "--at", " 1,2,3" }, "invalid --at \" 1,2,3\"" },
           // A handler's toolkit exception, without the toolkit's prefix.
           { { "--layout", "c" }, "unknown layout \"c\"" },
           // Long values are cut with their length; control characters would break the line.
           { { "--radius", long300 }, "invalid --radius \"" + std::string(120, 'x') + "...\" (300 characters)" },
           { { "--radius", "1\n2" }, "invalid --radius \"1?2\"" },
           { { "--" + long300 }, "unknown option --" + std::string(118, 'x') + "... (302 characters) (see --help)" },
  };
  for (const Case & c : cases)
  {
    const Outcome o = ReadLine(c.arguments);
    EXPECT_FALSE(o.goesOn) << c.message;
    EXPECT_EQ(o.status, OptionReader::FailureStatus) << c.message;
    EXPECT_EQ(o.out, "") << c.message;
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // a prefix.
    EXPECT_EQ(o.err.rfind("quellix-test: " + c.message, 0), 0u) << o.err;
    // Exactly one line break may appear, even when the value itself contains one: "1\n2" is
    // printed as "1?2".
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  }
  // Nothing refused reaches its target.
  const Outcome refused = ReadLine({ "--radius", "-4" });
  // 10.0 is the start value in Outcome, so the refused -4 was never stored.
  EXPECT_EQ(refused.radius, 10.0);
}
} // namespace
