/*
 * Tests the argument for equality with the name, then for the name plus an equals sign, so --size
 * does not match --sizes=3.
 */
#include "common/CommandLineOption.h"

bool
CommandLineOption(const std::string & name, int argc, char * argv[], int & i, std::string & value, bool & missing)
{
  const std::string argument = argv[i];
  missing = false;
  if (argument == name)
  {
    if (i + 1 >= argc)
    {
      missing = true;
      return true;
    }
    value = argv[++i];
    return true;
  }
  if (argument.rfind(name + "=", 0) == 0)
  {
    value = argument.substr(name.size() + 1);
    return true;
  }
  return false;
}
