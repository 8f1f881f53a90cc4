#ifndef quellix_common_FileWriteQueue_h
#define quellix_common_FileWriteQueue_h

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

/** \class FileWriteQueue
 * \brief Writes output files on one background thread, in the order they were
 * queued, while the caller computes on.
 *
 * Compressing and storing an image takes a large share of a run; here it
 * overlaps the next computation. One thread keeps the order in which files
 * appear on disk the order of the calls. A job owns everything it writes
 * (smart pointers to images that nobody changes any more) and reports a
 * failure by throwing. After the first failure the queue writes nothing more
 * and every later Enqueue, ThrowIfFailed or Wait raises that failure on the
 * caller's thread, so a failed write always ends the run as a failure.
 *
 * The destructor finishes the jobs already queued (the outputs of finished
 * stages stay complete when the run stops for another reason) and raises
 * nothing.
 */
class FileWriteQueue
{
public:
  using Job = std::function<void()>;

  FileWriteQueue();
  ~FileWriteQueue();

  FileWriteQueue(const FileWriteQueue &) = delete;
  FileWriteQueue & operator=(const FileWriteQueue &) = delete;

  /** Raises an earlier failure, otherwise queues the job. */
  void Enqueue(Job job);

  /** Raises the first failure, if a job has failed so far. */
  void ThrowIfFailed();

  /** Blocks until every queued job has run; raises the first failure. */
  void Wait();

private:
  void Run();

  std::mutex              m_Mutex;
  std::condition_variable m_Changed;
  std::deque<Job>         m_Jobs;
  bool                    m_Busy { false };
  bool                    m_Stopping { false };
  std::exception_ptr      m_Failure;
  std::thread             m_Thread;
};

#endif
