#include "mesh/MeshWorkers.h"

#include <itkMultiThreaderBase.h>

#include <algorithm>

namespace
{

struct WorkShare
{
  std::size_t                                           NumberOfItems;
  const std::function<void(std::size_t, std::size_t)> * Work;
};

ITK_THREAD_RETURN_FUNCTION_CALL_CONVENTION
RunWorkShare(void * arg)
{
  auto *            info = static_cast<itk::MultiThreaderBase::WorkUnitInfo *>(arg);
  const auto *      share = static_cast<const WorkShare *>(info->UserData);
  const std::size_t workers = info->NumberOfWorkUnits;
  const std::size_t worker = info->WorkUnitID;
  const std::size_t step = share->NumberOfItems / workers;
  const std::size_t begin = worker * step;
  const std::size_t end = (worker + 1 == workers) ? share->NumberOfItems : begin + step;
  if (begin < end)
  {
    (*share->Work)(begin, end);
  }
  return ITK_THREAD_RETURN_DEFAULT_VALUE;
}

} // namespace

unsigned
GetNumberOfMeshWorkers()
{
  const unsigned n = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  return std::max(2U, 3U * (n / 4U));
}

void
ExecuteOnMeshWorkers(std::size_t numberOfItems, const std::function<void(std::size_t, std::size_t)> & work)
{
  WorkShare share { numberOfItems, &work };
  // The toolkit's default threader (a pool of persistent threads unless the
  // environment picks another): starting threads for every product would cost
  // more than the product itself on large meshes.
  auto threader = itk::MultiThreaderBase::New();
  threader->SetMaximumNumberOfThreads(GetNumberOfMeshWorkers());
  // The threader may cap the count; the share sizes follow the count it runs.
  threader->SetNumberOfWorkUnits(GetNumberOfMeshWorkers());
  threader->SetSingleMethod(RunWorkShare, &share);
  threader->SingleMethodExecute();
}
