#ifndef quellix_simulation_MakeDirectory_h
#define quellix_simulation_MakeDirectory_h

#include <string>

/** Creates one directory level (its parent must exist). True when the
 * directory was created or already exists; otherwise writes
 * "Cannot create directory: " and the path to standard error and returns false. */
bool MakeDirectory(const std::string & path);

#endif
