#ifndef quellix_common_DampedJacobiSweeps_h
#define quellix_common_DampedJacobiSweeps_h

// The damped Jacobi iteration both mesh solvers use as their smoother: sweeps that relax every
// node halfway toward the solution of its own equation, until the largest change is small.

#include <algorithm>
#include <cstddef>

/** Up to maxSweeps damped Jacobi sweeps over nodes 0..nodes-1.
 *
 * Each sweep first calls prepare() (where the solver forms the off-diagonal product of the
 * current iterate), then relaxNode(i) for every node in ascending order; relaxNode solves node
 * i's own equation (a scalar, or a node's 3x3 block), replaces its value by the mean of the
 * old value and that solution (a damping of one half: plain Jacobi can oscillate on meshes
 * whose off-diagonal couplings outweigh the diagonal), and returns the size of the change
 * from the old value to the solution, measured before the damping.
 * The sweeps stop once the largest change of a sweep falls below the tolerance. All values are
 * computed in TChange, the solver's own precision, so the results do not depend on this
 * template. */
template <class TChange, class TPrepare, class TRelaxNode>
void
DampedJacobiSweeps(std::size_t nodes, unsigned maxSweeps, TChange tolerance, TPrepare && prepare,
                   TRelaxNode && relaxNode)
{
  for (unsigned sweep = 0; sweep < maxSweeps; ++sweep)
  {
    prepare();
    TChange change = 0;
    for (std::size_t i = 0; i < nodes; ++i)
    {
      change = std::max(change, static_cast<TChange>(relaxNode(i)));
    }
    if (change < tolerance)
    {
      break;
    }
  }
}

#endif
