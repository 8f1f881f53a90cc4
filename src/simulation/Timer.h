#ifndef quellix_simulation_Timer_h
#define quellix_simulation_Timer_h

#include <cstdint>
#include <ctime>

/** \class Timer
 * \brief Wall-clock run timer in whole seconds, split into hours, minutes and
 * seconds when it is stopped (the first query stops it).
 */
class Timer
{
public:
  Timer();
  /** A timer that started at the given calendar time. */
  explicit Timer(std::time_t startTime);

  void Stop();
  /** Stops the timer at the given calendar time (no effect once stopped). */
  void StopAt(std::time_t stopTime);

  int GetHours();
  int GetMinutes();
  int GetSeconds();

private:
  int64_t m_StartTime;
  int     m_Hours{ 0 };
  int     m_Minutes{ 0 };
  int     m_Seconds{ 0 };
  bool    m_Running{ true };
};

#endif
