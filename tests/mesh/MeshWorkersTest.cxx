/*
 * Checks the loop helper that splits a range of items into contiguous shares and runs them on
 * several threads. The global ITK thread setting determines the number of shares, so the tests
 * change it and put the old value back at the end. Work functions run concurrently, hence the
 * atomic counters and the mutex around shared containers. The call returns after the shares have
 * ended, so the counters are read right after it.
 */
#include "mesh/MeshWorkers.h"

#include <gtest/gtest.h>
#include <itkMultiThreaderBase.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{

TEST(MeshWorkers, PartitionFollowsTheGlobalThreadSetting)
{
  const unsigned saved = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  struct Case
  {
    unsigned threads;
    unsigned workers;
  };
  // Pairs of thread setting and expected worker count. The two are not equal in general: one
  // thread still gives two workers, and 15 threads give nine.
  for (const Case c : { Case { 1, 2 }, Case { 2, 2 }, Case { 4, 3 }, Case { 8, 6 }, Case { 15, 9 } })
  {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(c.threads);
    EXPECT_EQ(GetNumberOfMeshWorkers(), c.workers);

    // Covers no items, fewer items than workers, and counts that do not divide evenly.
    for (std::size_t items : { std::size_t { 0 }, std::size_t { 1 }, std::size_t { 7 }, std::size_t { 100 } })
    {
      std::vector<std::atomic<int>>                    visits(items);
      std::mutex                                       guard;
      std::vector<std::pair<std::size_t, std::size_t>> ranges;
      ExecuteOnMeshWorkers(items,
                           [&](std::size_t begin, std::size_t end)
                           {
                             for (std::size_t i = begin; i < end; ++i)
                               ++visits[i];
                             // Shares end on different threads at the same time, and a vector
                             // cannot take concurrent insertions.
                             std::lock_guard<std::mutex> lock(guard);
                             ranges.emplace_back(begin, end);
                           });
      for (std::size_t i = 0; i < items; ++i)
        EXPECT_EQ(visits[i], 1) << "item " << i;

      // Worker t takes [t * floor(c / T), (t + 1) * floor(c / T)), the last the rest.
      std::sort(ranges.begin(), ranges.end());
      // Seven items on three workers give a step of 2 and the ranges [0,2), [2,4), [4,7). One item
      // on two workers gives a step of 0, so only the last worker has something to do.
      const std::size_t                                step = items / c.workers;
      std::vector<std::pair<std::size_t, std::size_t>> expected;
      for (unsigned t = 0; t < c.workers; ++t)
      {
        const std::size_t begin = t * step;
        const std::size_t end = t + 1 == c.workers ? items : begin + step;
        // Empty shares are not expected at all: the work function must not be called for them, and
        // with zero items it is not called once.
        if (begin < end)
          expected.emplace_back(begin, end);
      }
      EXPECT_EQ(ranges, expected) << c.threads << " threads, " << items << " items";
    }
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(saved);
}

TEST(MeshWorkers, LoopsStartedTogetherOrInsideALoopVisitEveryItemOnce)
{
  // The helper threads serve one loop at a time; a loop started from another
  // thread meanwhile, or from inside a loop's work, still runs every item
  // once. Many loops in a row, with thread counts that change between them.
  const unsigned saved = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  // The count goes up and then down, so the pool has to cope with both changes.
  for (unsigned threads : { 2U, 8U, 1U })
  {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
    const std::size_t             outer = 50, inner = 37;
    std::vector<std::atomic<int>> nested(outer * inner);
    std::vector<std::atomic<int>> beside(1000);
    // Runs its 200 loops while the main thread runs nested ones, so the two compete for the helper
    // threads.
    std::thread                   other(
      [&]()
      {
        for (int round = 0; round < 200; ++round)
          ExecuteOnMeshWorkers(beside.size(),
                               [&](std::size_t begin, std::size_t end)
                               {
                                 for (std::size_t i = begin; i < end; ++i)
                                   ++beside[i];
                               });
      });
    for (int round = 0; round < 20; ++round)
      ExecuteOnMeshWorkers(outer,
                           [&](std::size_t begin, std::size_t end)
                           {
                             // Each pair of outer and inner index has a counter of its own: o = 2
                             // and i = 5 map to 2 * 37 + 5 = 79. After 20 rounds each counter must
                             // be exactly 20.
                             for (std::size_t o = begin; o < end; ++o)
                               ExecuteOnMeshWorkers(inner,
                                                    [&, o](std::size_t b, std::size_t e)
                                                    {
                                                      for (std::size_t i = b; i < e; ++i)
                                                        ++nested[o * inner + i];
                                                    });
                           });
    // The join has to come before beside is read, as the other thread may still be counting.
    other.join();
    for (std::size_t i = 0; i < nested.size(); ++i)
      ASSERT_EQ(nested[i], 20) << threads << " threads, item " << i;
    for (std::size_t i = 0; i < beside.size(); ++i)
      ASSERT_EQ(beside[i], 200) << threads << " threads, item " << i;
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(saved);
}

TEST(MeshWorkers, AShareThatThrowsReachesTheCallerAfterTheOthersEnd)
{
  // The caller's share or a helper's: the others still run to their end, the
  // caller sees the exception, and the next loop runs on the pool as usual.
  const unsigned saved = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(8);
  const unsigned workers = GetNumberOfMeshWorkers();
  // Tries the first and the last share; with 8 threads there are six workers, so these are shares
  // 0 and 5.
  for (unsigned failing : { 0U, workers - 1 })
  {
    const std::size_t             items = 10 * workers;
    std::vector<std::atomic<int>> visited(items);
    try
    {
      ExecuteOnMeshWorkers(items,
                           [&](std::size_t begin, std::size_t end)
                           {
                             // Each share has ten items, so share 5 is the one that begins at 50.
                             // It throws before it counts anything, which leaves its items at
                             // zero.
                             if (begin == failing * (items / workers))
                               throw std::runtime_error("share " + std::to_string(failing));
                             for (std::size_t i = begin; i < end; ++i)
                               ++visited[i];
                           });
      ADD_FAILURE() << "no exception from share " << failing;
    }
    catch (const std::runtime_error & e)
    {
      // The text shows that the caller receives the exception thrown in that share, not a
      // substitute.
      EXPECT_EQ(std::string(e.what()), "share " + std::to_string(failing));
    }
    for (std::size_t i = 0; i < items; ++i)
      EXPECT_EQ(visited[i], i / 10 == failing ? 0 : 1) << "share " << failing << ", item " << i;
    // A following loop over the same items must cover all of them, which shows that the failure
    // left nothing behind in the pool.
    std::atomic<int> after { 0 };
    ExecuteOnMeshWorkers(items, [&](std::size_t begin, std::size_t end) { after += static_cast<int>(end - begin); });
    EXPECT_EQ(after, static_cast<int>(items));
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(saved);
}

} // namespace
