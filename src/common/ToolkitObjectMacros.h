#ifndef quellix_common_ToolkitObjectMacros_h
#define quellix_common_ToolkitObjectMacros_h

#include <itkMacro.h>
#include <itkObject.h>
#include <itkOutputWindow.h>

#include <sstream>
#include <string>

/** Raises the toolkit's exception object, with the source location, whose description
 * is "itk::ERROR: ", the class name, the object address in parentheses, ": " and the
 * streamed message: the error form that every object of the toolkit's model in this
 * program uses (the toolkit's own macro writes a different prefix). */
#define zelObjectErrorMacro(x)                                                                                         \
  do                                                                                                                   \
  {                                                                                                                    \
    std::ostringstream zelErrorMessage_;                                                                               \
    zelErrorMessage_ << "itk::ERROR: " << this->GetNameOfClass() << "(" << this << "): " x;                            \
    throw ::itk::ExceptionObject(                                                                                      \
      std::string { __FILE__ }, __LINE__, zelErrorMessage_.str(), std::string { ITK_LOCATION });                       \
  } while (0)

/** The toolkit's debug trace, in the toolkit's own form ("Debug: In FILE, line N",
 * then the class name, the object address and the text), written to the toolkit's
 * output window when the object's debug flag and the global warning display are
 * both on. Unlike the toolkit's debug macro it is kept in optimised builds, so a
 * user can switch the trace of our filters on in the program that is shipped. */
#define zelDebugMacro(x)                                                                                               \
  do                                                                                                                   \
  {                                                                                                                    \
    if (this->GetDebug() && ::itk::Object::GetGlobalWarningDisplay())                                                  \
    {                                                                                                                  \
      std::ostringstream zelDebugMessage_;                                                                             \
      zelDebugMessage_ << "Debug: In " __FILE__ ", line " << __LINE__ << "\n"                                          \
                       << this->GetNameOfClass() << " (" << this << "): " x << "\n\n";                                 \
      ::itk::OutputWindowDisplayDebugText(zelDebugMessage_.str().c_str());                                             \
    }                                                                                                                  \
  } while (0)

/** Setter of a plain member m_<name>: traces "setting <name> to <value>" and marks
 * the object modified only when the value changes. */
#define zelSetMacro(name, type)                                                                                        \
  virtual void Set##name(const type _arg)                                                                              \
  {                                                                                                                    \
    zelDebugMacro("setting " #name " to " << _arg);                                                                    \
    if (this->m_##name != _arg)                                                                                        \
    {                                                                                                                  \
      this->m_##name = _arg;                                                                                           \
      this->Modified();                                                                                                \
    }                                                                                                                  \
  }                                                                                                                    \
  ITK_MACROEND_NOOP_STATEMENT

/** Getter of a plain member m_<name>: traces "returning <name> of <value>". */
#define zelGetConstMacro(name, type)                                                                                   \
  virtual type Get##name() const                                                                                       \
  {                                                                                                                    \
    zelDebugMacro("returning " #name " of " << this->m_##name);                                                        \
    return this->m_##name;                                                                                             \
  }                                                                                                                    \
  ITK_MACROEND_NOOP_STATEMENT

#endif
