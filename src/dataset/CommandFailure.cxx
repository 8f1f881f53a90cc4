#include "dataset/CommandFailure.h"

#include "common/ToolkitErrorMessage.h"

#include <iostream>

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
