#ifndef quellix_common_ParallelBlocks_h
#define quellix_common_ParallelBlocks_h

#include <cstddef>
#include <functional>

/** Calls work(begin, end) for consecutive blocks that cover [0, count), on
 * the toolkit's worker threads, and waits. The blocks have a fixed size
 * that does not depend on the number of threads; meant for per-element
 * passes in which every element is computed on its own, so the result is
 * the same for any thread count. */
void ParallelBlocks(std::size_t count, const std::function<void(std::size_t, std::size_t)> & work);

#endif
