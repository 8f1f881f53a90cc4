#include "CommandRunner.h"

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

CommandResult
RunCommand(const std::string & executable, const std::vector<std::string> & arguments,
           const std::vector<std::string> & environment)
{
  // Several commands may run at once from different threads.
  static std::atomic<int> counter{ 0 };
  const std::string prefix = ::testing::TempDir() + "quellix_cmd_" + std::to_string(::getpid()) + "_" +
                             std::to_string(counter++);
  const std::string outPath = prefix + ".out";
  const std::string errPath = prefix + ".err";

  CommandResult result;
  // posix_spawn rather than fork: fork runs the toolkit's fork handlers, which
  // tear down its thread pool and cannot do so from two threads at once.
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(executable.c_str()));
  for (const std::string & argument : arguments)
  {
    argv.push_back(const_cast<char *>(argument.c_str()));
  }
  argv.push_back(nullptr);

  // The child's environment: this process's, with the given assignments
  // replacing variables of the same name.
  std::vector<std::string> variables;
  for (char ** entry = environ; *entry != nullptr; ++entry)
  {
    const std::string variable = *entry;
    const std::string name = variable.substr(0, variable.find('='));
    bool              replaced = false;
    for (const std::string & assignment : environment)
    {
      replaced = replaced || assignment.substr(0, assignment.find('=')) == name;
    }
    if (!replaced)
    {
      variables.push_back(variable);
    }
  }
  variables.insert(variables.end(), environment.begin(), environment.end());
  std::vector<char *> envp;
  for (std::string & variable : variables)
  {
    envp.push_back(&variable[0]);
  }
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t     child = -1;
  const int spawned = ::posix_spawn(&child, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
  {
    result.ExitStatus = 127;
    return result;
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  result.ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.StandardOutput = ReadTextFile(outPath);
  result.StandardError = ReadTextFile(errPath);
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  return result;
}

std::string
ReadTextFile(const std::string & path)
{
  std::ifstream     in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool
FileExists(const std::string & path)
{
  struct stat status;
  return ::stat(path.c_str(), &status) == 0;
}

namespace
{
// The folders FreshDirectory made: removed when the test program ends, passed
// or failed (QUELLIX_KEEP_TEST_FILES=1 keeps them to look at).
class ScratchFolders
{
public:
  ~ScratchFolders()
  {
    const char * keep = std::getenv("QUELLIX_KEEP_TEST_FILES");
    if (keep != nullptr && std::string(keep) == "1")
    {
      return;
    }
    for (const std::string & path : m_Paths)
    {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  }

  void
  Add(const std::string & path)
  {
    const std::lock_guard<std::mutex> lock(m_Mutex);
    m_Paths.push_back(path);
  }

private:
  std::mutex               m_Mutex;
  std::vector<std::string> m_Paths;
};
} // namespace

std::string
FreshDirectory(const std::string & name)
{
  static ScratchFolders folders;
  // The process id keeps concurrent test processes (ctest -j, two build trees) apart.
  const std::string path = ::testing::TempDir() + "quellix_e2e_" + name + "_" + std::to_string(::getpid());
  std::error_code   error;
  std::filesystem::remove_all(path, error);
  if (error || ::mkdir(path.c_str(), 0755) != 0)
  {
    ADD_FAILURE() << "cannot prepare " << path;
  }
  folders.Add(path);
  return path;
}
