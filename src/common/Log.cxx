/*
 * Sends each text to the open log file and, if echoing, to standard output, through a single
 * instance created on first use.
 */
#include "common/Log.h"

#include "common/Exception.h"

#include <iostream>

Log *
Log::GetInstance()
{
  static Log instance;
  return &instance;
}

Log::~Log()
{
  if (m_FileStream.is_open())
  {
    m_FileStream.close();
  }
}

void
Log::SetOutputFileName(const char * fileName)
{
  if (m_FileStream.is_open())
  {
    m_FileStream.close();
  }
  m_FileStream.clear();
  m_FileStream.open(fileName ? fileName : "", std::ios::out | std::ios::trunc);
  if (m_FileStream.fail() || m_FileStream.bad())
  {
    // Raising this writes to the log again; with no file open, the location line can reach only
    // the console.
    zelExceptionMacro(<< "[Log::SetOutputFileName] Failed to open " << (fileName ? fileName : ""));
  }
}

void
Log::WriteString(const char * text)
{
  if (text == nullptr)
  {
    std::cout << "[Log::WriteString] NULL argument" << std::endl;
    return;
  }
  if (m_FileStream.is_open() && m_FileStream.good())
  {
    m_FileStream << text;
    m_FileStream.flush();
  }
  if (m_EchoFlag)
  {
    std::cout << text;
    std::cout.flush();
  }
}
