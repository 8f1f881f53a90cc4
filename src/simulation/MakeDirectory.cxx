/*
 * Creates a single directory level and counts one that is already there as success.
 */
#include "simulation/MakeDirectory.h"

#include <cerrno>
#include <iostream>
#include <sys/stat.h>
#include <sys/types.h>

bool
MakeDirectory(const std::string & path)
{
  if (::mkdir(path.c_str(), 0755) == 0)
  {
    return true;
  }
  struct stat status;
  // errno is tested before stat runs, since stat may overwrite it. A plain file of that name fails
  // S_ISDIR.
  if (errno == EEXIST && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
  {
    return true;
  }
  std::cerr << "Cannot create directory: " << path << std::endl;
  return false;
}
