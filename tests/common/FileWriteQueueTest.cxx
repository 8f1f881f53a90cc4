#include "common/FileWriteQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

TEST(FileWriteQueue, RunsTheJobsInTheOrderTheyWereQueued)
{
  std::vector<int> done;
  FileWriteQueue   queue;
  for (int k = 0; k < 50; ++k)
  {
    queue.Enqueue([&done, k]() { done.push_back(k); });
  }
  queue.Wait();
  ASSERT_EQ(done.size(), 50U);
  for (int k = 0; k < 50; ++k)
  {
    EXPECT_EQ(done[k], k);
  }
  queue.ThrowIfFailed(); // nothing failed
}

TEST(FileWriteQueue, TheFirstFailureStopsTheWritingAndReachesTheCaller)
{
  std::vector<int> done;
  FileWriteQueue   queue;
  queue.Enqueue([&done]() { done.push_back(0); });
  queue.Enqueue([]() { throw std::runtime_error("Cannot write a.mha: No space left on device"); });
  queue.Enqueue([]() { throw std::runtime_error("second failure"); });
  queue.Enqueue([&done]() { done.push_back(3); });

  auto message = [](auto && call)
  {
    try
    {
      call();
    }
    catch (const std::runtime_error & e)
    {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([&] { queue.Wait(); }), "Cannot write a.mha: No space left on device");
  EXPECT_EQ(message([&] { queue.ThrowIfFailed(); }), "Cannot write a.mha: No space left on device");
  EXPECT_EQ(message([&] { queue.Enqueue([&done]() { done.push_back(4); }); }),
            "Cannot write a.mha: No space left on device");
  EXPECT_EQ(done, std::vector<int> { 0 }); // nothing after the failure was written
}

TEST(FileWriteQueue, DestructionFinishesTheQueuedJobs)
{
  std::vector<int> done;
  {
    FileWriteQueue queue;
    for (int k = 0; k < 20; ++k)
    {
      queue.Enqueue([&done, k]() { done.push_back(k); });
    }
  }
  EXPECT_EQ(done.size(), 20U);
}

// Two-part jobs on several threads: the preparations run side by side (never
// more at once than threads), the commits strictly in the order of the calls,
// plain jobs among them in their place; with one thread each entry is
// committed before the next is prepared.
TEST(FileWriteQueue, PreparesSideBySideAndCommitsInTheOrderOfTheCalls)
{
  for (unsigned threads : { 1U, 3U })
  {
    SCOPED_TRACE(threads);
    std::mutex       mutex;
    std::vector<int> committed;
    std::atomic<int> preparing { 0 }, mostAtOnce { 0 };
    bool             preparedBeforeEarlierCommit = false;
    {
      FileWriteQueue queue(threads);
      for (int k = 0; k < 30; ++k)
      {
        if (k % 7 == 3)
        {
          queue.Enqueue(
            [&, k]()
            {
              std::lock_guard<std::mutex> lock(mutex);
              committed.push_back(k);
            });
          continue;
        }
        queue.Enqueue(
          [&, k]()
          {
            const int now = ++preparing;
            int       most = mostAtOnce;
            while (now > most && !mostAtOnce.compare_exchange_weak(most, now))
            {
            }
            {
              std::lock_guard<std::mutex> lock(mutex);
              preparedBeforeEarlierCommit |= static_cast<int>(committed.size()) < k;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds((k * 5) % 3));
            --preparing;
          },
          [&, k]()
          {
            std::lock_guard<std::mutex> lock(mutex);
            committed.push_back(k);
          },
          [] { ADD_FAILURE() << "nothing failed, nothing is discarded"; });
      }
      queue.Wait();
      ASSERT_EQ(committed.size(), 30U);
      for (int k = 0; k < 30; ++k)
        EXPECT_EQ(committed[k], k);
    }
    EXPECT_LE(mostAtOnce.load(), static_cast<int>(threads));
    if (threads == 1)
    {
      EXPECT_FALSE(preparedBeforeEarlierCommit);
    }
  }
}

// A preparation that fails: the entries before it are committed, those after
// it are never committed, and each one prepared is discarded; the failure
// reaches the caller.
TEST(FileWriteQueue, AFailedPreparationCommitsTheEarlierEntriesAndDiscardsTheLater)
{
  for (unsigned threads : { 1U, 3U })
  {
    SCOPED_TRACE(threads);
    std::mutex        mutex;
    std::vector<int>  committed, prepared, discarded;
    std::atomic<bool> queued { false };
    {
      FileWriteQueue queue(threads);
      for (int k = 0; k < 8; ++k)
      {
        queue.Enqueue(
          [&, k]()
          {
            while (!queued) // the failure must not come before the last Enqueue
              std::this_thread::yield();
            if (k == 3)
              throw std::runtime_error("Cannot write c.mha: No space left on device");
            std::lock_guard<std::mutex> lock(mutex);
            prepared.push_back(k);
          },
          [&, k]()
          {
            std::lock_guard<std::mutex> lock(mutex);
            committed.push_back(k);
          },
          [&, k]()
          {
            std::lock_guard<std::mutex> lock(mutex);
            discarded.push_back(k);
          });
      }
      queued = true;
      std::string message = "no error";
      try
      {
        queue.Wait();
      }
      catch (const std::runtime_error & e)
      {
        message = e.what();
      }
      EXPECT_EQ(message, "Cannot write c.mha: No space left on device");
      EXPECT_THROW(queue.Enqueue([] {}), std::runtime_error);
    } // the destructor waits for the discards
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(committed, (std::vector<int> { 0, 1, 2 }));
    for (int k : discarded)
      EXPECT_GT(k, 3);
    EXPECT_EQ(prepared.size(), committed.size() + discarded.size());
  }
}

// An early entry is prepared before the entries queued in order ahead of it,
// yet committed after them; when one of those fails, the early entry's
// finished preparation is discarded, never committed.
TEST(FileWriteQueue, AnEarlyPreparationJumpsAheadButCommitsInTheOrderOfTheCalls)
{
  for (bool failing : { false, true })
  {
    SCOPED_TRACE(failing);
    std::mutex               mutex;
    std::vector<std::string> events;
    std::atomic<bool>        started { false }, queued { false };
    const auto               note = [&](const std::string & event) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(event);
    };
    {
      // One thread, held by the first entry until the others are queued.
      FileWriteQueue queue(1);
      const auto     entry = [&](const std::string & name, FileWriteQueue::Preparation preparation, bool fails) {
        queue.Enqueue(
          [&, name, fails]() {
            started = true;
            while (!queued)
              std::this_thread::yield();
            if (fails)
              throw std::runtime_error("Cannot write " + name + ": No space left on device");
            note("prepare " + name);
          },
          [&, name]() { note("commit " + name); },
          [&, name]() { note("discard " + name); },
          preparation);
      };
      entry("a", FileWriteQueue::Preparation::InOrder, false);
      while (!started)
        std::this_thread::yield();
      entry("b", FileWriteQueue::Preparation::InOrder, failing);
      entry("c", FileWriteQueue::Preparation::InOrder, false);
      entry("d", FileWriteQueue::Preparation::Early, false);
      queued = true;
      if (failing)
      {
        EXPECT_THROW(queue.Wait(), std::runtime_error);
      }
      else
      {
        queue.Wait();
      }
    }
    const std::vector<std::string> expected =
      failing ? std::vector<std::string> { "prepare a", "commit a", "prepare d", "discard d" }
              : std::vector<std::string> { "prepare a", "commit a", "prepare d", "prepare b",
                                           "commit b",  "prepare c", "commit c", "commit d" };
    EXPECT_EQ(events, expected);
  }
}

} // namespace
