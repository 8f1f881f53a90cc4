#include "common/ConcurrentTasks.h"

#include <itkMultiThreaderBase.h>
#include <itkPlatformMultiThreader.h>

#include <algorithm>
#include <exception>

namespace
{
struct TaskBatch
{
  const std::vector<std::function<void()>> * Tasks;
  std::vector<std::exception_ptr>            Errors;
  unsigned                                   Workers;
};

ITK_THREAD_RETURN_FUNCTION_CALL_CONVENTION
RunTaskShare(void * argument)
{
  auto *         info = static_cast<itk::MultiThreaderBase::WorkUnitInfo *>(argument);
  auto *         batch = static_cast<TaskBatch *>(info->UserData);
  const unsigned count = static_cast<unsigned>(batch->Tasks->size());
  for (unsigned k = info->WorkUnitID; k < count; k += batch->Workers)
  {
    try
    {
      (*batch->Tasks)[k]();
    }
    catch (...)
    {
      batch->Errors[k] = std::current_exception();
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
  TaskBatch batch{ &tasks, std::vector<std::exception_ptr>(tasks.size()), workers };
  auto      threader = itk::PlatformMultiThreader::New();
  threader->SetMaximumNumberOfThreads(workers);
  threader->SetNumberOfWorkUnits(workers);
  threader->SetSingleMethod(RunTaskShare, &batch);
  threader->SingleMethodExecute();
  for (const std::exception_ptr & error : batch.Errors)
  {
    if (error)
    {
      std::rethrow_exception(error);
    }
  }
}
