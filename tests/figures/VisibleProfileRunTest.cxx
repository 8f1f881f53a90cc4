// The visible profile on the small phantom, run as a user runs it: the tumour it
// gives pushes the tissue aside, carries an edema halo at least as large as itself
// and a ring of enhancement around a non-enhancing core.
#include "CommandRunner.h"
#include "figures/RunFigures.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace
{
TEST(VisibleProfileRun, ShowsDisplacementEdemaAndARing)
{
  const std::string   directory = FreshDirectory("visible_profile");
  const CommandResult generated =
    RunCommand(QUELLIX_PHANTOM_EXECUTABLE, { "--preset", "small", "--profile", "visible", directory });
  ASSERT_EQ(generated.ExitStatus, 0) << generated.StandardError;
  const CommandResult run = RunCommand(QUELLIX_EXECUTABLE, { directory + "/params.xml" });
  ASSERT_EQ(run.ExitStatus, 0) << run.StandardError;

  const RunFigures   f = RunFigures::Measure(directory + "/output", "phantom");
  std::ostringstream figures;
  f.Print(figures);
  EXPECT_GE(f.largestMassEffectDisplacement, 5.0) << figures.str();
  EXPECT_GT(f.tumourVolume, 4.0) << figures.str(); // larger than the 10 mm seed ball
  EXPECT_GE(f.edemaVolume, f.tumourVolume) << figures.str();
  EXPECT_GT(f.enhancingVolume, 0.0) << figures.str();
  EXPECT_GT(f.enclosedCoreVolume, 1.0) << figures.str();
  EXPECT_GT(f.runSeconds, 0.0) << figures.str();

  // The command prints the same figures from the parameter file.
  const CommandResult printed = RunCommand(QUELLIX_FIGURES_EXECUTABLE, { directory + "/params.xml" });
  ASSERT_EQ(printed.ExitStatus, 0) << printed.StandardError;
  EXPECT_EQ(printed.StandardOutput, figures.str());
  RunCommand("/bin/rm", { "-rf", directory });
}
} // namespace
