#include "CommandRunner.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

CommandResult
RunCommand(const std::string & executable, const std::vector<std::string> & arguments,
           const std::vector<std::string> & environment)
{
  static int        counter = 0;
  const std::string prefix = ::testing::TempDir() + "quellix_cmd_" + std::to_string(::getpid()) + "_" +
                             std::to_string(counter++);
  const std::string outPath = prefix + ".out";
  const std::string errPath = prefix + ".err";

  CommandResult result;
  const pid_t   child = ::fork();
  if (child == 0)
  {
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (const std::string & assignment : environment)
    {
      ::putenv(const_cast<char *>(assignment.c_str()));
    }
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(executable.c_str()));
    for (const std::string & argument : arguments)
    {
      argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(executable.c_str(), argv.data());
    ::_exit(127);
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

std::string
FreshDirectory(const std::string & name)
{
  // The process id keeps concurrent test processes (ctest -j, two build trees) apart.
  const std::string path = ::testing::TempDir() + "quellix_e2e_" + name + "_" + std::to_string(::getpid());
  const std::string command = "rm -rf '" + path + "'";
  if (std::system(command.c_str()) != 0 || ::mkdir(path.c_str(), 0755) != 0)
  {
    ADD_FAILURE() << "cannot prepare " << path;
  }
  return path;
}
