#ifndef quellix_dataset_CommandLineValue_h
#define quellix_dataset_CommandLineValue_h

#include "dataset/Vec3.h"

#include <cstdint>
#include <string>

/** \class CommandLineValue
 * \brief Strict parsing of the values of command-line options: the whole text must
 * be the value, or the parse fails.
 */
class CommandLineValue
{
public:
  /** An integer from 0 to 4294967295. */
  static bool ParseSeed(const std::string & text, uint32_t & seed);
  /** A finite decimal number. */
  static bool ParseNumber(const std::string & text, double & value);
  /** Three finite numbers separated by commas, "X,Y,Z". */
  static bool ParsePoint(const std::string & text, Vec3 & point);

  /** Splits the option argv[i] as "--name=value", or takes its value from the next
   * argument (advancing i); false when there is none. */
  static bool TakeValue(int argc, char * argv[], int & i, std::string & name, std::string & value);
};

#endif
