/*
 * Checks the finite element solver behind TumorMassEffectGenerator on small tetrahedral lattices,
 * mostly against slow references written out here or against rules the result must obey.
 * SolverHarness opens the protected state; a test sets a mesh, changes node labels, node types or
 * forces, then runs a product or a solver and reads the displacement. The products need
 * ComputeElementLabels to have run after SetMesh, while the Jacobi and GMRES solvers label the
 * elements themselves. Nodal vectors hold component a of point p at 3 * p + a, which is also the
 * row-major layout of the n x 3 force and displacement matrices.
 */
#include "masseffect/TumorMassEffectGenerator.h"

#include "../mesh/TetrahedralLattice.h"
#include "common/Exception.h"

#include <gtest/gtest.h>
#include <vnl/vnl_inverse.h>
#include <vnl/vnl_matrix_fixed.h>
#include <itkBSplineInterpolateImageFunction.h>
#include <itkMultiThreaderBase.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace
{

/** Opens the solver's state to the tests. */
class SolverHarness : public TumorMassEffectGenerator
{
public:
  using TumorMassEffectGenerator::ApplyDisplacementBoundaryConditions;
  using TumorMassEffectGenerator::CleanUpDisplacement;
  using TumorMassEffectGenerator::m_BrainDistanceMap;
  using TumorMassEffectGenerator::m_BrainElasticity;
  using TumorMassEffectGenerator::m_Displacement;
  using TumorMassEffectGenerator::m_ElementLabels;
  using TumorMassEffectGenerator::m_Forces;
  using TumorMassEffectGenerator::m_NodeLabels;
  using TumorMassEffectGenerator::m_NodeTypes;
  using TumorMassEffectGenerator::m_StiffTissueElasticity;
  using TumorMassEffectGenerator::SmoothNodeVectors;
  using TumorMassEffectGenerator::AssembledStiffness;
  using TumorMassEffectGenerator::AssembleStiffness;
  using TumorMassEffectGenerator::ComputeConstraintProjectors;
  using TumorMassEffectGenerator::MultiplyAssembled;
  using TumorMassEffectGenerator::IterateConjugateGradient;
  using TumorMassEffectGenerator::m_Pressure;

  /** Makes the grid the current mesh with every node free and of the given label. */
  void SetMesh(vtkUnstructuredGrid * grid, unsigned char label = 1)
  {
    // The harness replaces the solver's raw mesh pointer, so the old mesh must be freed first, and
    // references obtained from Mesh() before this call dangle afterwards. Element labels and the
    // displacement are left as they were, which lets a test see whether a solver reuses stale
    // labels.
    delete m_CurrentMesh;
    m_CurrentMesh = new LinearTetrahedralMesh;
    m_CurrentMesh->SetVTKMesh(grid);
    const unsigned n = static_cast<unsigned>(grid->GetNumberOfPoints());
    // Labels, types and forces are sized to the new point count together, because the solver
    // rejects arrays that do not match the mesh. Tests that change them must do so after SetMesh,
    // or their values are overwritten here.
    m_NodeLabels.Initialize(n, label);
    m_NodeTypes.assign(n, 0);
    m_Forces.set_size(n, 3);
    m_Forces.fill(0.0f);
  }
  // Both accessors dereference the current mesh, so they may be called only after SetMesh.
  const LinearTetrahedralMesh & Mesh() const { return *m_CurrentMesh; }
  unsigned                      Points() const { return static_cast<unsigned>(m_CurrentMesh->GetNumberOfPoints()); }
};

// Values lie in [-1, 1) and depend only on the seed within one build. The standard fixes the
// generator's sequence but not the distribution's, so another standard library may give other
// numbers; a test should compare two computations on the same vector and not rely on particular
// values.
vnl_vector<float>
RandomVector(unsigned size, unsigned seed)
{
  std::mt19937                          generator(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  vnl_vector<float>                     v(size);
  for (unsigned i = 0; i < size; ++i)
    v[i] = value(generator);
  return v;
}

/** Labels 1, 2 and 4 everywhere, with some CSF (3) and tumour (5) nodes. */
void
MixLabels(SolverHarness & solver)
{
  for (unsigned p = 0; p < solver.Points(); ++p)
  {
    // Because 7 and 9 have no common factor, nine consecutive points visit every table entry once:
    // points 0 to 8 get 1, 5, 3, 4, 2, 1, 2, 1, 1. Neighbouring points thus differ, and the
    // elements end up with varied majorities.
    const unsigned char labels[] = { 1, 2, 1, 4, 1, 3, 2, 5, 1 };
    solver.m_NodeLabels[p] = labels[(7 * p) % 9];
  }
}

/** K u from the element blocks V B_i^T D B_j, accumulated cell by cell in double. */
vnl_vector<double>
ReferenceProduct(SolverHarness & solver, const vnl_vector<float> & u, bool withDiagonal)
{
  // The element labels must be current, since the material of each cell is looked up by them.
  // Accumulating in double keeps the rounding of this reference well below the float rounding of
  // the products it is compared with.
  const LinearTetrahedralMesh & mesh = solver.Mesh();
  vnl_vector<double>            out(u.size(), 0.0);
  for (unsigned c = 0; c < mesh.GetNumberOfCells(); ++c)
  {
    const unsigned char label = solver.m_ElementLabels[c];
    // Skipping label 3 makes this a valid reference only while the solver has no CSF elasticity
    // set; the tests that set one compare with ProductKu or with rows built from the mesh instead.
    if (!mesh.IsTetrahedron(c) || label == 3 || label == 5)
      continue;
    const vnl_matrix<float> & material = label == 4 ? solver.m_StiffTissueElasticity : solver.m_BrainElasticity;
    vnl_matrix<double>        d(6, 6);
    for (unsigned r = 0; r < 6; ++r)
      for (unsigned s = 0; s < 6; ++s)
        d(r, s) = material(r, s);
    const vnl_matrix<float> g = mesh.GetShapeFunctionDerivatives(c);
    // Maps the displacement of corner k to strain. The last three rows are the xy, xz and yz
    // shears, each the full sum such as du_x/dy + du_y/dx and not half of it. That convention is
    // why the shear diagonal of the material matrix is mu and not 2 mu; the two must change
    // together.
    auto                    strainBlock = [&](unsigned k)
    {
      vnl_matrix<double> b(6, 3, 0.0);
      b(0, 0) = g(k, 0);
      b(1, 1) = g(k, 1);
      b(2, 2) = g(k, 2);
      b(3, 0) = g(k, 1);
      b(3, 1) = g(k, 0);
      b(4, 0) = g(k, 2);
      b(4, 2) = g(k, 0);
      b(5, 1) = g(k, 2);
      b(5, 2) = g(k, 1);
      return b;
    };
    const vtkIdType * ids = mesh.GetCellPointIds(c);
    for (unsigned i = 0; i < 4; ++i)
      for (unsigned j = 0; j < 4; ++j)
      {
        // Comparing point ids as well as corner numbers also leaves out blocks of a cell that
        // lists one point twice, because such a block acts from a node onto itself and belongs to
        // the diagonal.
        if (!withDiagonal && (i == j || ids[i] == ids[j]))
          continue;
        // Shape function derivatives are constant inside a linear tetrahedron, so multiplying by
        // the volume gives the exact integral and no quadrature is needed.
        const vnl_matrix<double> k = mesh.GetVolume(c) * strainBlock(i).transpose() * d * strainBlock(j);
        for (unsigned a = 0; a < 3; ++a)
          for (unsigned b = 0; b < 3; ++b)
            out[3 * ids[i] + a] += k(a, b) * u[3 * ids[j] + b];
      }
  }
  return out;
}

// Largest absolute difference over the entries; the float operand is promoted, so the subtraction
// itself happens in double. The result is absolute, and callers scale their bound by the norm of
// the reference.
double
MaxDifference(const vnl_vector<float> & a, const vnl_vector<double> & b)
{
  double m = 0.0;
  for (unsigned i = 0; i < a.size(); ++i)
    m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

TEST(TumorMassEffectSolver, MaterialMatricesFollowTheLameConstants)
{
  // E = 1, nu = 0.25: mu = lambda = 0.4.
  const vnl_matrix<float> d = TumorMassEffectGenerator::ComputeElasticityMatrix(1.0, 0.25);
  for (unsigned i = 0; i < 6; ++i)
    for (unsigned j = 0; j < 6; ++j)
    {
      float expected = 0.0f;
      if (i < 3 && j < 3)
        expected = i == j ? 1.2f : 0.4f;
      else if (i == j)
        expected = 0.4f;
      EXPECT_FLOAT_EQ(d(i, j), expected) << i << ", " << j;
    }

  SolverHarness solver;
  // With E = 694 and nu = 0.4 the factors are 1 + nu = 1.4 and 1 - 2 nu = 0.2, giving about 1487.1
  // for the normal diagonal, 991.4 for the normal coupling and 247.9 for shear.
  EXPECT_FLOAT_EQ(solver.m_BrainElasticity(0, 0), static_cast<float>(694.0 * 0.6 / (1.4 * 0.2)));
  EXPECT_FLOAT_EQ(solver.m_BrainElasticity(0, 1), static_cast<float>(0.4 * 694.0 / (1.4 * 0.2)));
  EXPECT_FLOAT_EQ(solver.m_BrainElasticity(3, 3), static_cast<float>(694.0 / 2.8));
  EXPECT_EQ(solver.m_StiffTissueElasticity, TumorMassEffectGenerator::ComputeElasticityMatrix(200000.0, 0.4));

  solver.SetBrainElasticity(0.000694, 0.4);
  EXPECT_EQ(solver.m_BrainElasticity, TumorMassEffectGenerator::ComputeElasticityMatrix(0.000694, 0.4));
  solver.SetStiffTissueElasticity(0.2, 0.3);
  EXPECT_EQ(solver.m_StiffTissueElasticity, TumorMassEffectGenerator::ComputeElasticityMatrix(0.2, 0.3));

  // An incompressible, inverted or stiffness-free material has no finite matrix.
  for (const auto & bad : { std::make_pair(1.0, 0.5),
                            std::make_pair(1.0, -1.0),
                            std::make_pair(0.0, 0.3),
                            std::make_pair(std::nan(""), 0.3) })
  {
    // Poisson ratio 0.5 makes 1 - 2 nu zero and -1 makes 1 + nu zero, both of them divisors in the
    // matrix. The NaN case matters because NaN fails every ordered comparison, so a check written
    // as "reject if E <= 0" would let it through.
    EXPECT_THROW(solver.SetBrainElasticity(bad.first, bad.second), zel::Exception) << bad.first << " " << bad.second;
    EXPECT_THROW(solver.SetStiffTissueElasticity(bad.first, bad.second), zel::Exception);
  }
  // A rejected value must leave the previous material in force, so the setter has to validate
  // before it assigns.
  EXPECT_EQ(solver.m_BrainElasticity, TumorMassEffectGenerator::ComputeElasticityMatrix(0.000694, 0.4));
}

// The table covers clear majorities and ties: { 1, 1, 2, 2 } ties two against two and gives 1,
// while { 2, 1, 0, 3 } ties four ways and gives 0, so label 0 competes like the others.
TEST(TumorMassEffectSolver, ElementLabelIsTheMajorityWithTheSmallestOnATie)
{
  const std::vector<std::pair<std::array<unsigned char, 4>, unsigned char>> cases = {
    { { 1, 1, 2, 2 }, 1 }, { { 4, 4, 4, 5 }, 4 }, { { 3, 5, 5, 3 }, 3 },
    { { 2, 0, 2, 1 }, 2 }, { { 5, 5, 5, 5 }, 5 }, { { 2, 1, 0, 3 }, 0 },
  };
  // One separate unit tetrahedron per case.
  auto points = vtkSmartPointer<vtkPoints>::New();
  auto grid = vtkSmartPointer<vtkUnstructuredGrid>::New();
  // The grid shares the points object rather than taking a snapshot, so points inserted in the
  // loop below still belong to it.
  grid->SetPoints(points);
  grid->Allocate(8);
  for (unsigned c = 0; c < cases.size(); ++c)
  {
    const double x = 3.0 * c;
    points->InsertNextPoint(x, 0, 0);
    points->InsertNextPoint(x + 1, 0, 0);
    points->InsertNextPoint(x, 1, 0);
    points->InsertNextPoint(x, 0, 1);
    // The corners are listed out of ascending order, while the labels are later written by point
    // id 4 * c + k. The majority does not depend on corner order, so both views must give the same
    // element label.
    const vtkIdType ids[4] = { 4 * c + 3, 4 * c + 1, 4 * c + 2, 4 * c };
    grid->InsertNextCell(VTK_TETRA, 4, ids);
  }
  SolverHarness solver;
  solver.SetMesh(grid);
  for (unsigned c = 0; c < cases.size(); ++c)
    for (unsigned k = 0; k < 4; ++k)
      solver.m_NodeLabels[4 * c + k] = cases[c].first[k];
  solver.ComputeElementLabels();
  ASSERT_EQ(solver.m_ElementLabels.GetSize(), cases.size());
  for (unsigned c = 0; c < cases.size(); ++c)
    EXPECT_EQ(solver.m_ElementLabels[c], cases[c].second) << "case " << c;

  // One label more than there are points must be refused; here that is 25 labels for 24 points.
  solver.m_NodeLabels.Append(1);
  EXPECT_THROW(solver.ComputeElementLabels(), zel::Exception);
}

// Each solver labels the cells of the mesh it is given, also when a new mesh
// has as many cells as the old one: here the same tetrahedra in reverse order.
TEST(TumorMassEffectSolver, EverySolverRelabelsTheCurrentMesh)
{
  // Both grids share the same points and differ only in cell order, so point labels mean the same
  // in each and the element labels of the second must be the first list reversed.
  const vtkSmartPointer<vtkUnstructuredGrid> forward = quellix_test::MakeTetrahedralLattice(2, 2, 2);
  auto                                       reversed = vtkSmartPointer<vtkUnstructuredGrid>::New();
  reversed->SetPoints(forward->GetPoints());
  reversed->Allocate(forward->GetNumberOfCells());
  auto ids = vtkSmartPointer<vtkIdList>::New();
  for (vtkIdType c = forward->GetNumberOfCells() - 1; c >= 0; --c)
  {
    forward->GetCellPoints(c, ids);
    reversed->InsertNextCell(forward->GetCellType(c), ids);
  }

  // The two solvers are run separately, each on a fresh harness, because labels computed by one
  // would hide a missing relabelling in the other.
  const std::pair<const char *, void (SolverHarness::*)()> solvers[] = {
    { "Jacobi", &SolverHarness::SolveDisplacementJacobi },
    { "GMRES", &SolverHarness::RefineDisplacementGMRES },
  };
  for (const auto & solve : solvers)
  {
    SolverHarness                           solver;
    std::vector<std::vector<unsigned char>> labels;
    for (vtkUnstructuredGrid * grid : { forward.GetPointer(), reversed.GetPointer() })
    {
      // The same harness takes both meshes in turn, so the labels of the first are still stored
      // when the second is solved. The cell counts agree, hence a size check alone could not tell
      // that they are stale.
      solver.SetMesh(grid);
      MixLabels(solver);
      // GMRES runs here without a Jacobi solve before it, so the displacement has to be given its
      // size and a start value by hand.
      solver.m_Displacement.set_size(solver.Points(), 3);
      solver.m_Displacement.fill(0.0f);
      (solver.*solve.second)();
      labels.emplace_back(solver.m_ElementLabels.GetSize());
      for (unsigned c = 0; c < solver.m_ElementLabels.GetSize(); ++c)
        labels.back()[c] = solver.m_ElementLabels[c];
    }
    ASSERT_EQ(labels[0].size(), static_cast<std::size_t>(forward->GetNumberOfCells())) << solve.first;
    // A precondition of the test: if the label list read the same in both directions, stale labels
    // would also pass the final comparison.
    ASSERT_NE(labels[0], std::vector<unsigned char>(labels[0].rbegin(), labels[0].rend())) << solve.first;
    EXPECT_EQ(labels[1], std::vector<unsigned char>(labels[0].rbegin(), labels[0].rend())) << solve.first;
  }
}

// Compares both products with the block-by-block reference on mixed materials. The bounds are
// relative to the largest reference entry, since single entries may nearly cancel and have a large
// relative error of their own.
TEST(TumorMassEffectSolver, ProductsEqualTheSumOfElementBlocks)
{
  SolverHarness solver;
  solver.SetMesh(quellix_test::MakeTetrahedralLattice(3, 2, 2, 1.5));
  MixLabels(solver);
  solver.ComputeElementLabels();
  const vnl_vector<float> u = RandomVector(3 * solver.Points(), 11U);

  const vnl_vector<float>  full = solver.ProductKu(u);
  const vnl_vector<double> fullReference = ReferenceProduct(solver, u, true);
  EXPECT_LT(MaxDifference(full, fullReference), 1e-5 * fullReference.inf_norm());

  const vnl_vector<float>  offDiagonal = solver.ProductKuNoDiagonal(u);
  const vnl_vector<double> offDiagonalReference = ReferenceProduct(solver, u, false);
  EXPECT_LT(MaxDifference(offDiagonal, offDiagonalReference), 1e-5 * offDiagonalReference.inf_norm());

  // A displacement of one node: the off-diagonal product leaves that node out.
  vnl_vector<float> single(u.size(), 0.0f);
  // Sets the x and z components of point 17, one of the lattice's 4 * 3 * 3 = 36 points.
  single[3 * 17] = 1.0f;
  single[3 * 17 + 2] = -0.5f;
  const vnl_vector<float> a = solver.ProductKu(single);
  const vnl_vector<float> b = solver.ProductKuNoDiagonal(single);
  // The omitted diagonal block maps a node's displacement only onto itself. With one node
  // displaced, the two products must therefore agree at all other nodes, while node 17 itself gets
  // exactly zero from the off-diagonal product.
  for (unsigned i = 0; i < u.size(); ++i)
  {
    if (i / 3 == 17)
      EXPECT_EQ(b[i], 0.0f);
    else
      EXPECT_NEAR(a[i], b[i], 1e-4 * a.inf_norm());
  }
}

// Translations and small rotations produce no strain, so the element forces must cancel at every
// node. This catches errors in the derivatives or in the shear rows that a comparison of two
// similarly wrong products would miss.
TEST(TumorMassEffectSolver, RigidMotionsCarryNoElasticForce)
{
  SolverHarness solver;
  solver.SetMesh(quellix_test::MakeTetrahedralLattice(3, 3, 2, 2.0, { 10.0, 20.0, 30.0 }));
  solver.ComputeElementLabels();
  const unsigned n = solver.Points();

  vnl_vector<float> translation(3 * n);
  vnl_vector<float> rotation(3 * n);
  const double      omega[3] = { 0.01, -0.02, 0.015 };
  for (unsigned p = 0; p < n; ++p)
  {
    const double * x = solver.Mesh().GetPointCoordinates(p);
    // The reference point (13, 23, 32) is the centre of a lattice that starts at (10, 20, 30) and
    // spans 6, 6 and 4. Rotating about the centre keeps the displacements small, and with them the
    // float rounding. The linear field is used because a finite rotation has a nonzero strain in
    // the linear theory.
    const double   r[3] = { x[0] - 13.0, x[1] - 23.0, x[2] - 32.0 };
    translation[3 * p] = 0.3f;
    translation[3 * p + 1] = -0.2f;
    translation[3 * p + 2] = 0.5f;
    // omega x r: an infinitesimal rotation.
    rotation[3 * p] = static_cast<float>(omega[1] * r[2] - omega[2] * r[1]);
    rotation[3 * p + 1] = static_cast<float>(omega[2] * r[0] - omega[0] * r[2]);
    rotation[3 * p + 2] = static_cast<float>(omega[0] * r[1] - omega[1] * r[0]);
  }
  // The force scale of a deformation of the same size.
  const vnl_vector<float> random = RandomVector(3 * n, 5U);
  // The cancellation is never exact in float, so it is judged against the force of a random field
  // scaled to the same two-norm as the rigid one.
  for (const vnl_vector<float> * rigid : { &translation, &rotation })
  {
    const float scale = solver.ProductKu(random * (rigid->two_norm() / random.two_norm())).two_norm();
    EXPECT_LT(solver.ProductKu(*rigid).two_norm(), 1e-5f * scale);
  }
  // Without the diagonal blocks the cancellation fails and a translation yields large forces. This
  // shows that the small values above come from terms balancing and not from a product that
  // returns next to nothing.
  EXPECT_GT(solver.ProductKuNoDiagonal(translation).two_norm(), 0.1f * solver.ProductKu(random).two_norm());
}

// Follows the required order of calls: a product needs a mesh first and element labels second, and
// only then is the vector length the thing being tested. The messages are compared literally, so
// their text, including the method name, is part of the contract.
TEST(TumorMassEffectSolver, ProductsRejectWrongLengthsAndShortcutZero)
{
  SolverHarness solver;
  EXPECT_THROW(solver.ProductKu(vnl_vector<float>(3, 1.0f)), zel::Exception) << "no mesh yet";

  solver.SetMesh(quellix_test::MakeTetrahedralLattice(1, 1, 1));
  EXPECT_THROW(solver.ProductKu(RandomVector(24, 1U)), zel::Exception) << "element labels not computed";
  solver.ComputeElementLabels();

  const vnl_vector<float> shortVector(3 * 8 - 1, 1.0f);
  try
  {
    solver.ProductKu(shortVector);
    FAIL();
  }
  catch (const std::runtime_error & e)
  {
    EXPECT_STREQ(e.what(), "[TumorMassEffectGenerator::ProductKu] Invalid vector input");
  }
  try
  {
    solver.ProductKuNoDiagonal(shortVector);
    FAIL();
  }
  catch (const std::runtime_error & e)
  {
    EXPECT_STREQ(e.what(), "[TumorMassEffectGenerator::ProductKuNoDiagonal] Invalid vector input");
  }

  // Inputs this small are treated as zero and give an exact zero vector. The off-diagonal product
  // is the telling one, because this input is a uniform translation, which otherwise produces
  // forces once the diagonal is left out.
  const vnl_vector<float> tiny(24, 1e-12f);
  EXPECT_EQ(solver.ProductKu(tiny), vnl_vector<float>(24, 0.0f));
  EXPECT_EQ(solver.ProductKuNoDiagonal(tiny), vnl_vector<float>(24, 0.0f));
}

// With neither material contributing, K is zero and the product must be exactly zero, not merely
// small. The solvers must still return finite values although no node block can be inverted.
TEST(TumorMassEffectSolver, CsfAndTumourElementsCarryNoStiffness)
{
  for (unsigned char label : { 3, 5 })
  {
    SolverHarness solver;
    solver.SetMesh(quellix_test::MakeTetrahedralLattice(2, 2, 1), label);
    solver.ComputeElementLabels();
    const unsigned n = solver.Points();
    EXPECT_EQ(solver.ProductKu(RandomVector(3 * n, 2U)), vnl_vector<float>(3 * n, 0.0f));

    // Every node block is singular: 1e-10 * I, so the nodes barely move.
    solver.m_Forces.copy_in(RandomVector(3 * n, 3U).data_block());
    solver.SolveDisplacementJacobi();
    EXPECT_LT(solver.m_Displacement.absolute_value_max(), 1e-9f);
    EXPECT_GT(solver.m_Displacement.absolute_value_max(), 0.0f);
    solver.RefineDisplacementGMRES();
    EXPECT_LT(solver.m_Displacement.absolute_value_max(), 1e-9f);
  }
}

// Equality is exact: zero forces must not pick up rounding noise in either solver, also with CSF
// and tumour elements in the mesh. GMRES starts here from the zero displacement the Jacobi solve
// left.
TEST(TumorMassEffectSolver, ZeroForcesGiveZeroDisplacement)
{
  SolverHarness solver;
  solver.SetMesh(quellix_test::MakeTetrahedralLattice(2, 2, 2));
  MixLabels(solver);
  solver.SolveDisplacementJacobi();
  EXPECT_EQ(solver.m_Displacement, vnl_matrix<float>(solver.Points(), 3, 0.0f));
  solver.RefineDisplacementGMRES();
  EXPECT_EQ(solver.m_Displacement, vnl_matrix<float>(solver.Points(), 3, 0.0f));

  // Three force rows for a mesh of 27 points; both solvers have to notice the mismatch and not
  // read past the matrix.
  solver.m_Forces.set_size(3, 3);
  EXPECT_THROW(solver.SolveDisplacementJacobi(), zel::Exception);
  EXPECT_THROW(solver.RefineDisplacementGMRES(), zel::Exception);
}

TEST(TumorMassEffectSolver, GMRESSolvesAConsistentSystem)
{
  // One tetrahedron: 12 unknowns, K of rank 6. b = K u lies in K's range, and
  // enough Krylov steps find an x with K x = b.
  SolverHarness solver;
  auto          grid = quellix_test::MakeTetrahedralLattice(1, 1, 1);
  solver.SetMesh(grid);
  solver.ComputeElementLabels();
  const unsigned          n = solver.Points();
  // K is singular, since rigid motions carry no force, so an arbitrary right-hand side need not
  // have a solution. Taking b as a product guarantees one. The solution is not unique either,
  // which is why the checks compare residuals and not x with the random vector.
  const vnl_vector<float> b = solver.ProductKu(RandomVector(3 * n, 8U));
  const vnl_vector<float> zero(3 * n, 0.0f);

  const vnl_vector<float> x = solver.SolveGMRES(zero, b, 25);
  EXPECT_LT((b - solver.ProductKu(x)).two_norm(), 2e-3f * b.two_norm());

  // A short cycle does not reach the tolerance but lowers the residual, and a
  // second cycle from there lowers it further.
  const vnl_vector<float> x1 = solver.SolveGMRES(zero, b, 3);
  // Starting from x1 makes this a restart: the directions of the first cycle are gone, but its
  // progress is kept in the start vector.
  const vnl_vector<float> x2 = solver.SolveGMRES(x1, b, 3);
  const float             r1 = (b - solver.ProductKu(x1)).two_norm();
  const float             r2 = (b - solver.ProductKu(x2)).two_norm();
  EXPECT_LT(r1, b.two_norm());
  EXPECT_LT(r2, r1);

  // A start that already solves the system is returned as it is.
  EXPECT_EQ(solver.SolveGMRES(zero, zero, 5), zero);
  EXPECT_THROW(solver.SolveGMRES(zero, vnl_vector<float>(5, 1.0f), 5), zel::Exception);
}

// The solvers run one after the other and the rules are checked on the final displacement, so the
// refinement must keep them as well. The map spans -1 to 9 on each axis and thus contains the
// whole 0 to 8 lattice.
TEST(TumorMassEffectSolver, FixedAndSlidingNodesObeyTheirBoundaryRules)
{
  // A brain whose boundary is the sphere of radius 5 about (4, 4, 4).
  auto map =
    quellix_test::MakeFloatImage({ 21, 21, 21 }, 0.5, { -1, -1, -1 }, quellix_test::SphereDistance(4.0, 4.0, 4.0, 5.0));
  SolverHarness solver;
  solver.SetMesh(quellix_test::MakeTetrahedralLattice(4, 4, 4, 2.0));
  solver.m_BrainDistanceMap = map;
  const unsigned n = solver.Points();
  // Bottom layer fixed, top layer sliding, one top node beyond the map (x = 8.5).
  for (unsigned p = 0; p < n; ++p)
  {
    const double z = solver.Mesh().GetPointCoordinates(p)[2];
    // Type 2 is held fixed and type 1 slides along the boundary. Inner nodes alternate between
    // types 0 and 3, which are both free to move.
    solver.m_NodeTypes[p] = z < 0.5 ? 2 : (z > 7.5 ? 1 : (p % 2 ? 3 : 0));
    solver.m_Forces(p, 0) = 20.0f;
    solver.m_Forces(p, 1) = -10.0f;
    solver.m_Forces(p, 2) = 30.0f;
  }

  solver.SolveDisplacementJacobi();
  solver.RefineDisplacementGMRES();

  using Spline = itk::BSplineInterpolateImageFunction<quellix_test::FloatImage, double, double>;
  auto spline = Spline::New();
  spline->SetInputImage(map);
  unsigned sliding = 0;
  for (unsigned p = 0; p < n; ++p)
  {
    const vnl_vector<float> d = solver.m_Displacement.get_row(p);
    if (solver.m_NodeTypes[p] == 2)
    {
      EXPECT_EQ(d, vnl_vector<float>(3, 0.0f)) << "fixed node " << p;
    }
    else if (solver.m_NodeTypes[p] == 1)
    {
      const double *              x = solver.Mesh().GetPointCoordinates(p);
      Spline::ContinuousIndexType index;
      // Converts a position to a grid index with the map's origin -1 and spacing 0.5; for example
      // x = 8 gives index 18 of 0 to 20. The gradient can then be evaluated exactly at the node.
      for (unsigned a = 0; a < 3; ++a)
        index[a] = (x[a] + 1.0) / 0.5;
      ASSERT_TRUE(spline->IsInsideBuffer(index));
      const auto g = spline->EvaluateDerivativeAtContinuousIndex(index);
      // Sliding means that the displacement has no component along the map's gradient. The bound
      // is relative to both lengths, with a tiny constant so that it stays above zero for very
      // short vectors. The next check rules out passing merely because the node did not move.
      EXPECT_LT(std::abs(d[0] * g[0] + d[1] * g[1] + d[2] * g[2]), 1e-5 * d.two_norm() * g.GetNorm() + 1e-12)
        << "sliding node " << p;
      EXPECT_GT(d.two_norm(), 0.0f);
      ++sliding;
    }
  }
  // The layer at z = 8 holds 5 * 5 points, so this confirms that the tangency check ran on the
  // complete top layer.
  EXPECT_EQ(sliding, 25U);
  EXPECT_GT(solver.m_Displacement.get_column(2).mean(), 0.0f) << "the brain follows the pull";
}

TEST(TumorMassEffectSolver, BoundaryRulesOutsideTheMapAndOnAFlatMap)
{
  SolverHarness solver;
  solver.SetMesh(quellix_test::MakeTetrahedralLattice(1, 1, 1, 4.0));
  // Covers x, y, z in [-0.25, 2.25]: point 0 is inside, point 1 (x = 4) outside.
  // A zero map has an exactly zero spline gradient (a constant one has
  // rounding noise far above 1e-20, which is then taken as a direction).
  solver.m_BrainDistanceMap =
    quellix_test::MakeFloatImage({ 5, 5, 5 }, 0.5, { 0, 0, 0 }, [](double, double, double) { return 0.0; });
  // Points 0 and 1 slide, point 2 is fixed and the rest, type 3 included, are free. The same start
  // value of 0.7 everywhere makes it visible which rows the rules touch.
  solver.m_NodeTypes = { 1, 1, 2, 0, 3, 0, 0, 0 };
  solver.m_Displacement.set_size(8, 3);
  solver.m_Displacement.fill(0.7f);
  solver.ApplyDisplacementBoundaryConditions();
  EXPECT_EQ(solver.m_Displacement.get_row(0), vnl_vector<float>(3, 0.0f)) << "no gradient: the node stops";
  EXPECT_EQ(solver.m_Displacement.get_row(1), vnl_vector<float>(3, 0.7f)) << "outside the map: unchanged";
  EXPECT_EQ(solver.m_Displacement.get_row(2), vnl_vector<float>(3, 0.0f));
  for (unsigned p = 3; p < 8; ++p)
    EXPECT_EQ(solver.m_Displacement.get_row(p), vnl_vector<float>(3, 0.7f));

  // Sliding nodes need the map for their direction, so a missing one is an error here. Tests with
  // only free nodes run the solvers without setting a map.
  solver.m_BrainDistanceMap = nullptr;
  EXPECT_THROW(solver.ApplyDisplacementBoundaryConditions(), zel::Exception);
  solver.m_NodeTypes.resize(7);
  EXPECT_THROW(solver.ApplyDisplacementBoundaryConditions(), zel::Exception);
}

// Works on the displacement alone, so no mesh is set. Invalid components are replaced one by one
// and do not discard the valid ones beside them; the length is limited to 30 with the direction
// kept.
TEST(TumorMassEffectSolver, CleanUpZeroesInvalidValuesAndCapsTheLength)
{
  SolverHarness solver;
  const float   nan = std::numeric_limits<float>::quiet_NaN();
  const float   inf = std::numeric_limits<float>::infinity();
  // The row (0, 36, 48) has length 60 and is scaled by 30 / 60 to (0, 18, 24). The last row shows
  // the order: the infinity and the NaN become 0 first, leaving (0, 0, 60), which is then capped
  // to 30. Capping first would compute a length from invalid values and spoil the valid component.
  const float   rows[5][3] = { { nan, 1, 2 }, { 3, -inf, 4 }, { 0, 36, 48 }, { 10, 0, 0 }, { inf, nan, 60 } };
  const float   expected[5][3] = { { 0, 1, 2 }, { 3, 0, 4 }, { 0, 18, 24 }, { 10, 0, 0 }, { 0, 0, 30 } };
  solver.m_Displacement.set_size(5, 3);
  for (unsigned p = 0; p < 5; ++p)
    solver.m_Displacement.set_row(p, rows[p]);
  solver.CleanUpDisplacement();
  for (unsigned p = 0; p < 5; ++p)
    for (unsigned d = 0; d < 3; ++d)
      EXPECT_FLOAT_EQ(solver.m_Displacement(p, d), expected[p][d]) << p << ", " << d;
}

TEST(TumorMassEffectSolver, SmoothingTakesVolumeWeightedCellMeans)
{
  // Two tetrahedra sharing point 0: the unit one and one twice its size, plus
  // a point in no cell.
  auto points = vtkSmartPointer<vtkPoints>::New();
  for (const auto & x : { std::array<double, 3> { 0, 0, 0 },
                          { 0, 0, 1 },
                          { 1, 0, 0 },
                          { 0, 1, 0 },
                          { 0, 0, -2 },
                          { -2, 0, 0 },
                          { 0, -2, 0 },
                          { 9, 9, 9 } })
    points->InsertNextPoint(x.data());
  auto grid = vtkSmartPointer<vtkUnstructuredGrid>::New();
  grid->SetPoints(points);
  grid->Allocate(2);
  // The corner order gives the two cells opposite orientations, with determinants -1 and 8. The
  // expected mean counts both volumes as positive, so weights with a sign would fail.
  const vtkIdType a[4] = { 1, 2, 3, 0 };
  const vtkIdType b[4] = { 4, 5, 6, 0 };
  grid->InsertNextCell(VTK_TETRA, 4, a);
  grid->InsertNextCell(VTK_TETRA, 4, b);
  SolverHarness solver;
  solver.SetMesh(grid);

  // The cell means are (4 + 4 + 4 + 0) / 4 = 3 and (8 + 8 + 8 + 0) / 4 = 6. The shared point 0
  // then gets (0.5 + 8) / 1.5, about 5.67, whereas an unweighted mean would give 4.5.
  vnl_matrix<float> values(8, 3);
  const float       x[8] = { 0, 4, 4, 4, 8, 8, 8, 5 };
  for (unsigned p = 0; p < 8; ++p)
    values.set_row(p, x[p]);
  // The smoothing works in place, yet the second cell's mean must use the original value of point
  // 0 and not one already smoothed. Point 7 belongs to no cell, so its total weight is zero and
  // its value 5 becomes 0.
  solver.SmoothNodeVectors(values);
  // Means 3 (volume 1/6) and 6 (volume 8/6).
  EXPECT_NEAR(values(0, 1), (3.0 / 6.0 + 6.0 * 8.0 / 6.0) / (9.0 / 6.0), 1e-5);
  EXPECT_NEAR(values(1, 0), 3.0, 1e-5);
  EXPECT_NEAR(values(5, 2), 6.0, 1e-5);
  EXPECT_EQ(values(7, 0), 0.0f) << "a point in no cell";
}

// Demands identical bits, not just close values. Float sums depend on their order, so work split
// among threads must still add up contributions in an order that does not follow from the number
// of threads.
TEST(TumorMassEffectSolver, ResultsDoNotDependOnTheThreadCount)
{
  const unsigned saved = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  auto           grid = quellix_test::MakeTetrahedralLattice(5, 4, 3, 1.5);

  struct Results
  {
    vnl_vector<float> full, offDiagonal;
    vnl_matrix<float> jacobi, refined;
  };
  std::vector<Results> results;
  // 1 and 2 threads give 2 workers, 8 give 6, 13 give 9.
  for (unsigned threads : { 1U, 2U, 8U, 13U })
  {
    // This setting is global to the process, so the old value is saved before the loop and put
    // back after it; otherwise later tests would run with 13 threads.
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
    SolverHarness solver;
    solver.SetMesh(grid);
    MixLabels(solver);
    solver.ComputeElementLabels();
    const vnl_vector<float> u = RandomVector(3 * solver.Points(), 21U);
    solver.m_Forces.copy_in(RandomVector(3 * solver.Points(), 22U).data_block());
    Results r;
    r.full = solver.ProductKu(u);
    r.offDiagonal = solver.ProductKuNoDiagonal(u);
    solver.SolveDisplacementJacobi();
    r.jacobi = solver.m_Displacement;
    solver.RefineDisplacementGMRES();
    r.refined = solver.m_Displacement;
    results.push_back(r);
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(saved);

  // Compares memory rather than values, so that even 0 and -0 count as different.
  auto same = [](const float * a, const float * b, std::size_t n) { return std::memcmp(a, b, n * sizeof(float)) == 0; };
  for (std::size_t t = 1; t < results.size(); ++t)
  {
    const Results & a = results[0];
    const Results & b = results[t];
    EXPECT_TRUE(same(a.full.data_block(), b.full.data_block(), a.full.size()));
    EXPECT_TRUE(same(a.offDiagonal.data_block(), b.offDiagonal.data_block(), a.offDiagonal.size()));
    EXPECT_TRUE(same(a.jacobi.data_block(), b.jacobi.data_block(), a.jacobi.size()));
    EXPECT_TRUE(same(a.refined.data_block(), b.refined.data_block(), a.refined.size()));
  }
  // Guards against an empty success in which every run returned the same zeros.
  EXPECT_GT(results[0].refined.absolute_value_max(), 0.0f);
}

/** The Jacobi iteration as written, with the number of sweeps, the damping
 * and the stop value as parameters: the node blocks of K from products with
 * unit vectors, then u <- (1 - damping) u + damping D^-1 (f - (K - D) u). */
vnl_vector<double>
ReferenceJacobi(SolverHarness & solver, int sweeps, double damping, double stop)
{
  // Needs current element labels and the forces already in place. Each node must touch an element
  // with stiffness, because a zero block has no inverse here.
  const unsigned          n = solver.Points();
  std::vector<vnl_matrix<double>> inverse(n, vnl_matrix<double>(3, 3));
  for (unsigned p = 0; p < n; ++p)
  {
    vnl_matrix<double> block(3, 3);
    for (unsigned beta = 0; beta < 3; ++beta)
    {
      vnl_vector<float> unit(3 * n, 0.0f);
      unit[3 * p + beta] = 1.0f;
      // K times the unit vector of component beta at point p is one column of K; its entries at 3
      // * p to 3 * p + 2 form column beta of the node's diagonal block. Building all blocks this
      // way takes 3 * n full products, acceptable only for small lattices.
      const vnl_vector<float> column = solver.ProductKu(unit);
      for (unsigned alpha = 0; alpha < 3; ++alpha)
      {
        block(alpha, beta) = column[3 * p + alpha];
      }
    }
    inverse[p] = vnl_inverse(vnl_matrix_fixed<double, 3, 3>(block)).as_matrix();
  }
  const vnl_vector<float> f(solver.m_Forces.data_block(), 3 * n);
  vnl_vector<double>      u(3 * n, 0.0);
  for (int sweep = 0; sweep < sweeps; ++sweep)
  {
    vnl_vector<float> current(3 * n);
    for (unsigned i = 0; i < 3 * n; ++i)
    {
      current[i] = static_cast<float>(u[i]);
    }
    // The right-hand side is computed once per sweep from the old iterate, so every node sees the
    // same state. Updating nodes from already changed neighbours would be a Gauss-Seidel sweep
    // with different results.
    const vnl_vector<float> r = f - solver.ProductKuNoDiagonal(current);
    double                  change = 0.0;
    for (unsigned p = 0; p < n; ++p)
    {
      double difference = 0.0;
      double updated[3];
      for (unsigned a = 0; a < 3; ++a)
      {
        updated[a] = inverse[p](a, 0) * r[3 * p] + inverse[p](a, 1) * r[3 * p + 1] + inverse[p](a, 2) * r[3 * p + 2];
        difference += (u[3 * p + a] - updated[a]) * (u[3 * p + a] - updated[a]);
      }
      // The change is the largest distance any node would move without damping. From a zero start,
      // a step of 8e-6 counts as 8e-6 even though damping 0.5 moves the node by only 4e-6.
      change = std::max(change, std::sqrt(difference));
      for (unsigned a = 0; a < 3; ++a)
      {
        u[3 * p + a] = (1.0 - damping) * u[3 * p + a] + damping * updated[a];
      }
    }
    // The test comes after the update, so the sweep that meets the stop value still counts in the
    // result. With stop = 0 it never triggers, because the change cannot be negative, and exactly
    // the requested sweeps are run.
    if (change < stop)
    {
      break;
    }
  }
  return u;
}

/** The solver's clean-up after the sweeps, applied to a given displacement. */
vnl_vector<double>
PostProcessed(SolverHarness & solver, const vnl_vector<double> & u)
{
  const unsigned n = solver.Points();
  for (unsigned i = 0; i < 3 * n; ++i)
  {
    solver.m_Displacement.data_block()[i] = static_cast<float>(u[i]);
  }
  // The order matters: smoothing averages neighbours, so it must see values that have been
  // constrained and capped already. The call overwrites the solver's displacement, so callers copy
  // a result they still need beforehand, and the matrix must already have n rows.
  solver.ApplyDisplacementBoundaryConditions();
  solver.CleanUpDisplacement();
  solver.SmoothNodeVectors(solver.m_Displacement);
  vnl_vector<double> out(3 * n);
  for (unsigned i = 0; i < 3 * n; ++i)
  {
    out[i] = solver.m_Displacement.data_block()[i];
  }
  return out;
}

TEST(TumorMassEffectSolver, JacobiTakesFiveHalfDampedSweepsAndStopsBelow1e5)
{
  SolverHarness solver;
  solver.SetMesh(quellix_test::MakeTetrahedralLattice(3, 3, 3));
  const unsigned n = solver.Points();
  solver.ComputeElementLabels();

  struct Case
  {
    const char * name;
    float        scale; // of forces whose first sweep moves the nodes by about 1 mm
    int          sweepsTaken;
  };
  // Forces that move the nodes visibly keep all five sweeps; forces whose
  // first sweep changes the nodes by 5e-6 to 9e-6 (below 1e-5, above 1e-6)
  // stop after it.
  const vnl_vector<float> unitForces = RandomVector(3 * n, 11U);
  solver.m_Forces.copy_in(unitForces.data_block());
  // One undamped sweep from zero gives D^-1 f, which is linear in the forces. Dividing by its
  // largest component therefore lets the cases choose the size of the first step directly: for the
  // small forces the largest component is 5e-6, so no node moves more than sqrt(3) * 5e-6, about
  // 8.7e-6.
  const double firstSweep = ReferenceJacobi(solver, 1, 1.0, 0.0).inf_norm();
  const Case   cases[] = { { "visible forces", static_cast<float>(1.0 / firstSweep), 5 },
                           { "small forces", static_cast<float>(5e-6 / firstSweep), 1 } };
  for (const Case & c : cases)
  {
    solver.m_Forces.copy_in((unitForces * c.scale).data_block());
    solver.SolveDisplacementJacobi();
    // Copied out now because PostProcessed writes its input and its result into the same
    // displacement matrix.
    vnl_vector<double> solved(3 * n);
    for (unsigned i = 0; i < 3 * n; ++i)
    {
      solved[i] = solver.m_Displacement.data_block()[i];
    }
    // The reference uses the intended rule for both cases, five sweeps at damping 0.5 with stop
    // 1e-5, and finds by itself that the small forces end after one. The alternatives below must
    // miss by at least 20 tolerances, so that a match is evidence for the rule.
    const vnl_vector<double> expected = PostProcessed(solver, ReferenceJacobi(solver, 5, 0.5, 1e-5));
    const double             tolerance = 1e-4 * expected.inf_norm();
    EXPECT_LT((solved - expected).inf_norm(), tolerance) << c.name;
    // Each rule is visible in the result: another count, damping or stop gives another displacement.
    const vnl_vector<double> others[] = { PostProcessed(solver, ReferenceJacobi(solver, c.sweepsTaken + 1, 0.5, 0.0)),
                                          PostProcessed(solver, ReferenceJacobi(solver, c.sweepsTaken, 1.0, 0.0)) };
    for (const vnl_vector<double> & other : others)
    {
      EXPECT_GT((solved - other).inf_norm(), 20 * tolerance) << c.name;
    }
    if (c.sweepsTaken == 5)
    {
      EXPECT_GT((solved - PostProcessed(solver, ReferenceJacobi(solver, 4, 0.5, 0.0))).inf_norm(), 20 * tolerance);
    }
  }
}

TEST(TumorMassEffectSolver, GMRESStopsAtTheFirstDirectionThatReachesTheTolerance)
{
  // On a lattice the residual falls over many Krylov steps. The cycle must
  // stop at the first step whose least-squares residual is below 0.001 of the
  // start residual: more directions allowed change nothing after that, one
  // fewer leaves the residual above the tolerance.
  SolverHarness solver;
  solver.SetMesh(quellix_test::MakeTetrahedralLattice(3, 3, 3));
  solver.ComputeElementLabels();
  const unsigned          n = solver.Points();
  const vnl_vector<float> b = solver.ProductKu(RandomVector(3 * n, 5U));
  const vnl_vector<float> zero(3 * n, 0.0f);
  const float             tolerance = 0.001f * b.two_norm();

  unsigned stop = 0;
  // Each try starts again from zero with one more direction allowed, and the residual is
  // recomputed with ProductKu instead of relying on the solver's own estimate. If no count below
  // 60 suffices, stop stays 0 and the assertion after the loop ends the test.
  for (unsigned m = 2; m < 60 && stop == 0; ++m)
  {
    if ((b - solver.ProductKu(solver.SolveGMRES(zero, b, m))).two_norm() < 0.9f * tolerance)
    {
      stop = m;
    }
  }
  ASSERT_GT(stop, 4U) << "the residual should need several directions";
  const vnl_vector<float> stopped = solver.SolveGMRES(zero, b, stop);
  // The comparison is exact: once the cycle has ended, a larger limit must not change a single
  // value.
  for (unsigned m : { stop + 1, stop + 5, 60U })
  {
    EXPECT_EQ(solver.SolveGMRES(zero, b, m), stopped) << m;
  }
  EXPECT_GT((b - solver.ProductKu(solver.SolveGMRES(zero, b, stop - 1))).two_norm(), 0.9f * tolerance);
}

} // namespace

namespace
{
TEST(TumorMassEffectSolver, AssembledStiffnessMultipliesLikeTheProduct)
{
  // Mixed labels, with and without a CSF material: the assembled rows give
  // K u as the element-by-element product does, for every thread count.
  for (bool csfStiff : { false, true })
  {
    SolverHarness solver;
    if (csfStiff)
    {
      solver.SetCSFElasticity(0.2, 0.1);
    }
    solver.SetMesh(quellix_test::MakeTetrahedralLattice(3, 2, 2, 1.5));
    MixLabels(solver);
    solver.ComputeElementLabels();
    const vnl_vector<float> u = RandomVector(3 * solver.Points(), 5U);
    const vnl_vector<float> product = solver.ProductKu(u);
    SolverHarness::AssembledStiffness k;
    // AssembleStiffness reads the element labels and the current materials, so labels and a CSF
    // elasticity have to be set before it. Later changes do not reach the assembled copy k.
    solver.AssembleStiffness(k);
    vnl_vector<float> assembled(u.size(), 0.0f);
    SolverHarness::MultiplyAssembled(k, u.data_block(), assembled.data_block());
    EXPECT_LT((assembled - product).inf_norm(), 1e-5f * product.inf_norm()) << "CSF stiff: " << csfStiff;
  }
}

TEST(TumorMassEffectSolver, AssembledRowsListTheStiffNeighboursInAscendingOrder)
{
  // Each row holds the points of the node's cells that carry a material
  // (none for tumour, none for CSF unless it has an elasticity of its own),
  // each once and in ascending id, whatever the thread count; the blocks
  // carry the same bits for every thread count.
  for (bool csfStiff : { false, true })
  {
    SolverHarness solver;
    if (csfStiff)
      solver.SetCSFElasticity(0.2, 0.1);
    solver.SetMesh(quellix_test::MakeTetrahedralLattice(4, 3, 3, 1.5));
    MixLabels(solver);
    solver.ComputeElementLabels();
    const LinearTetrahedralMesh & mesh = solver.Mesh();
    // Builds the expected compressed row layout: row p occupies the entries from rowStart[p] up to
    // rowStart[p + 1], so there is one more start than there are points. A node whose cells all
    // lack stiffness gets an empty row with two equal starts.
    std::vector<std::size_t>      rowStart(1, 0);
    std::vector<uint32_t>         columns;
    for (std::size_t p = 0; p < mesh.GetNumberOfPoints(); ++p)
    {
      std::vector<uint32_t> row;
      for (const auto * it = mesh.GetPointCellsBegin(p); it != mesh.GetPointCellsEnd(p); ++it)
      {
        const unsigned char label = solver.m_ElementLabels[it->CellId];
        if (label == 5 || (label == 3 && !csfStiff))
          continue;
        const vtkIdType * ids = mesh.GetCellPointIds(it->CellId);
        row.insert(row.end(), ids, ids + 4);
      }
      // Cells around a node share many corners, so ids repeat in the collected list; sorting first
      // is what lets unique remove all repeats. The node's own id comes in with its cells, which
      // puts the diagonal block in the row.
      std::sort(row.begin(), row.end());
      row.erase(std::unique(row.begin(), row.end()), row.end());
      columns.insert(columns.end(), row.begin(), row.end());
      rowStart.push_back(columns.size());
    }

    std::vector<float> blocks;
    const unsigned     saved = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
    for (unsigned threads : { 1U, 2U, 8U })
    {
      itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
      SolverHarness::AssembledStiffness k;
      solver.AssembleStiffness(k);
      EXPECT_EQ(k.RowStart, rowStart) << threads << " threads, CSF stiff: " << csfStiff;
      EXPECT_EQ(k.Columns, columns) << threads << " threads, CSF stiff: " << csfStiff;
      ASSERT_EQ(k.Blocks.size(), 9 * columns.size());
      // The first thread count supplies the reference bits for the others. Each column entry owns
      // nine floats, one 3 x 3 block, hence the size check before the memory comparison.
      if (blocks.empty())
        blocks = k.Blocks;
      EXPECT_EQ(std::memcmp(k.Blocks.data(), blocks.data(), blocks.size() * sizeof(float)), 0) << threads;
    }
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(saved);
  }
}

TEST(TumorMassEffectSolver, CsfElasticityGivesTheFluidAStiffnessOfItsOwn)
{
  SolverHarness solver;
  solver.SetMesh(quellix_test::MakeTetrahedralLattice(2, 2, 1), 3);
  solver.ComputeElementLabels();
  const unsigned n = solver.Points();
  const vnl_vector<float> u = RandomVector(3 * n, 2U);
  EXPECT_EQ(solver.ProductKu(u), vnl_vector<float>(3 * n, 0.0f));
  // The new material takes effect on the next product without labelling again, because labels say
  // which tissue an element is and not how stiff it is.
  solver.SetCSFElasticity(0.001, 0.2);
  EXPECT_GT(solver.ProductKu(u).inf_norm(), 0.0f);
  EXPECT_THROW(solver.SetCSFElasticity(0.0, 0.2), zel::Exception);
  EXPECT_THROW(solver.SetConjugateGradient(10, 1.5), zel::Exception);
}

TEST(TumorMassEffectSolver, ConjugateGradientSolvesTheConstrainedSystem)
{
  // The brain of the boundary-rule test: bottom layer fixed, top layer sliding
  // on a sphere, pulled everywhere. The short solve leaves a large residual of
  // the constrained system; the conjugate gradient brings it below its
  // tolerance and keeps the boundary rules.
  auto map =
    quellix_test::MakeFloatImage({ 21, 21, 21 }, 0.5, { -1, -1, -1 }, quellix_test::SphereDistance(4.0, 4.0, 4.0, 5.0));
  const auto residual = [](SolverHarness & solver)
  {
    // Each node has a 3 x 3 row-major block that filters its force vector. Both the residual and
    // the forces pass through it, so the ratio returned measures only the part of the error the
    // constraints let through, relative to the same part of the load.
    std::vector<float> projectors;
    solver.ComputeConstraintProjectors(projectors);
    const unsigned          n = solver.Points();
    const vnl_vector<float> u(solver.m_Displacement.data_block(), 3 * n);
    const vnl_vector<float> f(solver.m_Forces.data_block(), 3 * n);
    const vnl_vector<float> r = f - solver.ProductKu(u);
    double                  rr = 0.0, ff = 0.0;
    for (unsigned p = 0; p < n; ++p)
      for (unsigned a = 0; a < 3; ++a)
      {
        double pr = 0.0, pf = 0.0;
        for (unsigned b = 0; b < 3; ++b)
        {
          pr += projectors[9 * p + 3 * a + b] * r[3 * p + b];
          pf += projectors[9 * p + 3 * a + b] * f[3 * p + b];
        }
        rr += pr * pr;
        ff += pf * pf;
      }
    return std::sqrt(rr / ff);
  };
  double shortResidual = 0.0;
  // The run with 0 never calls SetConjugateGradient and has to come first, because its residual is
  // the yardstick for the second run.
  for (unsigned iterations : { 0U, 2000U })
  {
    SolverHarness solver;
    solver.SetBrainElasticity(1.0, 0.3);
    solver.SetMesh(quellix_test::MakeTetrahedralLattice(4, 4, 4, 2.0));
    solver.m_BrainDistanceMap = map;
    solver.m_Pressure = 1.0;
    if (iterations > 0)
    {
      solver.SetConjugateGradient(iterations, 1e-5);
    }
    const unsigned n = solver.Points();
    for (unsigned p = 0; p < n; ++p)
    {
      const double z = solver.Mesh().GetPointCoordinates(p)[2];
      solver.m_NodeTypes[p] = z < 0.5 ? 2 : (z > 7.5 ? 1 : 0);
      solver.m_Forces(p, 0) = 0.2f;
      solver.m_Forces(p, 1) = -0.1f;
      solver.m_Forces(p, 2) = 0.3f;
    }
    solver.SolveDisplacementJacobi();
    solver.RefineDisplacementGMRES();
    const double r = residual(solver);
    if (iterations == 0)
    {
      shortResidual = r;
      EXPECT_GT(r, 0.01);
      continue;
    }
    // The residual is recomputed with ProductKu in float and not taken from the iteration, so the
    // bound is ten times the requested tolerance of 1e-5.
    EXPECT_LT(r, 1e-4);
    EXPECT_LT(r, 0.01 * shortResidual);
    for (unsigned p = 0; p < n; ++p)
    {
      if (solver.m_NodeTypes[p] == 2)
      {
        EXPECT_EQ(solver.m_Displacement.get_row(p), vnl_vector<float>(3, 0.0f)) << "fixed node " << p;
      }
    }
  }
}
TEST(TumorMassEffectSolver, ConjugateGradientIterationsMatchTheLoopOfSeparatePasses)
{
  // The iterations as separate passes over whole vectors: multiply, project,
  // sum, step, sum, precondition, project, sum, update. The fused passes must
  // give every value, the iteration count and the residual with the same bits.
  const auto reference = [](const SolverHarness::AssembledStiffness & k, const std::vector<float> & projectors,
                            const std::vector<double> & inverses, const vnl_vector<float> & b, double bNorm,
                            vnl_vector<float> & x, unsigned maximumIterations, double tolerance, double & residual)
  {
    // The compressed rows hold one start more than there are points. Empty rows are allowed and
    // give a zero product.
    const std::size_t n = k.RowStart.size() - 1;
    const auto        dot = [](const vnl_vector<float> & a, const vnl_vector<float> & c)
    {
      // Products are formed and summed in double in index order. The fused passes are compared bit
      // by bit, so this order and precision are part of what they must reproduce; the same holds
      // for each cast to float below.
      double sum = 0.0;
      for (unsigned i = 0; i < a.size(); ++i)
        sum += static_cast<double>(a[i]) * c[i];
      return sum;
    };
    const auto project = [&](vnl_vector<float> & v)
    {
      for (std::size_t p = 0; p < n; ++p)
      {
        const float * P = &projectors[9 * p];
        // The three components are copied first, because the vector is overwritten in place and
        // the later rows still need the old values.
        const float   u0 = v[3 * p], u1 = v[3 * p + 1], u2 = v[3 * p + 2];
        v[3 * p] = P[0] * u0 + P[1] * u1 + P[2] * u2;
        v[3 * p + 1] = P[3] * u0 + P[4] * u1 + P[5] * u2;
        v[3 * p + 2] = P[6] * u0 + P[7] * u1 + P[8] * u2;
      }
    };
    const auto precondition = [&](const vnl_vector<float> & r, vnl_vector<float> & z)
    {
      for (std::size_t p = 0; p < n; ++p)
      {
        const double * M = &inverses[9 * p];
        const double   u0 = r[3 * p], u1 = r[3 * p + 1], u2 = r[3 * p + 2];
        z[3 * p] = static_cast<float>(M[0] * u0 + M[1] * u1 + M[2] * u2);
        z[3 * p + 1] = static_cast<float>(M[3] * u0 + M[4] * u1 + M[5] * u2);
        z[3 * p + 2] = static_cast<float>(M[6] * u0 + M[7] * u1 + M[8] * u2);
      }
      // Projecting the preconditioned residual keeps the search direction within the constraints.
      // The inverse blocks alone could mix a blocked component back in.
      project(z);
    };
    vnl_vector<float> q(3 * n, 0.0f);
    SolverHarness::MultiplyAssembled(k, x.data_block(), q.data_block());
    project(q);
    // Subtracting the projected product is correct only if b is projected already, which the
    // caller below takes care of.
    vnl_vector<float> r = b - q;
    vnl_vector<float> z(3 * n, 0.0f);
    precondition(r, z);
    vnl_vector<float> d = z;
    double            rz = dot(r, z);
    unsigned          iteration = 0;
    residual = std::sqrt(dot(r, r)) / bNorm;
    for (; iteration < maximumIterations && residual > tolerance && rz > 0.0; ++iteration)
    {
      SolverHarness::MultiplyAssembled(k, d.data_block(), q.data_block());
      project(q);
      const double dq = dot(d, q);
      // Written as a negation so that NaN ends the loop as well as zero or negative curvature. The
      // break comes before x is touched and before the counter is raised, so the last complete
      // iterate, its count and its residual are returned.
      if (!(dq > 0.0))
        break;
      const double alpha = rz / dq;
      for (unsigned i = 0; i < 3 * n; ++i)
      {
        x[i] = static_cast<float>(x[i] + alpha * d[i]);
        r[i] = static_cast<float>(r[i] - alpha * q[i]);
      }
      residual = std::sqrt(dot(r, r)) / bNorm;
      precondition(r, z);
      const double rzNext = dot(r, z);
      const double beta = rzNext / rz;
      rz = rzNext;
      for (unsigned i = 0; i < 3 * n; ++i)
        d[i] = static_cast<float>(z[i] + beta * d[i]);
    }
    return iteration;
  };

  // Fixed bottom, sliding top on a sphere, mixed labels (CSF and tumour
  // cells leave some rows empty), a preconditioner of random symmetric blocks.
  auto map =
    quellix_test::MakeFloatImage({ 21, 21, 21 }, 0.5, { -1, -1, -1 }, quellix_test::SphereDistance(4.0, 4.0, 4.0, 5.0));
  SolverHarness solver;
  solver.SetBrainElasticity(1.0, 0.3);
  // The layers lie at z = 0, 2, up to 10, so the rule z > 7.5 makes two layers slide, those at 8
  // and 10. The second lies beyond the map, which ends at 9, so the projectors also have to cope
  // with such nodes.
  solver.SetMesh(quellix_test::MakeTetrahedralLattice(4, 4, 5, 2.0));
  MixLabels(solver);
  solver.m_BrainDistanceMap = map;
  const unsigned n = solver.Points();
  for (unsigned p = 0; p < n; ++p)
  {
    const double z = solver.Mesh().GetPointCoordinates(p)[2];
    solver.m_NodeTypes[p] = z < 0.5 ? 2 : (z > 7.5 ? 1 : 0);
  }
  solver.ComputeElementLabels();
  SolverHarness::AssembledStiffness k;
  solver.AssembleStiffness(k);
  std::vector<float> projectors;
  solver.ComputeConstraintProjectors(projectors);
  std::mt19937                           generator(3);
  std::uniform_real_distribution<double> value(-0.2, 0.2);
  std::vector<double>                    inverses(9 * n);
  // Only the upper triangle is drawn and then mirrored, which keeps each block symmetric.
  // Diagonals lie in 0.8 to 1.2 and the two others in a row add up to at most 0.4, so every
  // eigenvalue is at least about 0.4 and the blocks are positive definite, as the conjugate
  // gradient requires.
  for (unsigned p = 0; p < n; ++p)
    for (unsigned i = 0; i < 3; ++i)
      for (unsigned j = i; j < 3; ++j)
        inverses[9 * p + 3 * i + j] = inverses[9 * p + 3 * j + i] = (i == j ? 1.0 : 0.0) + value(generator);
  vnl_vector<float> b = RandomVector(3 * n, 8U);
  for (unsigned p = 0; p < n; ++p)
  {
    // extract returns a copy, so the three products read the original components while b is
    // overwritten.
    const vnl_vector<float> f = b.extract(3, 3 * p);
    for (unsigned a = 0; a < 3; ++a)
      b[3 * p + a] = projectors[9 * p + 3 * a] * f[0] + projectors[9 * p + 3 * a + 1] * f[1] +
                     projectors[9 * p + 3 * a + 2] * f[2];
  }
  double bb = 0.0;
  for (unsigned i = 0; i < b.size(); ++i)
    bb += static_cast<double>(b[i]) * b[i];
  const double            bNorm = std::sqrt(bb);
  // A small nonzero start makes the first product matter; from zero, an error in the initial
  // residual would go unseen.
  const vnl_vector<float> start = RandomVector(3 * n, 9U) * 0.01f;

  struct Case
  {
    unsigned Iterations;
    double   Tolerance;
  };
  const unsigned saved = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  // The limits cover returning the start residual with no step, a single step, a stop by count, a
  // run that ends by tolerance or breakdown, and an early stop at the loose tolerance 0.3.
  for (const Case c : { Case{ 0, 1e-6 }, Case{ 1, 1e-6 }, Case{ 9, 1e-6 }, Case{ 2000, 1e-6 }, Case{ 2000, 0.3 } })
  {
    vnl_vector<float> expected = start;
    double            expectedResidual = 0.0;
    const unsigned    expectedIterations =
      reference(k, projectors, inverses, b, bNorm, expected, c.Iterations, c.Tolerance, expectedResidual);
    for (unsigned threads : { 1U, 2U, 8U })
    {
      itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
      // Each run needs a fresh copy of the start, because x is both the initial guess and the
      // result.
      vnl_vector<float> x = start;
      double            residual = 0.0;
      const unsigned    iterations = SolverHarness::IterateConjugateGradient(
        k, projectors, inverses, b, bNorm, x, c.Iterations, c.Tolerance, residual);
      EXPECT_EQ(iterations, expectedIterations) << c.Iterations << " at most, " << threads << " threads";
      EXPECT_EQ(std::memcmp(&residual, &expectedResidual, sizeof residual), 0) << c.Iterations << " at most";
      EXPECT_EQ(std::memcmp(x.data_block(), expected.data_block(), x.size() * sizeof(float)), 0)
        << c.Iterations << " at most, " << threads << " threads";
    }
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(saved);
}
} // namespace
