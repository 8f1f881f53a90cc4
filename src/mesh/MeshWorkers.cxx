// The mesh loops' worker partition, run on a pool of persistent helper threads (the toolkit's
// multi-threader when the pool is taken).

#include "mesh/MeshWorkers.h"

#include <itkMultiThreaderBase.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

using Work = std::function<void(std::size_t, std::size_t)>;

/** Runs share `worker` of `workers`: [worker * floor(c / T), ...), the last one the rest. */
void
RunShare(std::size_t numberOfItems, std::size_t workers, std::size_t worker, const Work & work)
{
  const std::size_t step = numberOfItems / workers;
  const std::size_t begin = worker * step;
  const std::size_t end = (worker + 1 == workers) ? numberOfItems : begin + step;
  if (begin < end)
  {
    work(begin, end);
  }
}

/** Tells the processor that this thread is waiting in a loop. */
inline void
Pause()
{
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

struct WorkShare
{
  std::size_t  NumberOfItems;
  const Work * Function;
};

ITK_THREAD_RETURN_FUNCTION_CALL_CONVENTION
RunWorkShare(void * arg)
{
  auto *       info = static_cast<itk::MultiThreaderBase::WorkUnitInfo *>(arg);
  const auto * share = static_cast<const WorkShare *>(info->UserData);
  RunShare(share->NumberOfItems, info->NumberOfWorkUnits, info->WorkUnitID, *share->Function);
  return ITK_THREAD_RETURN_DEFAULT_VALUE;
}

/** T - 1 helper threads that stay alive between the loops: the caller runs
 * share 0 and helper i share i. A solver calls the loops hundreds of times in
 * a row with a little serial work between them, and waking the toolkit's
 * threads anew each time costs about a tenth of a millisecond; the helpers
 * here watch for the next loop for a short while before they go to sleep.
 *
 * One loop at a time: a caller that finds the pool taken (a loop started
 * from another thread, or from inside a loop) runs on the toolkit's
 * threader instead. */
class MeshWorkerPool
{
public:
  /** The one pool; never destroyed, so that loops started while the program
   * ends find it still there (its threads sleep until the process exits). */
  static MeshWorkerPool & Instance()
  {
    static MeshWorkerPool * pool = new MeshWorkerPool;
    return *pool;
  }

  /** Runs the loop on the pool and returns true, or returns false at once
   * when the pool is taken. */
  bool TryRun(std::size_t numberOfItems, unsigned workers, const Work & work)
  {
    bool expected = false;
    if (!m_Taken.compare_exchange_strong(expected, true, std::memory_order_acquire))
    {
      return false;
    }
    if (m_Threads.size() + 1 != workers)
    {
      try
      {
        this->Resize(workers - 1);
      }
      catch (...)
      {
        // No threads to be had: the toolkit's threader runs this loop.
        m_Taken.store(false, std::memory_order_release);
        return false;
      }
    }
    m_NumberOfItems = numberOfItems;
    m_Workers = workers;
    m_Work = &work;
    m_Failures.assign(workers, nullptr);
    m_Pending.store(workers - 1, std::memory_order_relaxed);
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_Generation.fetch_add(1, std::memory_order_release);
      wake = m_Sleepers > 0;
    }
    if (wake)
    {
      m_Wake.notify_all();
    }
    try
    {
      RunShare(numberOfItems, workers, 0, work);
    }
    catch (...)
    {
      m_Failures[0] = std::current_exception();
    }
    // The helpers' shares end at about the same time as this one: a short
    // watch, then sleep until the last helper reports.
    const auto start = std::chrono::steady_clock::now();
    for (unsigned spin = 0; m_Pending.load(std::memory_order_acquire) != 0; ++spin)
    {
      if (spin % 64 == 63 && std::chrono::steady_clock::now() - start > WatchTime)
      {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_CallerWaits = true;
        m_Done.wait(lock, [this]() { return m_Pending.load(std::memory_order_acquire) == 0; });
        m_CallerWaits = false;
        break;
      }
      Pause();
    }
    m_Work = nullptr;
    // Every share has ended, so the work's captures may go; the failure of the
    // first share that failed is the caller's, as on the toolkit's threader.
    std::exception_ptr failure;
    for (const std::exception_ptr & f : m_Failures)
    {
      if (f && !failure)
      {
        failure = f;
      }
    }
    m_Failures.clear();
    m_Taken.store(false, std::memory_order_release);
    if (failure)
    {
      std::rethrow_exception(failure);
    }
    return true;
  }

private:
  MeshWorkerPool() = default;

  /** How long a helper watches for the next loop before it sleeps. */
  static constexpr std::chrono::microseconds WatchTime{ 50 };

  void Resize(std::size_t helpers)
  {
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_Stop.store(true, std::memory_order_relaxed);
      m_Generation.fetch_add(1, std::memory_order_release);
    }
    m_Wake.notify_all();
    for (std::thread & thread : m_Threads)
    {
      thread.join();
    }
    m_Threads.clear();
    m_Stop.store(false, std::memory_order_relaxed);
    const uint64_t generation = m_Generation.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < helpers; ++i)
    {
      m_Threads.emplace_back([this, i, generation]() { this->Serve(i + 1, generation); });
    }
  }

  void Serve(std::size_t worker, uint64_t seen)
  {
    for (;;)
    {
      uint64_t   generation = m_Generation.load(std::memory_order_acquire);
      const auto start = std::chrono::steady_clock::now();
      for (unsigned spin = 0; generation == seen; ++spin)
      {
        if (spin % 64 == 63 && std::chrono::steady_clock::now() - start > WatchTime)
        {
          std::unique_lock<std::mutex> lock(m_Mutex);
          ++m_Sleepers;
          m_Wake.wait(lock, [&]() { return m_Generation.load(std::memory_order_acquire) != seen; });
          --m_Sleepers;
        }
        Pause();
        generation = m_Generation.load(std::memory_order_acquire);
      }
      seen = generation;
      if (m_Stop.load(std::memory_order_acquire))
      {
        return;
      }
      try
      {
        RunShare(m_NumberOfItems, m_Workers, worker, *m_Work);
      }
      catch (...)
      {
        m_Failures[worker] = std::current_exception();
      }
      if (m_Pending.fetch_sub(1, std::memory_order_acq_rel) == 1)
      {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_CallerWaits)
        {
          m_Done.notify_one();
        }
      }
    }
  }

  std::atomic<bool>        m_Taken{ false };
  std::atomic<uint64_t>    m_Generation{ 0 };
  std::atomic<unsigned>    m_Pending{ 0 };
  std::mutex               m_Mutex;
  std::condition_variable  m_Wake;
  std::condition_variable  m_Done;
  bool                     m_CallerWaits{ false };
  unsigned                 m_Sleepers{ 0 };
  std::atomic<bool>        m_Stop{ false };
  std::size_t              m_NumberOfItems{ 0 };
  std::size_t              m_Workers{ 0 };
  const Work *             m_Work{ nullptr };
  /** One slot per share, each written only by the thread that runs it. */
  std::vector<std::exception_ptr> m_Failures;
  std::vector<std::thread> m_Threads;
};

} // namespace

unsigned
GetNumberOfMeshWorkers()
{
  const unsigned n = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  return std::max(2U, 3U * (n / 4U));
}

void
ExecuteOnMeshWorkers(std::size_t numberOfItems, const Work & work)
{
  const unsigned workers = GetNumberOfMeshWorkers();
  if (MeshWorkerPool::Instance().TryRun(numberOfItems, workers, work))
  {
    return;
  }
  WorkShare share{ numberOfItems, &work };
  auto      threader = itk::MultiThreaderBase::New();
  threader->SetMaximumNumberOfThreads(workers);
  // The threader may cap the count; the share sizes follow the count it runs.
  threader->SetNumberOfWorkUnits(workers);
  threader->SetSingleMethod(RunWorkShare, &share);
  threader->SingleMethodExecute();
}
