// The one reader of command lines that every command of the system uses: its flags,
// options with a value, numbers with their ranges, points, --help and the refusals.
#ifndef quellix_common_OptionReader_h
#define quellix_common_OptionReader_h

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

/** \class OptionReader
 * \brief Reads a command line against the options a command declares.
 *
 * An option is written "--name value" or "--name=value". A separate value is taken as
 * it comes, even when it starts with a minus sign, so that "--at -20,10,5" needs no
 * quoting. "--help" or "-h" prints the command's usage on standard output and ends the
 * command with status 0. An undeclared option, a missing value or a value that is
 * refused ends it with one line "<program>: <message>" on standard error and status
 * 255, the status of every failure of the commands. The other arguments are kept, in
 * order, as the positional arguments for the command to check.
 *
 * Options are read from left to right and a later one replaces an earlier one, so the
 * first fault of the line is the one reported.
 */
class OptionReader
{
public:
  /** The exit status of every refused command line. */
  static constexpr int FailureStatus = 255;

  /** What a value handler throws to refuse a value; its text is the message. */
  class Refusal : public std::runtime_error
  {
  public:
    using std::runtime_error::runtime_error;
  };

  /** The numbers an option accepts: from `low` to `high`, each end included or not,
   * and the words that describe them to a user ("a positive number of millimetres"). */
  struct Range
  {
    double      low;
    double      high;
    bool        lowIncluded;
    bool        highIncluded;
    std::string words;

    bool Contains(double value) const;
  };

  using Usage = std::function<void(std::ostream &)>;
  using Handler = std::function<void(const std::string &)>;

  OptionReader(std::string program, Usage usage);

  /** An option without a value. */
  OptionReader & Flag(const std::string & name, std::function<void()> seen);
  /** An option with a value, given to `handler`, which may throw (a Refusal, any
   * standard or toolkit exception) to refuse it; `missing` is the message when the
   * option ends the line without a value. */
  OptionReader & Value(const std::string & name, const std::string & missing, Handler handler);
  /** A non-empty text; an empty one counts as missing. */
  OptionReader & Text(const std::string & name, const std::string & missing, std::string & target);
  /** A finite number in `range`; refused as "invalid <label> "<value>" (<words>)". */
  OptionReader & Number(const std::string & name, const std::string & label, const Range & range, double & target);
  /** A whole number from `low` to `high`, digits only; refused as
   * "invalid <label> "<value>" (an integer from <low> to <high>)". */
  OptionReader & Integer(const std::string &                name,
                         const std::string &                label,
                         std::uint64_t                      low,
                         std::uint64_t                      high,
                         std::function<void(std::uint64_t)> seen);
  /** A seed of the random sources, 0 to 4294967295, under the label "seed". */
  OptionReader & Seed(const std::string & name, std::uint32_t & target);
  /** Three finite numbers "X,Y,Z"; refused as "invalid <label> "<value>" (<words>)". */
  OptionReader & Point(const std::string &                                name,
                       const std::string &                                label,
                       const std::string &                                words,
                       std::function<void(const std::array<double, 3> &)> seen);

  /** Reads the line; true when the command goes on, false when it ends with
   * GetExitStatus() (after --help, or after reporting a fault). */
  bool                             Read(int argc, char * argv[]);
  int                              GetExitStatus() const { return m_ExitStatus; }
  const std::vector<std::string> & GetPositionals() const { return m_Positionals; }

  /** Reports a fault of the command line found by the command itself (a missing or
   * surplus argument, options that exclude each other) and returns the status. */
  int Fail(const std::string & message) const;

  /** The whole text as a finite decimal number, nothing before or after it. */
  static bool ParseNumber(const std::string & text, double & value);
  /** The whole text as decimal digits of a number from `low` to `high`. */
  static bool ParseInteger(const std::string & text, std::uint64_t low, std::uint64_t high, std::uint64_t & value);
  /** Three finite numbers separated by commas. */
  static bool ParsePoint(const std::string & text, std::array<double, 3> & point);
  /** A value in double quotes for a message; a long value (a path, or a flood of
   * bytes from a script gone wrong) is cut, with its length, so a message stays one
   * readable line. */
  static std::string Quoted(const std::string & value);
  /** The same without the quotes. */
  static std::string Shortened(const std::string & value);

private:
  struct Option
  {
    bool                  takesValue;
    std::string           missing;
    Handler               handler;
    std::function<void()> seen;
  };

  OptionReader & Declare(const std::string & name, Option option);

  std::string                   m_Program;
  Usage                         m_Usage;
  std::map<std::string, Option> m_Options;
  std::vector<std::string>      m_Positionals;
  int                           m_ExitStatus { 0 };
};

#endif
