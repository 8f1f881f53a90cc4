#ifndef quellix_simulation_StageTimings_h
#define quellix_simulation_StageTimings_h

#include <chrono>
#include <string>
#include <vector>

/** \class StageTimings
 * \brief Wall time, processor time and peak resident memory of the stages of
 * one run, for the run's timings table.
 *
 * The clock starts at construction; each EndStage closes the stage that ran
 * since the previous one. Processor time counts every thread of the process
 * (workers and the writer included), so it may exceed the wall time.
 */
class StageTimings
{
public:
  struct Row
  {
    std::string Stage;
    double      WallSeconds;
    double      CPUSeconds;
    double      PeakResidentMB;
  };

  StageTimings();

  /** Closes the stage that ran since the last call (or since construction). */
  void EndStage(const std::string & stage);

  const std::vector<Row> & GetRows() const { return m_Rows; }

  /** The stage rows and a "total" row from construction until now, as
   * tab-separated text: "stage	wall_seconds	cpu_seconds	peak_rss_mb", seconds
   * with 3 decimals, megabytes with 1. */
  std::string Table() const;

  /** Processor seconds of the process so far, and its peak resident memory in MB. */
  static double ProcessCPUSeconds();
  static double PeakResidentMB();

private:
  using Clock = std::chrono::steady_clock;

  Clock::time_point m_Start;
  Clock::time_point m_StageStart;
  double            m_StartCPU;
  double            m_StageStartCPU;
  std::vector<Row>  m_Rows;
};

#endif
