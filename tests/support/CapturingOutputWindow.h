#ifndef quellix_tests_support_CapturingOutputWindow_h
#define quellix_tests_support_CapturingOutputWindow_h

#include <itkOutputWindow.h>

#include <string>

namespace quellix_test
{

/** Collects everything the toolkit writes to its output window (debug traces, warnings). */
class CapturingWindow : public itk::OutputWindow
{
public:
  using Pointer = itk::SmartPointer<CapturingWindow>;
  static Pointer New()
  {
    Pointer window = new CapturingWindow;
    window->UnRegister();
    return window;
  }
  void        DisplayText(const char * text) override { m_Text += text; }
  std::string m_Text;
};

} // namespace quellix_test

#endif
