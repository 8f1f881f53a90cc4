#include "dataset/CommandFailure.h"

#include "common/ToolkitErrorMessage.h"

#include <algorithm>
#include <csignal>
#include <iostream>
#include <mutex>
#include <new>
#include <streambuf>

namespace
{
// Collects what the libraries print on standard error while the work runs (the
// image library reports a failed write there, before the exception that says the
// same): a failure then ends with the command's one line, a success passes the
// text on. Writers run on several threads, hence the lock.
class CollectedErrors : public std::streambuf
{
public:
  std::string Take()
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return std::move(m_Text);
  }

protected:
  int_type overflow(int_type c) override
  {
    if (c != traits_type::eof())
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_Text.push_back(static_cast<char>(c));
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char * text, std::streamsize count) override
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Text.append(text, static_cast<std::size_t>(count));
    return count;
  }

private:
  std::mutex  m_Mutex;
  std::string m_Text;
};
} // namespace

int
CommandFailure::Run(const char * program, const std::function<void()> & work)
{
  // Beyond a file-size limit the system stops a process with SIGXFSZ by default;
  // ignored, the write fails with EFBIG, which the checked writes report.
  std::signal(SIGXFSZ, SIG_IGN);
  CollectedErrors  collected;
  std::streambuf * standardError = std::cerr.rdbuf(&collected);
  std::string      failure;
  try
  {
    work();
  }
  catch (const itk::ExceptionObject & e)
  {
    failure = ToolkitErrorMessage(e);
  }
  catch (const std::bad_alloc &)
  {
    failure = "not enough memory for this input";
  }
  catch (const std::exception & e)
  {
    failure = e.what();
  }
  std::cerr.rdbuf(standardError);
  if (failure.empty())
  {
    std::cerr << collected.Take();
    return 0;
  }
  std::replace(failure.begin(), failure.end(), '\n', ' ');
  std::cerr << program << ": " << failure << "\n";
  return Status;
}
