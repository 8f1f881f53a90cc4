// The node-by-node term lists of the diffusion product and the cell-by-cell gather they replace.

#include "infiltration/DiffusionGatherPlan.h"

#include <algorithm>
#include <cstring>

namespace
{

using Term = DiffusionGatherPlan::Term;

/** One term of node `self`'s sum in double precision; without the diagonal a
 * term of the node itself becomes +0.0. A sum that starts at +0.0 is never
 * -0.0, so adding +0.0 leaves it as it is: the same bits as skipping the term.
 * The mask keeps the loop free of branches the data would decide. */
template <bool WithDiagonal>
inline double
TermValue(const Term & term, const float * input, std::size_t self)
{
  const double value = static_cast<double>(term.Coefficient) * static_cast<double>(input[term.Column]);
  if (WithDiagonal)
  {
    return value;
  }
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  bits &= uint64_t{ 0 } - static_cast<uint64_t>(term.Column != self);
  double kept;
  std::memcpy(&kept, &bits, sizeof kept);
  return kept;
}

/** Adds the terms [first, last) of node `self` to its sum, in order. */
template <bool WithDiagonal>
inline double
AddTerms(double sum, const Term * first, const Term * last, const float * input, std::size_t self)
{
  for (; first != last; ++first)
  {
    sum += TermValue<WithDiagonal>(*first, input, self);
  }
  return sum;
}

/** Four nodes at a time, their sums side by side over the length of the
 * shortest list, then each node's rest; every sum keeps its own order. The
 * independent sums hide the latency of the additions, which bounds a single
 * sum. */
template <bool WithDiagonal>
void
MultiplyRange(const std::size_t * start,
              const Term *        terms,
              const float *       input,
              float *             output,
              std::size_t         begin,
              std::size_t         end)
{
  std::size_t p = begin;
  for (; p + 4 <= end; p += 4)
  {
    const Term *      t0 = terms + start[p];
    const Term *      t1 = terms + start[p + 1];
    const Term *      t2 = terms + start[p + 2];
    const Term *      t3 = terms + start[p + 3];
    const Term *      e3 = terms + start[p + 4];
    const std::size_t common = std::min(std::min(t1 - t0, t2 - t1), std::min(t3 - t2, e3 - t3));
    double            s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (std::size_t k = 0; k < common; ++k)
    {
      s0 += TermValue<WithDiagonal>(t0[k], input, p);
      s1 += TermValue<WithDiagonal>(t1[k], input, p + 1);
      s2 += TermValue<WithDiagonal>(t2[k], input, p + 2);
      s3 += TermValue<WithDiagonal>(t3[k], input, p + 3);
    }
    output[p] = static_cast<float>(AddTerms<WithDiagonal>(s0, t0 + common, t1, input, p));
    output[p + 1] = static_cast<float>(AddTerms<WithDiagonal>(s1, t1 + common, t2, input, p + 1));
    output[p + 2] = static_cast<float>(AddTerms<WithDiagonal>(s2, t2 + common, t3, input, p + 2));
    output[p + 3] = static_cast<float>(AddTerms<WithDiagonal>(s3, t3 + common, e3, input, p + 3));
  }
  for (; p < end; ++p)
  {
    output[p] = static_cast<float>(AddTerms<WithDiagonal>(0.0, terms + start[p], terms + start[p + 1], input, p));
  }
}

} // namespace

void
DiffusionGatherPlan::Build(const LinearTetrahedralMesh & mesh, const float * stiffness)
{
  const std::size_t n = mesh.GetNumberOfPoints();
  std::vector<std::size_t> start(n + 1, 0);
  for (std::size_t p = 0; p < n; ++p)
  {
    start[p + 1] = start[p] + 4 * static_cast<std::size_t>(mesh.GetPointCellsEnd(p) - mesh.GetPointCellsBegin(p));
  }
  std::vector<Term> terms(start[n]);
  for (std::size_t p = 0; p < n; ++p)
  {
    Term * out = terms.data() + start[p];
    for (const auto * it = mesh.GetPointCellsBegin(p); it != mesh.GetPointCellsEnd(p); ++it)
    {
      const vtkIdType * ids = mesh.GetCellPointIds(it->CellId);
      const float *     row = stiffness + 16 * static_cast<std::size_t>(it->CellId) + 4 * it->LocalIndex;
      for (unsigned j = 0; j < 4; ++j)
      {
        *out++ = Term{ row[j], static_cast<uint32_t>(ids[j]) };
      }
    }
  }
  m_Start.swap(start);
  m_Terms.swap(terms);
}

void
DiffusionGatherPlan::Clear()
{
  std::vector<std::size_t>().swap(m_Start);
  std::vector<Term>().swap(m_Terms);
}

void
DiffusionGatherPlan::Multiply(const float * input,
                              float *       output,
                              bool          withDiagonal,
                              std::size_t   begin,
                              std::size_t   end) const
{
  if (withDiagonal)
  {
    MultiplyRange<true>(m_Start.data(), m_Terms.data(), input, output, begin, end);
  }
  else
  {
    MultiplyRange<false>(m_Start.data(), m_Terms.data(), input, output, begin, end);
  }
}

void
GatherDiffusionProductByCells(const LinearTetrahedralMesh & mesh,
                              const float *                 stiffness,
                              const float *                 input,
                              float *                       output,
                              bool                          withDiagonal,
                              std::size_t                   begin,
                              std::size_t                   end)
{
  for (std::size_t p = begin; p < end; ++p)
  {
    double sum = 0.0;
    for (const auto * it = mesh.GetPointCellsBegin(p); it != mesh.GetPointCellsEnd(p); ++it)
    {
      const vtkIdType * ids = mesh.GetCellPointIds(it->CellId);
      const float *     row = stiffness + 16 * static_cast<std::size_t>(it->CellId) + 4 * it->LocalIndex;
      for (unsigned j = 0; j < 4; ++j)
      {
        if (withDiagonal || ids[j] != ids[it->LocalIndex])
        {
          sum += static_cast<double>(row[j]) * static_cast<double>(input[ids[j]]);
        }
      }
    }
    output[p] = static_cast<float>(sum);
  }
}
