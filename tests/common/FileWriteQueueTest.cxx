#include "common/FileWriteQueue.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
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

} // namespace
