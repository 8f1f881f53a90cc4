// The option reader of the commands: declaration of options, reading of a line and
// the strict parsing of numbers and points.
#include "common/OptionReader.h"

#include "common/ToolkitErrorMessage.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <utility>

namespace
{
// Enough for any real path or value in a message, short enough to read in one line.
constexpr std::size_t ShownCharacters = 120;
} // namespace

// A NaN is outside any range, since each comparison with it is false.
bool
OptionReader::Range::Contains(double value) const
{
  return (lowIncluded ? value >= low : value > low) && (highIncluded ? value <= high : value < high);
}

OptionReader::OptionReader(std::string program, Usage usage)
  : m_Program(std::move(program))
  , m_Usage(std::move(usage))
{
}

// Declaring a name again replaces its earlier option. The returned reference lets declarations be
// chained.
OptionReader &
OptionReader::Declare(const std::string & name, Option option)
{
  m_Options[name] = std::move(option);
  return *this;
}

// The handler stays empty: Read looks at takesValue first and calls only `seen` for a flag.
OptionReader &
OptionReader::Flag(const std::string & name, std::function<void()> seen)
{
  return Declare(name, { false, std::string(), Handler(), std::move(seen) });
}

OptionReader &
OptionReader::Value(const std::string & name, const std::string & missing, Handler handler)
{
  return Declare(name, { true, missing, std::move(handler), std::function<void()>() });
}

// The handler keeps a reference to `target`, which must therefore live until Read is done.
// "--name=" arrives here as an empty value and gets the same message as a name at the end of the
// line.
OptionReader &
OptionReader::Text(const std::string & name, const std::string & missing, std::string & target)
{
  return Value(name,
               missing,
               [missing, &target](const std::string & value)
               {
                 if (value.empty())
                 {
                   throw Refusal(missing);
                 }
                 target = value;
               });
}

// The range and label are copied into the handler, but `target` is held by reference and must
// outlive Read. A refused value leaves it as it was, so a default set beforehand survives.
OptionReader &
OptionReader::Number(const std::string & name, const std::string & label, const Range & range, double & target)
{
  return Value(name,
               name + " needs a value",
               [label, range, &target](const std::string & value)
               {
                 double number = 0.0;
                 if (!ParseNumber(value, number) || !range.Contains(number))
                 {
                   throw Refusal("invalid " + label + " " + Quoted(value) + " (" + range.words + ")");
                 }
                 target = number;
               });
}

OptionReader &
OptionReader::Integer(const std::string &                name,
                      const std::string &                label,
                      std::uint64_t                      low,
                      std::uint64_t                      high,
                      std::function<void(std::uint64_t)> seen)
{
  return Value(name,
               name + " needs a value",
               [label, low, high, seen](const std::string & value)
               {
                 std::uint64_t number = 0;
                 if (!ParseInteger(value, low, high, number))
                 {
                   throw Refusal("invalid " + label + " " + Quoted(value) + " (an integer from " + std::to_string(low) +
                                 " to " + std::to_string(high) + ")");
                 }
                 seen(number);
               });
}

OptionReader &
OptionReader::Seed(const std::string & name, std::uint32_t & target)
{
  // The upper bound is the largest 32-bit value, so the cast loses nothing.
  return Integer(
    name, "seed", 0, 4294967295u, [&target](std::uint64_t seed) { target = static_cast<std::uint32_t>(seed); });
}

// Only the form of the three numbers is checked here. `seen` runs inside the handler, so it can
// throw a Refusal for a point it does not accept and Read reports it.
OptionReader &
OptionReader::Point(const std::string &                                name,
                    const std::string &                                label,
                    const std::string &                                words,
                    std::function<void(const std::array<double, 3> &)> seen)
{
  return Value(name,
               name + " needs a value",
               [label, words, seen](const std::string & value)
               {
                 std::array<double, 3> point {};
                 if (!ParsePoint(value, point))
                 {
                   throw Refusal("invalid " + label + " " + Quoted(value) + " (" + words + ")");
                 }
                 seen(point);
               });
}

