#include "common/FileWriteQueue.h"

#include "common/ToolkitGlobals.h"

#include <utility>

FileWriteQueue::FileWriteQueue()
{
  // The writer thread makes toolkit writers while the caller runs filters: the
  // toolkit's globals must exist before the thread starts.
  InitializeToolkitGlobals();
  m_Thread = std::thread(&FileWriteQueue::Run, this);
}

FileWriteQueue::~FileWriteQueue()
{
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Stopping = true;
  }
  m_Changed.notify_all();
  m_Thread.join();
}

void
FileWriteQueue::Enqueue(Job job)
{
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Failure)
    {
      std::rethrow_exception(m_Failure);
    }
    m_Jobs.push_back(std::move(job));
  }
  m_Changed.notify_all();
}

void
FileWriteQueue::ThrowIfFailed()
{
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (m_Failure)
  {
    std::rethrow_exception(m_Failure);
  }
}

void
FileWriteQueue::Wait()
{
  std::unique_lock<std::mutex> lock(m_Mutex);
  m_Changed.wait(lock, [this] { return (m_Jobs.empty() && !m_Busy) || m_Failure; });
  if (m_Failure)
  {
    std::rethrow_exception(m_Failure);
  }
}

void
FileWriteQueue::Run()
{
  std::unique_lock<std::mutex> lock(m_Mutex);
  for (;;)
  {
    m_Changed.wait(lock, [this] { return !m_Jobs.empty() || m_Stopping; });
    if (m_Jobs.empty())
    {
      return; // stopping, and nothing left to write
    }
    Job job = std::move(m_Jobs.front());
    m_Jobs.pop_front();
    if (m_Failure)
    {
      continue; // after a failure nothing more is written
    }
    m_Busy = true;
    lock.unlock();
    std::exception_ptr failure;
    try
    {
      job();
    }
    catch (...)
    {
      failure = std::current_exception();
    }
    job = nullptr; // release the job's images before the next one starts
    lock.lock();
    m_Busy = false;
    if (failure && !m_Failure)
    {
      m_Failure = failure;
    }
    m_Changed.notify_all();
  }
}
