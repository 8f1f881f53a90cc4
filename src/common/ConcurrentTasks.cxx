#include "common/ConcurrentTasks.h"

#include "common/ToolkitGlobals.h"

#include <itkMultiThreaderBase.h>
#include <itkPlatformMultiThreader.h>

#include <algorithm>
#include <atomic>
#include <exception>

namespace
{
/** The tasks and the index of the next one to start: each thread takes the
 * next task when it is free, so long and short tasks balance themselves. */
struct TaskQueue
{
  const std::vector<std::function<void()>> * Tasks;
  std::atomic<std::size_t>                   Next{ 0 };
  std::vector<std::exception_ptr>            Errors;
};

ITK_THREAD_RETURN_FUNCTION_CALL_CONVENTION
RunQueuedTasks(void * argument)
{
  auto * info = static_cast<itk::MultiThreaderBase::WorkUnitInfo *>(argument);
  auto * queue = static_cast<TaskQueue *>(info->UserData);
  for (std::size_t k = queue->Next++; k < queue->Tasks->size(); k = queue->Next++)
  {
    try
    {
      (*queue->Tasks)[k]();
    }
    catch (...)
    {
      queue->Errors[k] = std::current_exception();
    }
  }
  return ITK_THREAD_RETURN_DEFAULT_VALUE;
}
} // namespace

void
RunConcurrently(const std::vector<std::function<void()>> & tasks)
{
  const unsigned allowed = std::max(1U, itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads());
  const unsigned workers = std::min(allowed, static_cast<unsigned>(tasks.size()));
  if (workers <= 1)
  {
    for (const auto & task : tasks)
    {
      task();
    }
    return;
  }
  // The tasks run toolkit filters: its globals must exist before they start.
  InitializeToolkitGlobals();
  TaskQueue queue;
  queue.Tasks = &tasks;
  queue.Errors.resize(tasks.size());
  auto threader = itk::PlatformMultiThreader::New();
  threader->SetMaximumNumberOfThreads(workers);
  threader->SetNumberOfWorkUnits(workers);
  threader->SetSingleMethod(RunQueuedTasks, &queue);
  threader->SingleMethodExecute();
  for (const std::exception_ptr & error : queue.Errors)
  {
    if (error)
    {
      std::rethrow_exception(error);
    }
  }
}
