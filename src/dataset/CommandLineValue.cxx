/*
 * Turns option text into seeds, numbers and points, with false as the sign of failure. A point is
 * split at its commas and its pieces go through the number parser, so both follow one rule.
 */
#include "dataset/CommandLineValue.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

bool
CommandLineValue::ParseSeed(const std::string & text, uint32_t & seed)
{
  // strtoull would skip blanks and accept a sign, wrapping "-1" to a huge value, so only digits
  // may reach it.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
  {
    return false;
  }
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0 || value > 4294967295ull)
  {
    return false;
  }
  seed = static_cast<uint32_t>(value);
  return true;
}

bool
CommandLineValue::ParseNumber(const std::string & text, double & value)
{
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
  {
    return false;
  }
  char * end = nullptr;
  errno = 0;
  value = std::strtod(text.c_str(), &end);
  // errno refuses overflow such as "1e999", the end pointer trailing text such as "5mm", and
  // isfinite the words "inf" and "nan"; value has been overwritten even when the result is false.
  return errno == 0 && end == text.c_str() + text.size() && std::isfinite(value);
}

bool
CommandLineValue::ParsePoint(const std::string & text, Vec3 & point)
{
  const auto first = text.find(',');
  const auto second = first == std::string::npos ? first : text.find(',', first + 1);
  if (second == std::string::npos || text.find(',', second + 1) != std::string::npos)
  {
    return false;
  }
  return ParseNumber(text.substr(0, first), point.x) &&
         ParseNumber(text.substr(first + 1, second - first - 1), point.y) &&
         ParseNumber(text.substr(second + 1), point.z);
}

bool
CommandLineValue::TakeValue(int argc, char * argv[], int & i, std::string & name, std::string & value)
{
  name = argv[i];
  const auto equals = name.find('=');
  // The split is at the first "=", so "--a=b=c" gives the value "b=c" and "--a=" an empty one.
  if (equals != std::string::npos)
  {
    value = name.substr(equals + 1);
    name = name.substr(0, equals);
    return true;
  }
  if (i + 1 < argc)
  {
    value = argv[++i];
    return true;
  }
  return false;
}
