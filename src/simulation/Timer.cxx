/*
 * Turns the time since a stored start into hours, minutes and seconds at the first stop, which
 * freezes the split: every getter stops the timer first, and later stops change nothing.
 */
#include "simulation/Timer.h"

#include <cmath>

Timer::Timer()
  : m_StartTime(static_cast<int64_t>(std::time(nullptr)))
{}

Timer::Timer(std::time_t startTime)
  : m_StartTime(static_cast<int64_t>(startTime))
{}

void
Timer::Stop()
{
  StopAt(std::time(nullptr));
}

void
Timer::StopAt(std::time_t stopTime)
{
  if (!m_Running)
  {
    return;
  }
  // For example, 3725 s gives 1 hour, remaining 125, then 2 minutes and 5 seconds.
  const double elapsed = static_cast<double>(static_cast<int64_t>(stopTime) - m_StartTime);
  m_Hours = static_cast<int>(std::floor(elapsed / 3600.0));
  const double remaining = elapsed - m_Hours * 3600.0;
  m_Minutes = static_cast<int>(std::floor(remaining / 60.0));
  m_Seconds = static_cast<int>(remaining - m_Minutes * 60.0);
  m_Running = false;
}

int
Timer::GetHours()
{
  Stop();
  return m_Hours;
}

int
Timer::GetMinutes()
{
  Stop();
  return m_Minutes;
}

int
Timer::GetSeconds()
{
  Stop();
  return m_Seconds;
}
