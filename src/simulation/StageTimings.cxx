/*
 * Measures stages as differences between successive readings of a steady clock and of the
 * process's resource usage. EndStage stores a row and moves the stage marks forward, while the
 * start marks stay fixed for the total that Table works out when called.
 */
#include "simulation/StageTimings.h"

#include <cstdio>
#include <sys/resource.h>

namespace
{
double
Seconds(const struct timeval & t)
{
  return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
}

std::string
FormatRow(const StageTimings::Row & row)
{
  char line[256];
  std::snprintf(line,
                sizeof(line),
                "%s\t%.3f\t%.3f\t%.1f\n",
                row.Stage.c_str(),
                row.WallSeconds,
                row.CPUSeconds,
                row.PeakResidentMB);
  return line;
}
} // namespace

double
StageTimings::ProcessCPUSeconds()
{
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

double
StageTimings::PeakResidentMB()
{
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  // A high-water mark of the whole process: it never falls, so a row shows the peak up to that
  // stage's end.
  return static_cast<double>(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
}

// The stage marks copy the start marks, which relies on the members' declaration order.
StageTimings::StageTimings()
  : m_Start(Clock::now())
  , m_StageStart(m_Start)
  , m_StartCPU(ProcessCPUSeconds())
  , m_StageStartCPU(m_StartCPU)
{
}

void
StageTimings::EndStage(const std::string & stage)
{
  const Clock::time_point now = Clock::now();
  const double            cpu = ProcessCPUSeconds();
  m_Rows.push_back(
    { stage, std::chrono::duration<double>(now - m_StageStart).count(), cpu - m_StageStartCPU, PeakResidentMB() });
  // Reusing the readings taken above leaves no gap between one stage and the next.
  m_StageStart = now;
  m_StageStartCPU = cpu;
}

std::string
StageTimings::Table() const
{
  std::string text = "stage\twall_seconds\tcpu_seconds\tpeak_rss_mb\n";
  for (const Row & row : m_Rows)
  {
    text += FormatRow(row);
  }
  const Row total { "total",
                    std::chrono::duration<double>(Clock::now() - m_Start).count(),
                    ProcessCPUSeconds() - m_StartCPU,
                    PeakResidentMB() };
  return text + FormatRow(total);
}
