#ifndef quellix_common_FileWriteQueue_h
#define quellix_common_FileWriteQueue_h

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

/** \class FileWriteQueue
 * \brief Writes output files on background threads while the caller computes
 * on; the files are committed in the order they were queued.
 *
 * Compressing and storing an image takes a large share of a run; here it
 * overlaps the next computation. A job is either one piece, run alone in the
 * order of the calls, or two: a preparation (compressing and writing a partial
 * file) that may run on any of the queue's threads beside the preparations of
 * the entries around it, and a commit (renaming the file into place) that
 * runs once every earlier entry is committed, so the order in which files
 * appear on disk is the order of the calls for any number of threads. A job
 * owns everything it writes (smart pointers to images that nobody changes any
 * more) and reports a failure by throwing. The first failure in the order of
 * the calls ends the writing: the entries before it are committed, the
 * prepared ones after it discarded, nothing more is written, and every later
 * Enqueue, ThrowIfFailed or Wait raises that failure on the caller's thread,
 * so a failed write always ends the run as a failure.
 *
 * A two-part entry may ask for an early preparation: its job holds the only
 * reference to a large image (an output nothing else reads, a converted copy),
 * whose memory the preparation frees. Such preparations run before those of
 * the entries queued in order; their commits still wait for every earlier
 * entry, and a prepared entry keeps nothing but its partial file.
 *
 * The destructor finishes the jobs already queued (the outputs of finished
 * stages stay complete when the run stops for another reason) and raises
 * nothing.
 */
class FileWriteQueue
{
public:
  using Job = std::function<void()>;

  /** A queue with `threads` writing threads (at least one). With one, each
   * entry is prepared and committed before the next one starts. */
  explicit FileWriteQueue(unsigned threads = 1);
  ~FileWriteQueue();

  FileWriteQueue(const FileWriteQueue &) = delete;
  FileWriteQueue & operator=(const FileWriteQueue &) = delete;

  /** Raises an earlier failure, otherwise queues the job. */
  void Enqueue(Job job);

  /** When a two-part entry is prepared. */
  enum class Preparation
  {
    /** In the order of the calls, at most one entry per thread ahead of the commits. */
    InOrder,
    /** Before the entries prepared in order (see the class comment). */
    Early
  };

  /** Raises an earlier failure, otherwise queues a job in two parts: `prepare`
   * runs beside other preparations, `commit` in the order of the calls;
   * `discard` undoes a finished preparation that an earlier failure keeps
   * from being committed (it must not throw). */
  void Enqueue(Job prepare, Job commit, Job discard, Preparation preparation = Preparation::InOrder);

  /** Raises the first failure, if a job has failed so far. */
  void ThrowIfFailed();

  /** Blocks until every queued job has run; raises the first failure. */
  void Wait();

private:
  struct Entry
  {
    enum class State
    {
      Queued,
      Preparing,
      Prepared
    };
    Job                Prepare;
    Job                Commit;
    Job                Discard;
    State              Status { State::Queued };
    bool               Early { false };
    std::exception_ptr Failure;
  };

  void Run();
  void Add(std::shared_ptr<Entry> entry);

  std::mutex              m_Mutex;
  std::condition_variable m_Changed;
  /** The entries not yet committed or dropped, in the order of the calls. */
  std::deque<std::shared_ptr<Entry>> m_Entries;
  unsigned                           m_Window;
  unsigned                           m_Active { 0 };
  bool                               m_Committing { false };
  bool                               m_Stopping { false };
  std::exception_ptr                 m_Failure;
  std::vector<std::thread>           m_Threads;
};

#endif
