#ifndef quellix_tests_e2e_CommandRunner_h
#define quellix_tests_e2e_CommandRunner_h

#include <string>
#include <vector>

/** What a finished command left behind. */
struct CommandResult
{
  int         ExitStatus{ -1 };
  std::string StandardOutput;
  std::string StandardError;
};

/** Runs an executable with the given arguments (no shell interpretation of
 * them), waits, and captures both output streams. Safe to call from several
 * threads at once. */
CommandResult RunCommand(const std::string & executable, const std::vector<std::string> & arguments,
                         const std::vector<std::string> & environment = {});

std::string ReadTextFile(const std::string & path);
bool        FileExists(const std::string & path);
/** A fresh, empty directory below the test's temporary directory, its name made unique to this process. */
std::string FreshDirectory(const std::string & name);

#endif
