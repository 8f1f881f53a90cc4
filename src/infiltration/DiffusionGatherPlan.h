#ifndef quellix_infiltration_DiffusionGatherPlan_h
#define quellix_infiltration_DiffusionGatherPlan_h

#include "mesh/LinearTetrahedralMesh.h"

#include <cstddef>
#include <cstdint>
#include <vector>

/** \class DiffusionGatherPlan
 * \brief The terms of the matrix-free diffusion product K u laid out node by
 * node, in the order each node sums them.
 *
 * Node p of the product sums, over its cells in ascending cell order and
 * within a cell over the cell's points j = 0..3, the coefficient of u at j in
 * p's element equation times u_j, in double precision. The element matrices
 * are stored one cell after the other, so a node reads the rows of its cells
 * from all over the cell array; the plan copies those rows, with the point
 * ids they multiply, into one contiguous list per node. A product then
 * streams through the list once and sums several nodes side by side: each
 * node's sum still adds its terms one after the other in the original order,
 * so every value carries the same bits as with the cell-by-cell gather.
 *
 * Without the diagonal, a term whose point is the node itself is left out
 * (every such term of a cell that lists the node twice, as the cell-by-cell
 * gather does).
 */
class DiffusionGatherPlan
{
public:
  /** One term of a node's sum: the element coefficient and the point it multiplies. */
  struct Term
  {
    float    Coefficient;
    uint32_t Column;
  };

  /** The plan of a mesh's products; `stiffness` holds 16 floats per cell,
   * row i column j the coefficient of u at the cell's point j in the equation
   * of its point i. */
  void Build(const LinearTetrahedralMesh & mesh, const float * stiffness);
  /** Empties the plan and gives its memory back. */
  void Clear();
  /** Number of nodes the plan covers (0 before Build). */
  std::size_t GetNumberOfPoints() const { return m_Start.empty() ? 0 : m_Start.size() - 1; }

  /** output[p] for p in [begin, end): K u, or (K - diag K) u without the diagonal. */
  void Multiply(const float * input, float * output, bool withDiagonal, std::size_t begin, std::size_t end) const;

private:
  std::vector<std::size_t> m_Start;
  std::vector<Term>        m_Terms;
};

/** The cell-by-cell gather the plan replaces: output[p] for p in [begin, end)
 * from the incidences of the mesh and the cell-major element matrices. */
void
GatherDiffusionProductByCells(const LinearTetrahedralMesh & mesh,
                              const float *                 stiffness,
                              const float *                 input,
                              float *                       output,
                              bool                          withDiagonal,
                              std::size_t                   begin,
                              std::size_t                   end);

#endif
