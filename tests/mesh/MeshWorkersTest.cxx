#include "mesh/MeshWorkers.h"

#include <gtest/gtest.h>
#include <itkMultiThreaderBase.h>

#include <algorithm>
#include <atomic>
#include <mutex>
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
  for (const Case c : { Case { 1, 2 }, Case { 2, 2 }, Case { 4, 3 }, Case { 8, 6 }, Case { 15, 9 } })
  {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(c.threads);
    EXPECT_EQ(GetNumberOfMeshWorkers(), c.workers);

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
                             std::lock_guard<std::mutex> lock(guard);
                             ranges.emplace_back(begin, end);
                           });
      for (std::size_t i = 0; i < items; ++i)
        EXPECT_EQ(visits[i], 1) << "item " << i;

      // Worker t takes [t * floor(c / T), (t + 1) * floor(c / T)), the last the rest.
      std::sort(ranges.begin(), ranges.end());
      const std::size_t                                step = items / c.workers;
      std::vector<std::pair<std::size_t, std::size_t>> expected;
      for (unsigned t = 0; t < c.workers; ++t)
      {
        const std::size_t begin = t * step;
        const std::size_t end = t + 1 == c.workers ? items : begin + step;
        if (begin < end)
          expected.emplace_back(begin, end);
      }
      EXPECT_EQ(ranges, expected) << c.threads << " threads, " << items << " items";
    }
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(saved);
}

} // namespace
