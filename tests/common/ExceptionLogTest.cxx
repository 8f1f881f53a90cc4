/*
 * Checks where log text ends up (file, standard output or standard error) and how a failed open is
 * reported as a zel::Exception. The log is one shared instance, so its echo flag and output file
 * carry over from test to test; the fixture resets the flag, and tests that read a file first
 * select their own. Console output is compared by capturing the streams around the calls.
 */
#include "common/Exception.h"
#include "common/Log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace
{

std::string
ReadFile(const std::string & path)
{
  std::ifstream     in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives each test two file paths of its own and starts it with echo on.
class LogTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The process id and test name keep the paths distinct when several test processes run at
    // once.
    const std::string unique = std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    m_Path = ::testing::TempDir() + "quellix_log_test_" + unique + ".log";
    m_OtherPath = ::testing::TempDir() + "quellix_log_test_other_" + unique + ".log";
    Log::GetInstance()->SetEchoFlag(true);
  }
  void TearDown() override
  {
    // A test may have switched echo off, and the shared instance would carry that into later
    // tests.
    Log::GetInstance()->SetEchoFlag(true);
    std::remove(m_Path.c_str());
    std::remove(m_OtherPath.c_str());
  }
  std::string m_Path;
  std::string m_OtherPath;
};

TEST_F(LogTest, WritesVerbatimToFileAndEchoesToStandardOutput)
{
  Log * log = Log::GetInstance();
  log->SetOutputFileName(m_Path.c_str());
  ::testing::internal::CaptureStdout();
  log->WriteString("Reading VTK mesh...\n");
  log->WriteString("no line break");
  log->WriteString("");
  // The argument starts with << because it continues a stream expression, so text and numbers can
  // be mixed.
  zelLogMacro(<< " then " << 42 << "\n");
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(console, "Reading VTK mesh...\nno line break then 42\n");
  // The log still has this file open, so each write must have reached it without waiting for a
  // close.
  EXPECT_EQ(ReadFile(m_Path), console);
}

TEST_F(LogTest, EchoOffWritesOnlyTheFileAndNullIsANotice)
{
  Log * log = Log::GetInstance();
  log->SetOutputFileName(m_Path.c_str());
  log->SetEchoFlag(false);
  ::testing::internal::CaptureStdout();
  log->WriteString("quiet\n");
  // The notice appears on standard output even with echo off, and the file gets nothing.
  log->WriteString(nullptr);
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(console, "[Log::WriteString] NULL argument\n");
  EXPECT_EQ(ReadFile(m_Path), "quiet\n");
}

TEST_F(LogTest, ReopeningTruncatesAndClosesThePreviousFile)
{
  {
    // The inner scope closes this stream, so the old content is on disk before the log opens the
    // same path.
    std::ofstream old(m_Path);
    old << "old content\n";
  }
  Log * log = Log::GetInstance();
  log->SetEchoFlag(false);
  log->SetOutputFileName(m_Path.c_str());
  log->WriteString("first\n");
  log->SetOutputFileName(m_OtherPath.c_str());
  log->WriteString("second\n");
  EXPECT_EQ(ReadFile(m_Path), "first\n");
  EXPECT_EQ(ReadFile(m_OtherPath), "second\n");
}

TEST_F(LogTest, UnopenableFileRaisesWithLocationAndStaysUsable)
{
  Log *             log = Log::GetInstance();
  // The parent directories do not exist, so opening for writing fails.
  const std::string bad = ::testing::TempDir() + "no/such/dir/x.log";
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  try
  {
    log->SetOutputFileName(bad.c_str());
    FAIL() << "no exception";
  }
  catch (const zel::Exception & e)
  {
    const std::string text = e.what();
    // With start position 0, rfind matches only at the beginning, which makes this a prefix test.
    EXPECT_EQ(text.rfind("zel::Exception, in ", 0), 0U) << text;
    const std::size_t lineBreak = text.find('\n');
    ASSERT_NE(lineBreak, std::string::npos);
    EXPECT_NE(text.substr(0, lineBreak).find("Log.cxx line "), std::string::npos);
    EXPECT_EQ(text.substr(lineBreak + 1), "[Log::SetOutputFileName] Failed to open " + bad);
  }
  // After the failed open the log must still accept text and echo it.
  log->WriteString("still echoing\n");
  const std::string console = ::testing::internal::GetCapturedStdout();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  // Standard error carries the message alone, between line breaks; the location line is looked for
  // in the console output instead.
  EXPECT_EQ(errors, "\n[Log::SetOutputFileName] Failed to open " + bad + "\n");
  // The location line reaches the log without a line break after it.
  EXPECT_NE(console.find("Log.cxx line "), std::string::npos);
  EXPECT_NE(console.find("still echoing\n"), std::string::npos);
}

TEST(Exception, DefaultIsEmptyAndCopiesKeepTheMessage)
{
  zel::Exception empty;
  EXPECT_STREQ(empty.what(), "");
  zel::Exception original("message");
  zel::Exception copy(original);
  EXPECT_STREQ(copy.what(), "message");
}

} // namespace
