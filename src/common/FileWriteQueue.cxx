#include "common/FileWriteQueue.h"

#include "common/ToolkitGlobals.h"

#include <algorithm>
#include <utility>

FileWriteQueue::FileWriteQueue(unsigned threads)
  : m_Window(std::max(1U, threads))
{
  // The writer threads make toolkit writers while the caller runs filters:
  // the toolkit's globals must exist before the threads start.
  InitializeToolkitGlobals();
  for (unsigned t = 0; t < m_Window; ++t)
  {
    m_Threads.emplace_back(&FileWriteQueue::Run, this);
  }
}

FileWriteQueue::~FileWriteQueue()
{
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Stopping = true;
  }
  m_Changed.notify_all();
  for (std::thread & thread : m_Threads)
  {
    thread.join();
  }
}

void
FileWriteQueue::Add(std::shared_ptr<Entry> entry)
{
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Failure)
    {
      std::rethrow_exception(m_Failure);
    }
    m_Entries.push_back(std::move(entry));
  }
  m_Changed.notify_all();
}

void
FileWriteQueue::Enqueue(Job job)
{
  auto entry = std::make_shared<Entry>();
  entry->Commit = std::move(job);
  entry->Status = Entry::State::Prepared; // nothing to prepare
  this->Add(std::move(entry));
}

void
FileWriteQueue::Enqueue(Job prepare, Job commit, Job discard, Preparation preparation)
{
  auto entry = std::make_shared<Entry>();
  entry->Early = preparation == Preparation::Early;
  entry->Prepare = std::move(prepare);
  entry->Commit = std::move(commit);
  entry->Discard = std::move(discard);
  this->Add(std::move(entry));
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
  m_Changed.wait(lock, [this] { return (m_Entries.empty() && m_Active == 0) || m_Failure; });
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
    std::shared_ptr<Entry> entry;
    bool                   commit = false;
    m_Changed.wait(lock,
                   [&]
                   {
                     if (m_Failure)
                     {
                       // After a failure: drop what was never started, discard what is
                       // prepared; entries still being prepared are left to their thread.
                       for (auto it = m_Entries.begin(); it != m_Entries.end(); ++it)
                       {
                         if ((*it)->Status != Entry::State::Preparing)
                         {
                           entry = *it;
                           m_Entries.erase(it);
                           return true;
                         }
                       }
                       return m_Stopping && m_Entries.empty();
                     }
                     if (!m_Committing && !m_Entries.empty() && m_Entries.front()->Status == Entry::State::Prepared)
                     {
                       entry = m_Entries.front();
                       commit = true;
                       return true;
                     }
                     // Early preparations first: each frees memory that only the queue holds.
                     for (const std::shared_ptr<Entry> & candidate : m_Entries)
                     {
                       if (candidate->Early && candidate->Status == Entry::State::Queued)
                       {
                         entry = candidate;
                         return true;
                       }
                     }
                     // Preparations run ahead of the commits by at most one entry per thread,
                     // which bounds the memory held by prepared entries.
                     const std::size_t window = std::min<std::size_t>(m_Window, m_Entries.size());
                     for (std::size_t k = 0; k < window; ++k)
                     {
                       if (m_Entries[k]->Status == Entry::State::Queued)
                       {
                         entry = m_Entries[k];
                         return true;
                       }
                     }
                     return m_Stopping && m_Entries.empty();
                   });
    if (!entry)
    {
      return; // stopping, and nothing left to write
    }
    ++m_Active;
    std::exception_ptr failure;
    const bool         failed = m_Failure != nullptr;
    if (failed)
    {
      // Only a two-part entry whose preparation succeeded has a file to discard.
      const bool prepared = entry->Status == Entry::State::Prepared && entry->Discard && !entry->Failure;
      lock.unlock();
      if (prepared)
      {
        try
        {
          entry->Discard();
        }
        catch (...)
        {
        }
      }
    }
    else if (commit)
    {
      m_Committing = true;
      lock.unlock();
      failure = entry->Failure;
      if (!failure)
      {
        try
        {
          entry->Commit();
        }
        catch (...)
        {
          failure = std::current_exception();
        }
      }
    }
    else
    {
      entry->Status = Entry::State::Preparing;
      lock.unlock();
      try
      {
        entry->Prepare();
      }
      catch (...)
      {
        entry->Failure = std::current_exception();
      }
    }
    // Release the entry's images before the next job starts.
    entry->Prepare = nullptr;
    if (commit || failed)
    {
      entry->Commit = nullptr;
      entry->Discard = nullptr;
    }
    lock.lock();
    --m_Active;
    if (commit)
    {
      m_Entries.pop_front();
      m_Committing = false;
      if (failure && !m_Failure)
      {
        m_Failure = failure;
      }
    }
    else if (entry->Status == Entry::State::Preparing)
    {
      entry->Status = Entry::State::Prepared;
    }
    entry.reset();
    m_Changed.notify_all();
  }
}
