#include "dataset/CommandFailure.h"

#include "common/ToolkitErrorMessage.h"

#include <iostream>

int
CommandFailure::Usage(const char * program, const std::string & message)
{
  std::cerr << program << ": " << message << "\n"
            << "Try '" << program << " --help'.\n";
  return Status;
}

int
CommandFailure::Run(const char * program, const std::function<void()> & work)
{
  try
  {
    work();
  }
  catch (const itk::ExceptionObject & e)
  {
    std::cerr << program << ": " << ToolkitErrorMessage(e) << "\n";
    return Status;
  }
  catch (const std::exception & e)
  {
    std::cerr << program << ": " << e.what() << "\n";
    return Status;
  }
  return 0;
}
