#ifndef quellix_common_ToolkitErrorMessage_h
#define quellix_common_ToolkitErrorMessage_h

#include <itkMacro.h>

#include <string>

/** The description of a toolkit exception without its "itk::ERROR: Class(0x...): "
 * or "ITK ERROR: " prefix, which tells a user of a command nothing. */
std::string ToolkitErrorMessage(const itk::ExceptionObject & error);

#endif
