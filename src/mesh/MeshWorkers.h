#ifndef quellix_mesh_MeshWorkers_h
#define quellix_mesh_MeshWorkers_h

#include <cstddef>
#include <functional>

/** \file MeshWorkers.h
 * \brief The worker partition shared by the mesh loops (stiffness, diffusion and
 * rasterisation kernels).
 *
 * The loops run on T = max(2, 3 * floor(N / 4)) workers, N being the
 * toolkit's global default number of threads, so that the one global thread
 * setting governs them: the calling thread and T - 1 helper threads that stay
 * alive between loops (the toolkit's multi-threader runs a loop started while
 * another one runs). Worker t of T takes the
 * items [t * floor(c / T), (t + 1) * floor(c / T)) of c items, the last one
 * the rest.
 *
 * The partition only decides who computes what. Kernels that must give the
 * same bits for any thread count make every sum's order independent of it:
 * each item is computed on its own and written to its own slot.
 */

/** T = max(2, 3 * floor(N / 4)) for the current global default N. */
unsigned GetNumberOfMeshWorkers();

/** Runs work(begin, end) once per worker over its share of [0, numberOfItems)
 * and returns when all have finished. The work must not log or draw
 * random numbers; it runs on several threads at once. A share that throws
 * ends only itself; once every share has ended, the exception of the first
 * share that threw reaches the caller. */
void ExecuteOnMeshWorkers(std::size_t numberOfItems, const std::function<void(std::size_t, std::size_t)> & work);

#endif
