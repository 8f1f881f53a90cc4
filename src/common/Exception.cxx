/*
 * Holds the exception's text and the one path that raises it: the message goes to standard error,
 * the location line to the log, and both are joined in the thrown exception.
 */
#include "common/Exception.h"

#include "common/Log.h"

#include <iostream>
#include <sstream>

namespace zel
{

// Null becomes an empty text, since std::string must not be built from null.
Exception::Exception(const char * message)
  : m_Message(message ? message : "")
{}

Exception::~Exception() noexcept = default;

const char *
Exception::what() const noexcept
{
  return m_Message.c_str();
}

void
ThrowException(const char * file, int line, const std::string & message)
{
  std::ostringstream location;
  location << "zel::Exception, in " << file << " line " << line;

  std::cerr << std::endl << message << std::endl;
  Log::GetInstance()->WriteString(location.str().c_str());

  const std::string text = location.str() + "\n" + message;
  throw Exception(text.c_str());
}

} // namespace zel
