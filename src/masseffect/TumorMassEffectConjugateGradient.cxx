// The mass-effect generator's converged elastic solve: a preconditioned conjugate-gradient
// iteration on the stiffness system restricted to the directions the boundary conditions leave
// free, which carries the tumour's push through the whole brain instead of the few element rings
// that the smoothing sweeps and the two short GMRES cycles reach.

#include "masseffect/TumorMassEffectGenerator.h"

#include "common/Exception.h"
#include "common/Log.h"
#include "mesh/MeshWorkers.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{

/** Dot product in double precision, summed in index order (the same bits for
 * any thread count). */
double
Dot(const vnl_vector<float> & a, const vnl_vector<float> & b)
{
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i)
  {
    sum += static_cast<double>(a[i]) * b[i];
  }
  return sum;
}

/** Inverse of a symmetric 3x3 block in double precision; a block that is
 * (nearly) singular against its own size gives the inverse of its diagonal
 * where that is positive, zero elsewhere. */
void
InvertBlock(const double * block, double * inverse)
{
  const double a = block[0], b = block[1], c = block[2];
  const double d = block[3], e = block[4], f = block[5];
  const double g = block[6], h = block[7], k = block[8];
  const double c00 = e * k - f * h, c01 = f * g - d * k, c02 = d * h - e * g;
  const double det = a * c00 + b * c01 + c * c02;
  const double scale = std::fabs(a) + std::fabs(e) + std::fabs(k);
  if (scale > 0.0 && std::fabs(det) > 1e-6 * scale * scale * scale)
  {
    inverse[0] = c00 / det;
    inverse[1] = (c * h - b * k) / det;
    inverse[2] = (b * f - c * e) / det;
    inverse[3] = c01 / det;
    inverse[4] = (a * k - c * g) / det;
    inverse[5] = (c * d - a * f) / det;
    inverse[6] = c02 / det;
    inverse[7] = (b * g - a * h) / det;
    inverse[8] = (a * e - b * d) / det;
    return;
  }
  for (unsigned i = 0; i < 9; ++i)
  {
    inverse[i] = 0.0;
  }
  for (unsigned i = 0; i < 3; ++i)
  {
    inverse[4 * i] = block[4 * i] > 0.0 ? 1.0 / block[4 * i] : 0.0;
  }
}

/** v = P v for one node's three values and its row-major projector. */
inline void
ProjectNode(const float * P, float * v)
{
  const float x = v[0], y = v[1], z = v[2];
  v[0] = P[0] * x + P[1] * y + P[2] * z;
  v[1] = P[3] * x + P[4] * y + P[5] * z;
  v[2] = P[6] * x + P[7] * y + P[8] * z;
}

} // namespace

void
TumorMassEffectGenerator::SetConjugateGradient(unsigned maximumIterations, double relativeResidual)
{
  if (!(relativeResidual > 0.0) || !(relativeResidual < 1.0))
  {
    zelExceptionMacro(<< "[TumorMassEffectGenerator::SetConjugateGradient] Relative residual " << relativeResidual
                      << " outside (0, 1)");
  }
  m_ConjugateGradientIterations = maximumIterations;
  m_ConjugateGradientResidual = relativeResidual;
}

void
TumorMassEffectGenerator::ComputeConstraintProjectors(std::vector<float> & projectors)
{
  const LinearTetrahedralMesh & mesh =
    this->GetSolverMesh("[TumorMassEffectGenerator::ComputeConstraintProjectors]");
  const std::size_t n = mesh.GetNumberOfPoints();
  projectors.assign(9 * n, 0.0f);
  for (std::size_t p = 0; p < n; ++p)
  {
    float * P = &projectors[9 * p];
    const int type = m_NodeTypes[p];
    if (type == 2)
    {
      continue; // fixed: no direction is free
    }
    P[0] = P[4] = P[8] = 1.0f;
    if (type != 1)
    {
      continue;
    }
    // Sliding: the same rule as the boundary conditions, the normal is the
    // gradient of the brain distance map; a flat map holds the node.
    double gradient[3];
    if (!this->ComputeBrainDistanceGradient(mesh.GetPointCoordinates(p), gradient))
    {
      continue;
    }
    const double length = std::sqrt(gradient[0] * gradient[0] + gradient[1] * gradient[1] + gradient[2] * gradient[2]);
    if (length < 1e-20)
    {
      P[0] = P[4] = P[8] = 0.0f;
      continue;
    }
    for (unsigned i = 0; i < 3; ++i)
    {
      for (unsigned j = 0; j < 3; ++j)
      {
        P[3 * i + j] = static_cast<float>((i == j ? 1.0 : 0.0) - gradient[i] * gradient[j] / (length * length));
      }
    }
  }
}

