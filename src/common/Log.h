#ifndef quellix_common_Log_h
#define quellix_common_Log_h

#include <fstream>
#include <sstream>

/** \class Log
 * \brief The process-wide log: every progress message goes to the log file and,
 * with the echo flag on, to standard output. Both are flushed after each write.
 *
 * Texts are written exactly as given: callers end their lines themselves.
 * Used from the main thread only.
 */
class Log
{
public:
  static Log * GetInstance();

  void SetEchoFlag(bool echo) { m_EchoFlag = echo; }
  bool GetEchoFlag() const { return m_EchoFlag; }

  /** Opens (truncating) the log file; raises zel::Exception when it cannot. */
  void SetOutputFileName(const char * fileName);

  void WriteString(const char * text);

  /** The file stream itself, for listings that go to the file but not to the console. */
  std::ofstream & GetFileStream() { return m_FileStream; }

  Log(const Log &) = delete;
  Log & operator=(const Log &) = delete;

private:
  Log() = default;
  ~Log();

  bool          m_EchoFlag{ true };
  std::ofstream m_FileStream;
};

/** Formats a chain of stream insertions and hands it to the log. */
#define zelLogMacro(x)                                                                             \
  do                                                                                               \
  {                                                                                                \
    std::ostringstream zelLogMessage_;                                                             \
    zelLogMessage_ << "" x << std::ends;                                                           \
    Log::GetInstance()->WriteString(zelLogMessage_.str().c_str());                                 \
  } while (0)

#endif
