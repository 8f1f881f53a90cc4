/*
 * Tests three small helpers used independently of each other: a timer that splits elapsed seconds,
 * the creation of one directory level, and the lookup of a contrast enhancement mode by name.
 */
#include "simulation/MakeDirectory.h"
#include "simulation/StartUp.h"
#include "simulation/Timer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

namespace
{

TEST(Timer, SplitsElapsedSecondsAndStopsOnce)
{
  Timer timer(1000);
  // 3725 s = 1 * 3600 + 2 * 60 + 5.
  timer.StopAt(1000 + 3725);
  EXPECT_EQ(timer.GetHours(), 1);
  EXPECT_EQ(timer.GetMinutes(), 2);
  EXPECT_EQ(timer.GetSeconds(), 5);
  // A second stop must be ignored; if it counted, the hours would become 2.
  timer.StopAt(1000 + 7200);
  EXPECT_EQ(timer.GetHours(), 1);

  // Never stopped, so it reads the current time; the seconds are left out because one may tick
  // over.
  Timer running;
  EXPECT_EQ(running.GetHours(), 0);
  EXPECT_EQ(running.GetMinutes(), 0);
}

TEST(MakeDirectory, CreatesOneLevelAcceptsExistingRefusesOthers)
{
  const std::string base = ::testing::TempDir() + "quellix_mkdir_test";
  ::rmdir(base.c_str());
  EXPECT_TRUE(MakeDirectory(base));
  struct stat status;
  ASSERT_EQ(::stat(base.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_TRUE(MakeDirectory(base + "/"));

  const std::string file = base + "/plain_file";
  std::ofstream(file) << "x";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(MakeDirectory(file));
  // Fails because the parent "missing" does not exist and only the last level is created.
  EXPECT_FALSE(MakeDirectory(base + "/missing/child/"));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors, "Cannot create directory: " + file + "\nCannot create directory: " + base + "/missing/child/\n");
}

TEST(ContrastEnhancementMode, NamesAreCaseInsensitive)
{
  struct Case
  {
    const char * name;
    int          mode;
  };
  const Case cases[] = { { "none", 2 }, { "Ring", 0 }, { "ring", 0 }, { "UNIFORM", 1 }, { "uniform", 1 } };
  for (const Case & c : cases)
  {
    EXPECT_EQ(ContrastEnhancementModeOf(c.name), c.mode) << c.name;
  }
  // Matching is on the whole name: a longer word, an empty one and a trailing blank are refused.
  for (const char * bad : { "rings", "", "ring " })
  {
    try
    {
      ContrastEnhancementModeOf(bad);
      ADD_FAILURE() << "accepted " << bad;
    }
    catch (const std::runtime_error & e)
    {
      EXPECT_STREQ(e.what(), "Unknown contrast enhancement mode");
    }
  }
}

} // namespace