unsigned
TumorMassEffectGenerator::IterateConjugateGradient(const AssembledStiffness & stiffness,
                                                   const std::vector<float> & projectors,
                                                   const std::vector<double> & inverses,
                                                   const vnl_vector<float> &  b,
                                                   double                     bNorm,
                                                   vnl_vector<float> &        x,
                                                   unsigned                   maximumIterations,
                                                   double                     tolerance,
                                                   double &                   residual)
{
  const std::size_t n = stiffness.RowStart.size() - 1;
  const float *     P = projectors.data();
  const double *    M = inverses.data();

  // q = P K v: each worker's rows are multiplied and projected in one pass
  // (a node's projection reads only its own three values).
  const auto multiplyProjected = [&stiffness, P](const vnl_vector<float> & v, vnl_vector<float> & q)
  {
    const float * input = v.data_block();
    float *       output = q.data_block();
    ExecuteOnMeshWorkers(stiffness.RowStart.size() - 1,
                         [&stiffness, P, input, output](std::size_t begin, std::size_t end)
                         {
                           MultiplyAssembledRows(stiffness, input, output, begin, end);
                           for (std::size_t p = begin; p < end; ++p)
                           {
                             ProjectNode(P + 9 * p, output + 3 * p);
                           }
                         });
  };
  // z_p = P_p M_p r_p for one node.
  const auto preconditionNode = [P, M](const float * r, float * z, std::size_t p)
  {
    const double * m = M + 9 * p;
    const double   u = r[0], v = r[1], w = r[2];
    z[0] = static_cast<float>(m[0] * u + m[1] * v + m[2] * w);
    z[1] = static_cast<float>(m[3] * u + m[4] * v + m[5] * w);
    z[2] = static_cast<float>(m[6] * u + m[7] * v + m[8] * w);
    ProjectNode(P + 9 * p, z);
  };

  vnl_vector<float> q(static_cast<unsigned>(3 * n), 0.0f);
  multiplyProjected(x, q);
  vnl_vector<float> r = b - q;
  vnl_vector<float> z(static_cast<unsigned>(3 * n), 0.0f);
  for (std::size_t p = 0; p < n; ++p)
  {
    preconditionNode(r.data_block() + 3 * p, z.data_block() + 3 * p, p);
  }
  vnl_vector<float> d = z;
  double            rz = Dot(r, z);
  unsigned          iteration = 0;
  residual = std::sqrt(Dot(r, r)) / bNorm;
  float * xs = x.data_block();
  float * rs = r.data_block();
  float * zs = z.data_block();
  float * ds = d.data_block();
  float * qs = q.data_block();
  for (; iteration < maximumIterations && residual > tolerance && rz > 0.0; ++iteration)
  {
    multiplyProjected(d, q);
    const double dq = Dot(d, q);
    if (!(dq > 0.0))
    {
      break;
    }
    const double alpha = rz / dq;
    // One pass over the nodes: the step, the preconditioned residual and the
    // two sums r.r and r.z, each sum still taken in index order.
    double rr = 0.0;
    double rzNext = 0.0;
    for (std::size_t p = 0; p < n; ++p)
    {
      for (std::size_t i = 3 * p; i < 3 * p + 3; ++i)
      {
        xs[i] = static_cast<float>(xs[i] + alpha * ds[i]);
        rs[i] = static_cast<float>(rs[i] - alpha * qs[i]);
      }
      preconditionNode(rs + 3 * p, zs + 3 * p, p);
      for (std::size_t i = 3 * p; i < 3 * p + 3; ++i)
      {
        rr += static_cast<double>(rs[i]) * rs[i];
        rzNext += static_cast<double>(rs[i]) * zs[i];
      }
    }
    residual = std::sqrt(rr) / bNorm;
    const double beta = rzNext / rz;
    rz = rzNext;
    for (std::size_t i = 0; i < 3 * n; ++i)
    {
      ds[i] = static_cast<float>(zs[i] + beta * ds[i]);
    }
  }
  return iteration;
}

