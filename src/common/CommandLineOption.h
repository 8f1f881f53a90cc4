#ifndef quellix_common_CommandLineOption_h
#define quellix_common_CommandLineOption_h

#include <string>

/** The value of the option `name` at argv[i], given as "--name value" or
 * "--name=value". Returns false when argv[i] is not this option. When it is,
 * returns true and either stores the value (advancing i past a separate value)
 * or sets `missing` when "--name" ends the command line. */
bool CommandLineOption(const std::string & name, int argc, char * argv[], int & i, std::string & value,
                       bool & missing);

#endif
