/*
 * Strips a known prefix from an exception's description, along with a class name and address that
 * follow it, leaving the bare reason.
 */
#include "common/ToolkitErrorMessage.h"

#include <cctype>

std::string
ToolkitErrorMessage(const itk::ExceptionObject & error)
{
  const std::string text = error.GetDescription();
  for (const char * prefix : { "itk::ERROR: ", "ITK ERROR: " })
  {
    const std::string start(prefix);
    if (text.rfind(start, 0) != 0)
    {
      continue;
    }
    // A class name and an address in parentheses may follow.
    std::size_t name = start.size();
    while (name < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[name])) || text[name] == '_' || text[name] == ':'))
    {
      ++name;
    }
    // "itk::ERROR: Foo(0x1f): bad size" yields "bad size"; with no name directly before a "(", as
    // in "itk::ERROR: bad size", only the prefix goes.
    const std::size_t cut = text.find("): ", name);
    if (name > start.size() && name < text.size() && text[name] == '(' && cut != std::string::npos)
    {
      return text.substr(cut + 3);
    }
    return text.substr(start.size());
  }
  return text;
}