void
TumorMassEffectGenerator::RefineDisplacementConjugateGradient()
{
  const char *                  caller = "[TumorMassEffectGenerator::RefineDisplacementConjugateGradient]";
  const LinearTetrahedralMesh & mesh = this->GetSolverMesh(caller);
  const std::size_t             n = mesh.GetNumberOfPoints();
  if (m_Forces.rows() != n || m_Forces.cols() != 3 || m_Displacement.rows() != n || m_NodeTypes.size() != n)
  {
    zelExceptionMacro(<< caller << " Forces of " << m_Forces.rows() << " x " << m_Forces.cols()
                      << " and displacement of " << m_Displacement.rows() << " rows for a mesh of " << n
                      << " points");
  }
  this->ComputeElementLabels();

  // The constrained system P K P u = P f, P the per-node projector onto the
  // free directions (none for fixed nodes, the tangent plane for sliding
  // ones), is symmetric and positive semi-definite; nodes that touch no stiff
  // element have a zero row and keep their start value.
  std::vector<float> projectors;
  this->ComputeConstraintProjectors(projectors);
  const auto project = [&projectors, n](vnl_vector<float> & v)
  {
    for (std::size_t p = 0; p < n; ++p)
    {
      ProjectNode(&projectors[9 * p], v.data_block() + 3 * p);
    }
  };

  // The iterations multiply by the assembled matrix, several times cheaper
  // than the element-by-element product. Preconditioner: the inverse 3x3
  // diagonal block of each node, projected.
  AssembledStiffness stiffness;
  this->AssembleStiffness(stiffness);
  std::vector<float> blocks;
  this->ComputeNodeDiagonalBlocks(blocks);
  std::vector<double> inverses(9 * n);
  ExecuteOnMeshWorkers(n,
                       [&blocks, &inverses](std::size_t begin, std::size_t end)
                       {
                         for (std::size_t p = begin; p < end; ++p)
                         {
                           double block[9];
                           for (unsigned i = 0; i < 9; ++i)
                           {
                             block[i] = blocks[9 * p + i];
                           }
                           InvertBlock(block, &inverses[9 * p]);
                         }
                       });
  // Point ids survive the moves of the mesh, so the increment of the previous
  // iteration, scaled to the present pressure, starts this one close to its
  // solution: the far field, which the preconditioner reaches last, changes little.
  vnl_vector<float> x(m_Displacement.data_block(), static_cast<unsigned>(3 * n));
  if (m_PreviousIncrement.rows() == n && m_PreviousIncrementPressure > 0.0)
  {
    x = vnl_vector<float>(m_PreviousIncrement.data_block(), static_cast<unsigned>(3 * n));
    x *= static_cast<float>(m_Pressure / m_PreviousIncrementPressure);
  }
  vnl_vector<float> b(m_Forces.data_block(), static_cast<unsigned>(3 * n));
  // Forces on nodes that touch no stiff element (inside the tumour cavity or
  // the CSF, where the smoothing of the forces spreads some) act on nothing
  // that resists: they are dropped, else the system has no solution.
  for (std::size_t p = 0; p < n; ++p)
  {
    const float * block = &blocks[9 * p];
    if (!(block[0] + block[4] + block[8] > 0.0f))
    {
      b[3 * p] = b[3 * p + 1] = b[3 * p + 2] = 0.0f;
    }
  }
  project(x);
  project(b);
  const double bNorm = std::sqrt(Dot(b, b));
  if (bNorm <= 0.0)
  {
    return;
  }
  double         residual = 0.0;
  const unsigned iteration = IterateConjugateGradient(
    stiffness, projectors, inverses, b, bNorm, x, m_ConjugateGradientIterations, m_ConjugateGradientResidual, residual);
  zelLogMacro(<< "    Conjugate gradient: " << iteration << " iterations, relative residual " << residual << "\n");
  m_Displacement.copy_in(x.data_block());
  m_PreviousIncrement = m_Displacement;
  m_PreviousIncrementPressure = m_Pressure;
  this->CleanUpDisplacement();
  this->ApplyDisplacementBoundaryConditions();
}
