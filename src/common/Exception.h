#ifndef quellix_common_Exception_h
#define quellix_common_Exception_h

#include <exception>
#include <string>

namespace zel
{

/** \class Exception
 * \brief The in-house exception: a message that starts with the source
 * location where it was raised.
 *
 * Raised through zelExceptionMacro, which also writes the message to standard
 * error and the location line to the log before throwing.
 */
class Exception : public std::exception
{
public:
  Exception() = default;
  explicit Exception(const char * message);
  Exception(const Exception & other) = default;
  Exception & operator=(const Exception & other) = default;
  ~Exception() noexcept override;

  const char * what() const noexcept override;

private:
  std::string m_Message;
};

/** Builds the location line, reports it and throws; the body of zelExceptionMacro. */
[[noreturn]] void ThrowException(const char * file, int line, const std::string & message);

} // namespace zel

/** Raises a zel::Exception whose text is "zel::Exception, in FILE line LINE",
 * a line break and the streamed message. */
#define zelExceptionMacro(x)                                                                       \
  do                                                                                               \
  {                                                                                                \
    std::ostringstream zelExceptionMessage_;                                                       \
    zelExceptionMessage_ << "" x;                                                                  \
    ::zel::ThrowException(__FILE__, __LINE__, zelExceptionMessage_.str());                         \
  } while (0)

#include <sstream>

#endif
