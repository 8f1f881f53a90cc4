#include "common/ParallelBlocks.h"

#include <itkMultiThreaderBase.h>

#include <algorithm>

void
ParallelBlocks(std::size_t count, const std::function<void(std::size_t, std::size_t)> & work)
{
  // Large enough that the call per block costs nothing, small enough that
  // the blocks share out evenly over the workers.
  constexpr std::size_t blockSize = 16384;
  const std::size_t     blocks = (count + blockSize - 1) / blockSize;
  if (blocks <= 1)
  {
    if (count > 0)
    {
      work(0, count);
    }
    return;
  }
  itk::MultiThreaderBase::New()->ParallelizeArray(
    0,
    blocks,
    [&](itk::SizeValueType block)
    {
      const std::size_t begin = block * blockSize;
      work(begin, std::min(count, begin + blockSize));
    },
    nullptr);
}
