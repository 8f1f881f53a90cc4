#ifndef quellix_dataset_CommandFailure_h
#define quellix_dataset_CommandFailure_h

#include <functional>
#include <string>

/** \class CommandFailure
 * \brief How the data-set commands end on bad input: one line naming the fault on
 * standard error and exit status 255.
 */
class CommandFailure
{
public:
  static constexpr int Status = 255;

  /** Runs the work; reports an exception as one line and returns the status, or
   * returns 0 on success. A file-size limit makes writes fail (reported by the
   * checked writers) instead of ending the process. */
  static int Run(const char * program, const std::function<void()> & work);
};

#endif
