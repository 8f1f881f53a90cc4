#ifndef quellix_common_ConcurrentTasks_h
#define quellix_common_ConcurrentTasks_h

#include <functional>
#include <vector>

/** Runs independent tasks side by side, on as many threads of the toolkit's
 * spawning threader as the toolkit's global thread setting allows (one after
 * the other when it allows one). Meant for toolkit filters that compute on a
 * single thread, such as distance maps: they run on spawned threads, not on
 * the toolkit's pool, which their own threaded steps use. Each thread takes
 * the next task in list order when it is free. Waits for all tasks;
 * the first error, in task order, is raised again on the calling thread. */
void RunConcurrently(const std::vector<std::function<void()>> & tasks);

#endif
