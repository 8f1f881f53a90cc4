// The diffusion operators of the infiltration generator on small meshes: the
// element diffusion matrices and their label vote, the lumped mass and the
// diagonal, the stiffness products against a direct evaluation, the solvers
// and the time step.

#include "InfiltrationTestHelpers.h"

#include <vtkCellType.h>
#include <vtkPoints.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace quellix_test;

namespace
{

/** K u (or (K - diag K) u) straight from the element formula V (g_j . D g_i), in double. */
vnl_vector<double>
ReferenceProduct(InfiltrationHarness & harness, const vnl_vector<float> & u, bool withDiagonal)
{
  const LinearTetrahedralMesh & mesh = harness.Mesh();
  vnl_vector<double>            out(u.size(), 0.0);
  for (unsigned c = 0; c < mesh.GetNumberOfCells(); ++c)
  {
    if (!mesh.IsTetrahedron(c))
      continue;
    const vnl_matrix<float> g = mesh.GetShapeFunctionDerivatives(c);
    const auto &            d = harness.m_ElementTensors[c];
    const vtkIdType *       ids = mesh.GetCellPointIds(c);
    for (unsigned i = 0; i < 4; ++i)
    {
      double w[3] = { 0, 0, 0 };
      for (unsigned r = 0; r < 3; ++r)
        for (unsigned s = 0; s < 3; ++s)
          w[r] += static_cast<double>(d(r, s)) * g(i, s);
      for (unsigned j = 0; j < 4; ++j)
      {
        if (!withDiagonal && (j == i || ids[j] == ids[i]))
          continue;
        const double k = (g(j, 0) * w[0] + g(j, 1) * w[1] + g(j, 2) * w[2]) * mesh.GetVolume(c);
        out[ids[i]] += u[ids[j]] * k;
      }
    }
  }
  return out;
}

/** A lattice of cubes over a label image of mixed tissue and a tensor image that varies in space. */
void
SetUpMixedMedium(InfiltrationHarness & harness, int nx, int ny, int nz)
{
  harness.SetWorkingMesh(MakeTetrahedralLattice(nx, ny, nz, 1.0, { 0.5, 0.5, 0.5 }));
  const std::array<unsigned, 3> size = { unsigned(nx + 2), unsigned(ny + 2), unsigned(nz + 2) };
  harness.SetLabelsOnly(MakeImage<LabelImage>(size,
                                              { 1, 1, 1 },
                                              { 0, 0, 0 },
                                              [](const LabelImage::IndexType & i)
                                              {
                                                const unsigned char labels[] = { 1, 2, 5, 3, 1, 2, 4, 1, 1 };
                                                return labels[(i[0] + 2 * i[1] + 3 * i[2]) % 9];
                                              }));
  harness.SetDTImage(MakeImage<TensorImage>(
    size,
    { 1, 1, 1 },
    { 0, 0, 0 },
    [](const TensorImage::IndexType & i)
    { return MakeTensor(0.2 + 0.05 * i[0], 0.01 * i[1], 0.02, 0.15 + 0.03 * i[2], -0.01, 0.1 + 0.02 * i[0]); }));
  harness.Prepare();
}

double
MaxDifference(const vnl_vector<float> & a, const vnl_vector<double> & b)
{
  double m = 0.0;
  for (unsigned i = 0; i < a.size(); ++i)
    m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

} // namespace

TEST(DiffusionOperators, ElementTensorFollowsTheVertexVote)
{
  // One tetrahedron with a vertex on each of four voxels, one far outside
  // the images, and a triangle cell.
  auto points = vtkSmartPointer<vtkPoints>::New();
  points->SetDataTypeToDouble();
  const double corners[4][3] = { { 0, 0, 0 }, { 4, 0, 0 }, { 0, 4, 0 }, { 0, 0, 4 } };
  for (const auto & c : corners)
    points->InsertNextPoint(c);
  for (const auto & c : corners)
    points->InsertNextPoint(c[0] + 100, c[1], c[2]);
  auto grid = vtkSmartPointer<vtkUnstructuredGrid>::New();
  grid->SetPoints(points);
  const vtkIdType inside[4] = { 0, 1, 2, 3 }, outside[4] = { 4, 5, 6, 7 }, triangle[3] = { 0, 1, 2 };
  grid->InsertNextCell(VTK_TETRA, 4, inside);
  grid->InsertNextCell(VTK_TETRA, 4, outside);
  grid->InsertNextCell(VTK_TRIANGLE, 3, triangle);

  const DiffusionTensor t = MakeTensor(0.3, 0.05, 0.02, 0.2, 0.01, 0.1);
  auto                  labels = MakeImage<LabelImage>(
    { 6, 6, 6 }, { 1, 1, 1 }, { 0, 0, 0 }, [](const LabelImage::IndexType &) { return (unsigned char)0; });
  InfiltrationHarness harness;
  harness.SetWorkingMesh(grid);
  harness.SetLabelsOnly(labels);
  harness.SetDTImage(MakeConstantTensorImage({ 6, 6, 6 }, t));

  const auto  tm = t.GetMatrix();
  const float md2 = static_cast<float>(2.0 * (0.3 + 0.2 + 0.1) / 3.0);
  const std::vector<std::pair<std::array<unsigned char, 4>, int>> cases = {
    { { 1, 1, 1, 1 }, 1 }, { { 2, 2, 2, 2 }, 2 }, { { 5, 5, 5, 5 }, 5 }, { { 3, 3, 3, 3 }, 3 },
    { { 4, 4, 4, 4 }, 4 }, { { 0, 0, 0, 0 }, 0 }, { { 1, 1, 2, 2 }, 1 }, { { 2, 5, 5, 2 }, 2 },
    { { 0, 1, 0, 1 }, 0 }, { { 3, 1, 2, 4 }, 1 }, { { 5, 5, 5, 1 }, 5 }, { { 4, 4, 1, 1 }, 1 },
  };
  for (const auto & c : cases)
  {
    for (unsigned k = 0; k < 4; ++k)
    {
      LabelImage::IndexType index = { { long(corners[k][0]), long(corners[k][1]), long(corners[k][2]) } };
      labels->SetPixel(index, c.first[k]);
    }
    labels->Modified();
    const auto d = harness.ComputeElementDiffusionTensor(0);
    for (unsigned r = 0; r < 3; ++r)
      for (unsigned s = 0; s < 3; ++s)
      {
        float expected = 0.0f;
        if (c.second == 1)
          expected = 20.0f * tm(r, s);
        else if (c.second == 2 && r == s)
          expected = md2;
        else if (c.second == 5 && r == s)
          expected = 20.0f;
        if (r == s)
          expected += 1e-5f;
        EXPECT_FLOAT_EQ(d(r, s), expected) << "labels " << int(c.first[0]) << int(c.first[1]) << int(c.first[2])
                                           << int(c.first[3]) << " element " << r << s;
      }
  }

  // Off the images every vertex votes for the background: only the floor.
  const auto off = harness.ComputeElementDiffusionTensor(1);
  for (unsigned r = 0; r < 3; ++r)
    for (unsigned s = 0; s < 3; ++s)
      EXPECT_FLOAT_EQ(off(r, s), r == s ? 1e-5f : 0.0f);

  // A cell without four points gets nothing, not even the floor.
  EXPECT_EQ(harness.ComputeElementDiffusionTensor(2), TumorEdemaInfiltrationGenerator::TensorMatrixType(0.0f));

  labels->SetPixel({ { 0, 4, 0 } }, 7);
  labels->Modified();
  EXPECT_EQ(ExceptionMessage([&] { harness.ComputeElementDiffusionTensor(0); }), "Unexpected label value: 7");
}

TEST(DiffusionOperators, LumpedMassAndDiagonalCoverEveryCellAndIsolatedNodes)
{
  // A unit cube of six tetrahedra (points 0..7), a triangle on points 0, 1, 8
  // and a point 9 in no cell at all.
  auto grid = MakeTetrahedralLattice(1, 1, 1, 1.0, { 1, 1, 1 });
  grid->GetPoints()->InsertNextPoint(2.5, 1, 1);
  grid->GetPoints()->InsertNextPoint(2.5, 2, 2);
  const vtkIdType triangle[3] = { 0, 1, 8 };
  grid->InsertNextCell(VTK_TRIANGLE, 3, triangle);

  InfiltrationHarness harness;
  harness.SetWorkingMesh(grid);
  harness.SetLabelsOnly(MakeImage<LabelImage>(
    { 4, 4, 4 }, { 1, 1, 1 }, { 0, 0, 0 }, [](const LabelImage::IndexType &) { return (unsigned char)2; }));
  harness.SetDTImage(MakeConstantTensorImage({ 4, 4, 4 }, DiffusionTensor::Isotropic(0.3)));
  harness.Prepare();

  ASSERT_EQ(harness.m_LumpedMass.GetSize(), 10u);
  double total = 0.0;
  for (unsigned p = 0; p < 8; ++p)
    total += harness.m_LumpedMass[p];
  EXPECT_NEAR(total, 1.0, 1e-9);
  // Corners 0 and 7 lie in all six tetrahedra of volume 1/6; 0 also gets a
  // quarter of the triangle's 1e-10.
  EXPECT_NEAR(harness.m_LumpedMass[0], 0.25 + 1.25e-10, 1e-12);
  EXPECT_NEAR(harness.m_LumpedMass[7], 0.25 + 1e-10, 1e-12);
  EXPECT_DOUBLE_EQ(harness.m_LumpedMass[8], 1e-10 + 0.25e-10);
  EXPECT_DOUBLE_EQ(harness.m_LumpedMass[9], 1e-10);
  EXPECT_DOUBLE_EQ(harness.m_DiffusionDiagonal[8], 1e-10);
  EXPECT_DOUBLE_EQ(harness.m_DiffusionDiagonal[9], 1e-10);

  // The diagonal is the product's diagonal part: K e_p at p.
  for (unsigned p = 0; p < 8; ++p)
  {
    vnl_vector<float> unit(10, 0.0f);
    unit[p] = 1.0f;
    const vnl_vector<double> column = ReferenceProduct(harness, unit, true);
    EXPECT_NEAR(harness.m_DiffusionDiagonal[p], column[p] + 1e-10, 1e-7 * column[p]) << p;
    EXPECT_GT(column[p], 0.0);
  }

  // The isolated point: unchanged by the implicit operator, b / (1 + dt) after a Jacobi sweep.
  harness.SetTimeStep(0.1);
  vnl_vector<float> x = RandomVector(10, 3, 0.2f, 0.8f);
  x[9] = 0.7f;
  EXPECT_EQ(harness.ImplicitDiffusion(x)[9], 0.7f);
  vnl_vector<float> b(10, 0.0f);
  b[9] = 1e-4f;
  EXPECT_FLOAT_EQ(harness.JacobiDiffusion(b)[9], (1e-4f / 1.1f + 1e-4f) / 2.0f);
}

TEST(DiffusionOperators, ProductsMatchTheElementFormula)
{
  InfiltrationHarness harness;
  SetUpMixedMedium(harness, 4, 3, 3);
  const unsigned n = harness.Points();

  const vnl_vector<float>  u = RandomVector(n, 11, -1.0f, 1.0f);
  const vnl_vector<float>  full = harness.ProductDiffusion(u);
  const vnl_vector<float>  noDiagonal = harness.ProductDiffusionNoDiagonal(u);
  const vnl_vector<double> fullReference = ReferenceProduct(harness, u, true);
  const vnl_vector<double> noDiagonalReference = ReferenceProduct(harness, u, false);
  const double             scale = fullReference.inf_norm() + noDiagonalReference.inf_norm();
  ASSERT_GT(scale, 1.0);
  EXPECT_LT(MaxDifference(full, fullReference), 1e-5 * scale);
  EXPECT_LT(MaxDifference(noDiagonal, noDiagonalReference), 1e-5 * scale);

  // The difference of the two is the diagonal times u; the diffusion of a
  // constant vanishes (the shape functions sum to one).
  for (unsigned i = 0; i < n; ++i)
    EXPECT_NEAR(full[i] - noDiagonal[i], (harness.m_DiffusionDiagonal[i] - 1e-10) * u[i], 1e-5 * scale) << i;
  const vnl_vector<float> constant = harness.ProductDiffusion(vnl_vector<float>(n, 0.6f));
  EXPECT_LT(constant.inf_norm(), 1e-5 * scale);
}

TEST(DiffusionOperators, ResultsCarryTheSameBitsForAnyThreadCount)
{
  InfiltrationHarness harness;
  SetUpMixedMedium(harness, 9, 8, 8);
  const unsigned n = harness.Points();
  for (unsigned p = 0; p < n; p += 37)
    harness.m_FixedNodes.Append(static_cast<int32_t>(p));
  const vnl_vector<float> u = RandomVector(n, 5);

  struct Results
  {
    vnl_vector<float> Full, NoDiagonal, Step;
  };
  auto run = [&]
  {
    Results r;
    r.Full = harness.ProductDiffusion(u);
    r.NoDiagonal = harness.ProductDiffusionNoDiagonal(u);
    harness.m_Infiltration = u;
    harness.UpdateInfiltration();
    r.Step = harness.m_Infiltration;
    return r;
  };
  const Results reference = WithThreads(1, run);
  for (unsigned threads : { 2u, 8u, 16u })
  {
    const Results r = WithThreads(threads, run);
    EXPECT_TRUE(SameBits(r.Full, reference.Full)) << threads << " threads";
    EXPECT_TRUE(SameBits(r.NoDiagonal, reference.NoDiagonal)) << threads << " threads";
    EXPECT_TRUE(SameBits(r.Step, reference.Step)) << threads << " threads";
  }
}

TEST(DiffusionOperators, WrongLengthsAreRejectedBeforeAnyWork)
{
  InfiltrationHarness harness;
  SetUpMixedMedium(harness, 2, 2, 2);
  const unsigned          n = harness.Points();
  const vnl_vector<float> tooLong(n + 1, 0.5f);
  harness.m_Infiltration = RandomVector(n, 2);
  const vnl_vector<float> infiltration = harness.m_Infiltration;
  const DynArray<double>  mass = harness.m_LumpedMass;
  const DynArray<double>  diagonal = harness.m_DiffusionDiagonal;

  EXPECT_EQ(ExceptionMessage([&] { harness.ProductDiffusion(tooLong); }), "ProductDiffusion: invalid input size");
  EXPECT_EQ(ExceptionMessage([&] { harness.ProductDiffusionNoDiagonal(tooLong); }),
            "ProductDiffusionNoDiagonal: invalid input size");
  EXPECT_EQ(ExceptionMessage([&] { harness.ImplicitDiffusion(tooLong); }), "ImplicitDiffusion: invalid input");
  EXPECT_EQ(ExceptionMessage([&] { harness.JacobiDiffusion(tooLong); }), "JacobiDiffusion: invalid input");
  EXPECT_THROW(harness.SolveGMRES(tooLong, tooLong, 5), zel::Exception);

  EXPECT_TRUE(SameBits(harness.m_Infiltration, infiltration));
  for (unsigned i = 0; i < n; ++i)
  {
    EXPECT_EQ(harness.m_LumpedMass[i], mass[i]);
    EXPECT_EQ(harness.m_DiffusionDiagonal[i], diagonal[i]);
  }

  // Operators without their per-cell data say what is missing instead of reading past it.
  InfiltrationHarness bare;
  bare.SetWorkingMesh(MakeTetrahedralLattice(1, 1, 1));
  EXPECT_THROW(bare.ProductDiffusion(vnl_vector<float>(8, 0.0f)), zel::Exception);
  EXPECT_THROW(bare.JacobiDiffusion(vnl_vector<float>(8, 0.0f)), zel::Exception);
}

TEST(DiffusionOperators, JacobiStopsAfterOneSweepWhenSettledAndAfterFiveOtherwise)
{
  // Points in no cell: each sweep moves x half-way to b / (1 + dt).
  auto points = vtkSmartPointer<vtkPoints>::New();
  for (int p = 0; p < 5; ++p)
    points->InsertNextPoint(p, 0, 0);
  auto grid = vtkSmartPointer<vtkUnstructuredGrid>::New();
  grid->SetPoints(points);
  InfiltrationHarness harness;
  harness.SetWorkingMesh(grid);
  harness.Prepare();
  harness.SetTimeStep(0.1);

  auto sweeps = [](double b, int count)
  {
    const double z = b / 1.1;
    float        x = static_cast<float>(b);
    for (int s = 0; s < count; ++s)
      x = static_cast<float>((z + x) / 2.0);
    return x;
  };

  // The largest change of the first sweep, 1e-4 * 0.1 / 1.1, is below 1e-5.
  vnl_vector<float> settled(5, 0.0f);
  settled[0] = 1e-4f;
  settled[1] = 5e-5f;
  const vnl_vector<float> one = harness.JacobiDiffusion(settled);
  EXPECT_FLOAT_EQ(one[0], sweeps(1e-4f, 1));
  EXPECT_FLOAT_EQ(one[1], sweeps(5e-5f, 1));
  EXPECT_EQ(one[2], 0.0f);

  // Large values never settle: five sweeps, then the clean-up.
  vnl_vector<float> b(5);
  b[0] = 0.5f;
  b[1] = 0.8f;
  b[2] = 1.5f;
  b[3] = std::numeric_limits<float>::quiet_NaN();
  b[4] = 0.3f;
  harness.m_FixedNodes.Append(4);
  const vnl_vector<float> five = harness.JacobiDiffusion(b);
  EXPECT_FLOAT_EQ(five[0], sweeps(0.5f, 5));
  EXPECT_FLOAT_EQ(five[1], sweeps(0.8f, 5));
  EXPECT_NE(five[1], sweeps(0.8f, 6));
  EXPECT_EQ(five[2], 1.0f); // clamped
  EXPECT_EQ(five[3], 0.0f); // not finite
  EXPECT_EQ(five[4], 1.0f); // fixed
}

TEST(DiffusionOperators, GmresFromAZeroStartAnExactStartAndAClampedDirection)
{
  InfiltrationHarness harness;
  SetUpMixedMedium(harness, 4, 4, 3);
  harness.SetTimeStep(0.01);
  const unsigned n = harness.Points();

  // An exact start is its own answer.
  const vnl_vector<float> x0 = RandomVector(n, 8, 0.3f, 0.7f);
  const vnl_vector<float> b = harness.ImplicitDiffusion(x0);
  EXPECT_TRUE(SameBits(harness.SolveGMRES(x0, b, 5), x0));

  // From zero the cycle starts at r0 = b. With a residual norm below 0.001
  // the squared residual of the first step is already below the tolerance
  // 0.001 * beta, so the cycle takes that one step along b.
  vnl_vector<float>       small = RandomVector(n, 9, 1e-5f, 2e-5f);
  const vnl_vector<float> zero(n, 0.0f);
  const float             beta = small.two_norm();
  ASSERT_LT(beta, 1e-3f);
  const vnl_vector<float> v0 = small / beta;
  const vnl_vector<float> w = harness.ImplicitDiffusion(v0);
  const float             h00 = dot_product(w, v0);
  const float             h10 = (w - h00 * v0).two_norm();
  const float             y = h00 * beta / (h00 * h00 + h10 * h10);
  const vnl_vector<float> x = harness.SolveGMRES(zero, small, 5);
  for (unsigned i = 0; i < n; ++i)
    EXPECT_NEAR(x[i], y * v0[i], 1e-4 * std::abs(y * v0[i])) << i;
  EXPECT_LT((small - harness.ImplicitDiffusion(x)).two_norm(), beta);

  // A start above a zero right-hand side: r0 <= 0, and the clamp maps that
  // direction to zero. The cycle keeps its start instead of an arbitrary step.
  const vnl_vector<float> half(n, 0.5f);
  const vnl_vector<float> kept = harness.SolveGMRES(half, zero, 5);
  EXPECT_TRUE(SameBits(kept, half));
}

TEST(DiffusionOperators, TimeStepNeverKeepsAGmresCycleThatRaisesTheResidual)
{
  // Strong diffusion (large dt) leaves Jacobi far from the solution, where the
  // clamped operator sends unguarded GMRES cycles the wrong way.
  InfiltrationHarness harness;
  SetUpMixedMedium(harness, 5, 5, 4);
  harness.SetTimeStep(5.0);
  const unsigned n = harness.Points();
  const vnl_vector<float> u = RandomVector(n, 21, 0.0f, 1.0f);
  const vnl_vector<float> jacobi = harness.JacobiDiffusion(u);
  const float             jacobiResidual = (u - harness.ImplicitDiffusion(jacobi)).two_norm();

  vnl_vector<float> unguarded = jacobi;
  for (int cycle = 0; cycle < 2; ++cycle)
    unguarded = harness.SolveGMRES(unguarded, u, 5);
  const float unguardedResidual = (u - harness.ImplicitDiffusion(unguarded)).two_norm();

  harness.m_Infiltration = u;
  harness.m_GrowthRate = 0.0; // the step is then the solve alone, clamped
  harness.UpdateInfiltration();
  vnl_vector<float> solved = harness.m_Infiltration;
  const float       stepResidual = (u - harness.ImplicitDiffusion(solved)).two_norm();
  EXPECT_LE(stepResidual, jacobiResidual);
  EXPECT_LE(stepResidual, unguardedResidual);
}

TEST(DiffusionOperators, TimeStepGrowsLogisticallyAndHoldsFixedNodesAtOne)
{
  // Background everywhere: no diffusion but the floor, so the step is the growth alone.
  InfiltrationHarness harness;
  harness.SetWorkingMesh(MakeTetrahedralLattice(3, 3, 3, 1.0, { 0.5, 0.5, 0.5 }));
  harness.SetLabelsOnly(MakeImage<LabelImage>(
    { 5, 5, 5 }, { 1, 1, 1 }, { 0, 0, 0 }, [](const LabelImage::IndexType &) { return (unsigned char)0; }));
  harness.SetDTImage(MakeConstantTensorImage({ 5, 5, 5 }, DiffusionTensor::Isotropic(0.5)));
  harness.Prepare();
  harness.SetTimeStep(0.1);
  const unsigned n = harness.Points();
  harness.m_Infiltration = vnl_vector<float>(n, 0.5f);
  harness.m_FixedNodes.Append(0);
  harness.m_FixedNodes.Append(21);
  harness.m_Infiltration[0] = 1.0f;
  harness.m_Infiltration[21] = 1.0f;
  harness.m_Infiltration[5] = 0.1f;
  harness.UpdateInfiltration();
  for (unsigned i = 0; i < n; ++i)
  {
    if (i == 0 || i == 21)
      EXPECT_EQ(harness.m_Infiltration[i], 1.0f);
    else if (i == 5)
      EXPECT_NEAR(harness.m_Infiltration[i], 0.1 + 0.1 * 0.2 * 0.1 * 0.9, 1e-4);
    else
      EXPECT_NEAR(harness.m_Infiltration[i], 0.5 + 0.1 * 0.2 * 0.5 * 0.5, 1e-4) << i;
  }

  // Strong diffusion in the tumour would drain a lone fixed node; it stays at 1.
  InfiltrationHarness tumour;
  SetUpMixedMedium(tumour, 3, 3, 3);
  tumour.m_Infiltration = vnl_vector<float>(tumour.Points(), 0.0f);
  tumour.m_FixedNodes.Append(21);
  tumour.m_Infiltration[21] = 1.0f;
  tumour.UpdateInfiltration();
  EXPECT_EQ(tumour.m_Infiltration[21], 1.0f);
  for (unsigned i = 0; i < tumour.Points(); ++i)
  {
    EXPECT_GE(tumour.m_Infiltration[i], 0.0f);
    EXPECT_LE(tumour.m_Infiltration[i], 1.0f);
  }
  EXPECT_GT(tumour.m_Infiltration[22], 0.0f); // the tumour node spreads
}