// Handlers run while the line is being read, so the options before a fault have already changed
// their targets when this returns false. The positionals are cleared at each call, the targets are
// not.
bool
OptionReader::Read(int argc, char * argv[])
{
  m_Positionals.clear();
  for (int i = 1; i < argc; ++i)
  {
    const std::string argument = argv[i];
    // Tested only for arguments reached as options: after an option that takes a separate value,
    // "--help" is that value.
    if (argument == "--help" || argument == "-h")
    {
      m_Usage(std::cout);
      m_ExitStatus = 0;
      return false;
    }
    // A lone "-" is a name like any other, not an option.
    if (argument.size() < 2 || argument[0] != '-')
    {
      m_Positionals.push_back(argument);
      continue;
    }
    // The first '=' divides name and value, so "--at=a=b" gives "a=b" to "--at". Without one,
    // `equals` is npos and substr returns the whole argument.
    const auto equals = argument.find('=');
    const auto name = argument.substr(0, equals);
    const auto found = m_Options.find(name);
    if (found == m_Options.end())
    {
      m_ExitStatus = Fail("unknown option " + Shortened(argument) + " (see --help)");
      return false;
    }
    const Option & option = found->second;
    if (!option.takesValue)
    {
      if (equals != std::string::npos)
      {
        m_ExitStatus = Fail(name + " takes no value");
        return false;
      }
      // Runs outside the try below, so whatever this function throws goes on to the caller of
      // Read.
      option.seen();
      continue;
    }
    std::string value;
    if (equals != std::string::npos)
    {
      value = argument.substr(equals + 1);
    }
    else if (i + 1 < argc)
    {
      // Advancing i keeps the value from being read again as an option or a positional.
      value = argv[++i];
    }
    else
    {
      m_ExitStatus = Fail(option.missing);
      return false;
    }
    try
    {
      // The toolkit's exception derives from std::exception, so its catch must come first or its
      // text would never pass through ToolkitErrorMessage.
      option.handler(value);
    }
    catch (const itk::ExceptionObject & e)
    {
      m_ExitStatus = Fail(ToolkitErrorMessage(e));
      return false;
    }
    catch (const std::exception & e)
    {
      m_ExitStatus = Fail(e.what());
      return false;
    }
  }
  m_ExitStatus = 0;
  return true;
}

// Neither ends the program nor stores the status: Read puts the result in m_ExitStatus, other
// callers have to return it themselves.
int
OptionReader::Fail(const std::string & message) const
{
  std::cerr << m_Program << ": " << message << "\n";
  return FailureStatus;
}

bool
OptionReader::ParseNumber(const std::string & text, double & value)
{
  // strtod would skip leading blanks, so they are refused beforehand.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
  {
    return false;
  }
  char * end = nullptr;
  // strtod sets errno on a range error but does not clear it on success; an old value would refuse
  // a good number.
  errno = 0;
  const double parsed = std::strtod(text.c_str(), &end);
  // `end` must reach the end of the text: "12mm" stops at the first 'm' and is refused. "inf" and
  // "nan" do parse, and only the isfinite test turns them away.
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(parsed))
  {
    return false;
  }
  value = parsed;
  return true;
}

bool
OptionReader::ParseInteger(const std::string & text, std::uint64_t low, std::uint64_t high, std::uint64_t & value)
{
  // Digits only: no sign, no blanks, no hexadecimal; 20 digits cover every 64-bit value.
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
  {
    return false;
  }
  errno = 0;
  const unsigned long long parsed = std::strtoull(text.c_str(), nullptr, 10);
  // Twenty digits can still exceed 64 bits: 99999999999999999999 sets errno to ERANGE. Both bounds
  // are accepted values.
  if (errno != 0 || parsed < low || parsed > high)
  {
    return false;
  }
  value = parsed;
  return true;
}

bool
OptionReader::ParsePoint(const std::string & text, std::array<double, 3> & point)
{
  const auto first = text.find(',');
  const auto second = first == std::string::npos ? first : text.find(',', first + 1);
  // Exactly two commas are needed; with one comma `second` is npos, and a third is searched for
  // after it.
  if (second == std::string::npos || text.find(',', second + 1) != std::string::npos)
  {
    return false;
  }
  std::array<double, 3> parsed {};
  // In "-20,10,5" the commas are at 3 and 6, so the pieces are "-20", two characters from 4, and
  // "5". ParseNumber refuses an empty piece or one with a blank before or after the number.
  if (!ParseNumber(text.substr(0, first), parsed[0]) ||
      !ParseNumber(text.substr(first + 1, second - first - 1), parsed[1]) ||
      !ParseNumber(text.substr(second + 1), parsed[2]))
  {
    return false;
  }
  // Assigned only after all three have parsed, so a refused text leaves `point` unchanged.
  point = parsed;
  return true;
}

std::string
OptionReader::Shortened(const std::string & value)
{
  // Control characters would break the one line of a message; they are shown as '?'.
  std::string shown = value.substr(0, ShownCharacters);
  for (char & c : shown)
  {
    // The cast keeps bytes from 0x80 up, as in UTF-8 names, from counting as negative and turning
    // into '?'.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
    {
      c = '?';
    }
  }
  if (value.size() > ShownCharacters)
  {
    shown += "... (" + std::to_string(value.size()) + " characters)";
  }
  return shown;
}

std::string
OptionReader::Quoted(const std::string & value)
{
  if (value.size() <= ShownCharacters)
  {
    return "\"" + Shortened(value) + "\"";
  }
  // Cut before the call, so Shortened sees exactly 120 characters and adds no length note of its
  // own inside the quotes.
  return "\"" + Shortened(value.substr(0, ShownCharacters)) + "...\" (" + std::to_string(value.size()) + " characters)";
}
