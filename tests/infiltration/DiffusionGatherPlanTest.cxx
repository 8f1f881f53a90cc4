// The node-by-node term lists of the diffusion product against the cell-by-cell gather they
// replace, bit for bit, and the time step that reuses the operator's last product against the
// step that applies it anew.

#include "InfiltrationTestHelpers.h"

#include "infiltration/DiffusionGatherPlan.h"
#include "mesh/MeshWorkers.h"

#include <vtkCellType.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace quellix_test;

namespace
{

/** A lattice with cells appended that the kernels must treat like the others:
 * one that lists a point twice (flat, its point appears in two incidences),
 * one without four points (no incidences) and one more tetrahedron on the
 * last point, so that point counts differ from node to node. */
vtkSmartPointer<vtkUnstructuredGrid>
MakeIrregularLattice()
{
  auto            grid = MakeTetrahedralLattice(4, 3, 3);
  const vtkIdType twice[4] = { 5, 6, 5, 25 };
  grid->InsertNextCell(VTK_TETRA, 4, twice);
  const vtkIdType triangle[3] = { 1, 2, 7 };
  grid->InsertNextCell(VTK_TRIANGLE, 3, triangle);
  const vtkIdType last = grid->GetNumberOfPoints() - 1;
  const vtkIdType extra[4] = { last, 3, 17, 40 };
  grid->InsertNextCell(VTK_TETRA, 4, extra);
  return grid;
}

bool
SameBits(const std::vector<float> & a, const std::vector<float> & b)
{
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

} // namespace

TEST(DiffusionGatherPlan, ProductsCarryTheBitsOfTheCellByCellGather)
{
  LinearTetrahedralMesh mesh;
  mesh.SetVTKMesh(MakeIrregularLattice());
  const std::size_t n = mesh.GetNumberOfPoints();

  // Coefficients of mixed sign and magnitude, so that the order of the
  // additions shows in the bits.
  std::mt19937                          generator(11);
  std::uniform_real_distribution<float> coefficient(-1.0f, 1.0f);
  std::vector<float>                    stiffness(16 * mesh.GetNumberOfCells());
  for (float & k : stiffness)
    k = coefficient(generator) * std::pow(10.0f, coefficient(generator) * 6.0f);
  DiffusionGatherPlan plan;
  plan.Build(mesh, stiffness.data());
  ASSERT_EQ(plan.GetNumberOfPoints(), n);

  const float infinity = std::numeric_limits<float>::infinity();
  struct Case
  {
    const char *       Name;
    std::vector<float> Input;
  };
  std::vector<Case> cases;
  cases.push_back({ "random", std::vector<float>(n) });
  for (float & x : cases.back().Input)
    x = coefficient(generator);
  // Signed zeros (a product of -0.0 must not turn a sum's +0.0 into -0.0),
  // and values that make sums infinite or not a number, at the node listed
  // twice by the flat cell and elsewhere.
  cases.push_back({ "zeros", std::vector<float>(n, 0.0f) });
  for (std::size_t p = 0; p < n; p += 2)
    cases.back().Input[p] = -0.0f;
  cases.push_back({ "special", cases[0].Input });
  cases.back().Input[5] = std::numeric_limits<float>::quiet_NaN();
  cases.back().Input[6] = infinity;
  cases.back().Input[30] = -infinity;
  cases.back().Input[n - 1] = std::numeric_limits<float>::max();

  for (const Case & c : cases)
  {
    for (bool withDiagonal : { true, false })
    {
      std::vector<float> reference(n);
      GatherDiffusionProductByCells(mesh, stiffness.data(), c.Input.data(), reference.data(), withDiagonal, 0, n);
      // Ranges of every length modulo four and ranges that start mid-group,
      // as the worker shares cut them.
      for (std::size_t shares : { 1, 2, 3, 7, 13 })
      {
        std::vector<float> output(n, 7.0f);
        const std::size_t  step = n / shares;
        for (std::size_t s = 0; s < shares; ++s)
          plan.Multiply(c.Input.data(), output.data(), withDiagonal, s * step, s + 1 == shares ? n : (s + 1) * step);
        EXPECT_TRUE(SameBits(output, reference)) << c.Name << (withDiagonal ? " full" : " no diagonal") << ", "
                                                 << shares << " shares";
      }
    }
  }

  plan.Clear();
  EXPECT_EQ(plan.GetNumberOfPoints(), 0u);
}

TEST(DiffusionGatherPlan, TimeStepEqualsTheStepThatAppliesTheOperatorToEveryStart)
{
  // The step as it was written before the last product was reused: every
  // GMRES cycle and every residual applies the operator itself.
  const auto referenceStep = [](InfiltrationHarness & harness)
  {
    const vnl_vector<float> u = harness.m_Infiltration;
    vnl_vector<float>       x = harness.JacobiDiffusion(u);
    float                   residual = (u - harness.ImplicitDiffusion(x)).two_norm();
    for (int cycle = 0; cycle < 2; ++cycle)
    {
      vnl_vector<float> candidate = harness.SolveGMRES(x, u, 5);
      const float       candidateResidual = (u - harness.ImplicitDiffusion(candidate)).two_norm();
      if (candidateResidual < residual)
      {
        x = candidate;
        residual = candidateResidual;
      }
    }
    const double growth = harness.m_GrowthRate * harness.GetTimeStep();
    for (unsigned i = 0; i < x.size(); ++i)
    {
      const double value = x[i] + (1.0 - u[i]) * (growth * u[i]);
      x[i] = std::isfinite(value) ? static_cast<float>(std::min(1.0, std::max(0.0, value))) : 0.0f;
    }
    for (unsigned k = 0; k < harness.m_FixedNodes.GetSize(); ++k)
      x[static_cast<unsigned>(harness.m_FixedNodes[k])] = 1.0f;
    return x;
  };

  InfiltrationHarness harness;
  harness.SetWorkingMesh(MakeIrregularLattice());
  const std::array<unsigned, 3> size = { 7, 6, 6 };
  harness.SetLabelsOnly(MakeImage<LabelImage>(size,
                                              { 1, 1, 1 },
                                              { 0, 0, 0 },
                                              [](const LabelImage::IndexType & i)
                                              {
                                                const unsigned char labels[] = { 1, 2, 5, 1, 2, 1, 3 };
                                                return labels[(i[0] + 2 * i[1] + 3 * i[2]) % 7];
                                              }));
  harness.SetDTImage(MakeImage<TensorImage>(
    size,
    { 1, 1, 1 },
    { 0, 0, 0 },
    [](const TensorImage::IndexType & i)
    { return MakeTensor(0.3 + 0.05 * i[0], 0.02 * i[1], 0.01, 0.2 + 0.04 * i[2], -0.02, 0.15 + 0.03 * i[0]); }));
  harness.Prepare();
  const unsigned n = harness.Points();

  // Faint values without held nodes, where the cycles lower the residual and
  // are kept (at dt 1 the first is kept and the second rejected), and strong
  // diffusion of values up to 1 with held nodes, where the clamp bites and
  // both cycles are rejected: every branch of the reuse is taken.
  struct Case
  {
    double Dt;
    float  High;
    bool   Held;
  };
  for (const Case c : { Case{ 0.01, 2e-5f, false }, Case{ 1.0, 2e-5f, false }, Case{ 5.0, 1.0f, true } })
  {
    harness.SetTimeStep(c.Dt);
    harness.m_FixedNodes.Clear();
    if (c.Held)
    {
      harness.m_FixedNodes.Append(0);
      harness.m_FixedNodes.Append(static_cast<int32_t>(n / 2));
    }
    const vnl_vector<float> start = RandomVector(n, 3, c.High / 2, c.High);
    for (unsigned threads : { 1u, 2u, 8u })
    {
      WithThreads(threads,
                  [&]
                  {
                    harness.m_Infiltration = start;
                    const vnl_vector<float> expected = referenceStep(harness);
                    harness.m_Infiltration = start;
                    harness.UpdateInfiltration();
                    EXPECT_TRUE(SameBits(harness.m_Infiltration, expected)) << "dt " << c.Dt << ", " << threads
                                                                            << " threads";
                    return 0;
                  });
    }
  }
}
