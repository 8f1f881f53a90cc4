#ifndef quellix_dataset_StepTimer_h
#define quellix_dataset_StepTimer_h

#include <chrono>
#include <iomanip>
#include <sstream>
#include <string>

/** \class StepTimer
 * \brief Wall time of the steps of a long job, for its progress lines.
 */
class StepTimer
{
public:
  /** Seconds since construction or the previous lap. */
  double Lap()
  {
    const auto   now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - m_Last).count();
    m_Last = now;
    return seconds;
  }

  /** The seconds since the previous lap as "1.2 s". */
  std::string LapText()
  {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << Lap() << " s";
    return text.str();
  }

private:
  std::chrono::steady_clock::time_point m_Last { std::chrono::steady_clock::now() };
};

#endif
