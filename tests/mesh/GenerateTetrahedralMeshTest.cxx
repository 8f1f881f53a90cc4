/*
 * Checks how a tetrahedral mesh is built from a point set: the points get small random shifts, the
 * shifted points are triangulated along one of two Delaunay paths, and cells are kept or dropped
 * by a distance image that is negative inside the brain. The parameterised tests put both paths
 * through the same checks, while the plain tests call the triangulation directly and compare the
 * two paths. The shifts come from the process-wide MersenneTwister, so tests that compare two
 * meshes seed it again right before each call.
 */
#include "mesh/GenerateTetrahedralMesh.h"
#include "mesh/DelaunayTetrahedralize.h"
#include "mesh/LinearTetrahedralMesh.h"

#include "TetrahedralLattice.h"
#include "common/Exception.h"
#include "common/MersenneTwister.h"

#include <gtest/gtest.h>
#include <vnl/vnl_inverse.h>
#include <vnl/vnl_matrix_fixed.h>
#include <vnl/vnl_vector_fixed.h>
#include <vtkIdList.h>

#include <array>
#include <random>
#include <set>
#include <vector>

namespace
{

using quellix_test::FloatImage;
using Tetrahedron = std::array<vtkIdType, 4>;

// Keeps the grid's cell order and the vertex order within each cell, so comparing two results with
// == compares both orders as well.
std::vector<Tetrahedron>
CellsOf(vtkUnstructuredGrid * grid)
{
  std::vector<Tetrahedron> cells;
  auto                     ids = vtkSmartPointer<vtkIdList>::New();
  for (vtkIdType c = 0; c < grid->GetNumberOfCells(); ++c)
  {
    grid->GetCellPoints(c, ids);
    EXPECT_EQ(ids->GetNumberOfIds(), 4);
    EXPECT_EQ(grid->GetCellType(c), VTK_TETRA);
    cells.push_back({ ids->GetId(0), ids->GetId(1), ids->GetId(2), ids->GetId(3) });
  }
  return cells;
}

// Sorting the ids inside a cell removes its orientation: (3, 1, 2, 0) and (0, 1, 2, 3) become the
// same entry. Use it where two grids may list the same cells differently.
std::set<Tetrahedron>
SortedCells(const std::vector<Tetrahedron> & cells)
{
  std::set<Tetrahedron> sorted;
  for (Tetrahedron t : cells)
  {
    std::sort(t.begin(), t.end());
    sorted.insert(t);
  }
  return sorted;
}

vtkSmartPointer<vtkPoints>
RandomPoints(int count, double extent, unsigned seed)
{
  std::mt19937                           generator(seed);
  std::uniform_real_distribution<double> coordinate(0.0, extent);
  auto                                   points = vtkSmartPointer<vtkPoints>::New();
  // vtkPoints stores floats by default, which would round the drawn coordinates.
  points->SetDataTypeToDouble();
  for (int i = 0; i < count; ++i)
  {
    // x and y are drawn in statements of their own because C++ leaves the evaluation order of
    // function arguments open; three draws inside the call could swap coordinates between
    // compilers.
    const double x = coordinate(generator);
    const double y = coordinate(generator);
    points->InsertNextPoint(x, y, coordinate(generator));
  }
  return points;
}

/** A map that puts every point of [-2, 14]^3 deep inside the brain. */
FloatImage::Pointer
DeepInsideMap()
{
  // 17 samples at spacing 1 starting at -2 end at -2 + 16 = 14, so lattices and random points
  // within [0, 12] stay covered after their jitter.
  return quellix_test::MakeFloatImage(
    { 17, 17, 17 }, 1.0, { -2, -2, -2 }, [](double, double, double) { return -10.0; });
}

/** True when no point lies inside the circumsphere of any cell. */
void
ExpectEmptyCircumspheres(vtkUnstructuredGrid * grid)
{
  vtkPoints * points = grid->GetPoints();
  for (const Tetrahedron & t : CellsOf(grid))
  {
    double p[4][3];
    for (int k = 0; k < 4; ++k)
      points->GetPoint(t[k], p[k]);
    // The centre c is equally far from all four corners. Subtracting |p0 - c|^2 from |pk - c|^2
    // cancels the square of c and leaves 2 (pk - p0) . c = |pk|^2 - |p0|^2, one row for each of
    // the three other corners. The system is solvable only if the cell is not flat.
    vnl_matrix_fixed<double, 3, 3> a;
    vnl_vector_fixed<double, 3>    b;
    for (int r = 0; r < 3; ++r)
    {
      double squared = 0.0;
      for (int d = 0; d < 3; ++d)
      {
        a(r, d) = 2.0 * (p[r + 1][d] - p[0][d]);
        squared += p[r + 1][d] * p[r + 1][d] - p[0][d] * p[0][d];
      }
      b[r] = squared;
    }
    const vnl_vector_fixed<double, 3> centre = vnl_matrix_fixed<double, 3, 3>(vnl_inverse(a)) * b;
    const double                      radius2 = (vnl_vector_fixed<double, 3>(p[0]) - centre).squared_magnitude();
    for (vtkIdType i = 0; i < points->GetNumberOfPoints(); ++i)
    {
      double q[3];
      points->GetPoint(i, q);
      // The cell's own corners lie on the sphere and are tested too, so the relative slack of 1e-6
      // absorbs their rounding error.
      ASSERT_GE((vnl_vector_fixed<double, 3>(q) - centre).squared_magnitude(), radius2 * (1.0 - 1e-6))
        << "point " << i << " inside the circumsphere of a cell";
    }
  }
}

// The parameter is passed on as useQHull: true selects the qhull path, false the vtkDelaunay3D
// path.
class GenerateTetrahedralMeshPath : public ::testing::TestWithParam<bool>
{
};

TEST_P(GenerateTetrahedralMeshPath, JitterFollowsTheSharedGeneratorAndRepeats)
{
  const bool                 useQHull = GetParam();
  vtkSmartPointer<vtkPoints> points = quellix_test::MakeTetrahedralLattice(3, 3, 3, 2.0)->GetPoints();
  // A deep copy, so that a change made to the input points in place would show up against it.
  auto                       original = vtkSmartPointer<vtkPoints>::New();
  original->DeepCopy(points);
  auto map = DeepInsideMap();

  MersenneTwister::GetGlobalInstance()->Seed(4711U);
  auto first = GenerateTetrahedralMesh(points, map, useQHull);
  MersenneTwister::GetGlobalInstance()->Seed(4711U);
  auto second = GenerateTetrahedralMesh(points, map, useQHull);

  MersenneTwister reference;
  // A separate generator with the same seed replays the draws. It matches only if the mesh code
  // takes one number per coordinate, in the order x, y, z, point by point.
  reference.Seed(4711U);
  ASSERT_EQ(first->GetNumberOfPoints(), points->GetNumberOfPoints());
  for (vtkIdType i = 0; i < points->GetNumberOfPoints(); ++i)
  {
    double x[3], y[3], z[3], x0[3];
    points->GetPoint(i, x);
    original->GetPoint(i, x0);
    first->GetPoint(i, y);
    second->GetPoint(i, z);
    for (int d = 0; d < 3; ++d)
    {
      EXPECT_EQ(x[d], x0[d]) << "the input points stay unchanged";
      // A draw u from the open interval (0, 1) becomes a shift within (-0.1, 0.1); u = 0.75, for
      // example, gives 0.05. The comparison is exact, so the order of the arithmetic matters too.
      EXPECT_EQ(y[d], x[d] + (2.0 * reference.RandomUniformOpen() - 1.0) * 0.1);
      EXPECT_EQ(y[d], z[d]);
    }
  }
  EXPECT_GT(first->GetNumberOfCells(), 0);
  EXPECT_EQ(CellsOf(first), CellsOf(second));
}

TEST_P(GenerateTetrahedralMeshPath, KeepsExactlyTheCellsInsideTheBrain)
{
  const bool                 useQHull = GetParam();
  vtkSmartPointer<vtkPoints> points = quellix_test::MakeTetrahedralLattice(6, 6, 6, 2.0)->GetPoints();
  const auto                 sphere = quellix_test::SphereDistance(6.0, 6.0, 6.0, 4.5);
  // 29 samples at spacing 0.5 from -1 reach 13, which covers the lattice's box from 0 to 12 with a
  // margin.
  auto                       map = quellix_test::MakeFloatImage({ 29, 29, 29 }, 0.5, { -1, -1, -1 }, sphere);

  MersenneTwister::GetGlobalInstance()->Seed(99U);
  auto all = GenerateTetrahedralMesh(points, DeepInsideMap(), useQHull);
  MersenneTwister::GetGlobalInstance()->Seed(99U);
  auto clipped = GenerateTetrahedralMesh(points, map, useQHull);

  // Same jitter, so the same Delaunay cells: the clipped ones are an ordered
  // subset chosen by the distance at the unjittered centroid.
  const std::vector<Tetrahedron> allCells = CellsOf(all);
  const std::vector<Tetrahedron> kept = CellsOf(clipped);
  // The clipping must keep some cells and drop some, otherwise the loop below would test only one
  // of the two outcomes.
  ASSERT_GT(kept.size(), 0U);
  ASSERT_LT(kept.size(), allCells.size());
  // Walks both lists in step. A kept cell that is missing from the full list, or out of order, is
  // not matched, so next stops there and the final count falls short.
  std::size_t next = 0;
  for (const Tetrahedron & t : allCells)
  {
    double centroid[3] = { 0, 0, 0 };
    for (vtkIdType id : t)
    {
      double x[3];
      points->GetPoint(id, x);
      for (int d = 0; d < 3; ++d)
        centroid[d] += x[d] / 4.0;
    }
    // The cut lies at -0.5: a centroid at -0.6 must be kept and one at -0.4 dropped, while values
    // between -0.55 and -0.45 may go either way because the image is interpolated.
    const double distance = sphere(centroid[0], centroid[1], centroid[2]);
    const bool   isKept = next < kept.size() && kept[next] == t;
    if (isKept)
      ++next;
    // Linear interpolation of the sphere's distance is exact to a few hundredths here.
    if (distance < -0.55)
    {
      EXPECT_TRUE(isKept) << "distance " << distance;
    }
    if (distance > -0.45)
    {
      EXPECT_FALSE(isKept) << "distance " << distance;
    }
  }
  EXPECT_EQ(next, kept.size()) << "kept cells keep their Delaunay order";

  // The unclipped cells fill the lattice's box, 12 mm a side give or take the
  // 0.1 mm jitter on either side, none of them flat.
  LinearTetrahedralMesh mesh;
  // This may reorder vertices in the grid itself, so the cell lists compared above were copied out
  // beforehand.
  mesh.SetVTKMesh(all);
  double total = 0.0;
  for (unsigned c = 0; c < mesh.GetNumberOfCells(); ++c)
  {
    // Flat cells get a placeholder volume of 1e-10, which this bound would catch.
    EXPECT_GT(mesh.GetVolume(c), 1e-4) << "cell " << c;
    total += mesh.GetVolume(c);
  }
  EXPECT_GT(total, 11.8 * 11.8 * 11.8);
  EXPECT_LT(total, 12.2 * 12.2 * 12.2);
}

TEST_P(GenerateTetrahedralMeshPath, CellsOutsideTheBrainOrTheImageAreDropped)
{
  const bool                 useQHull = GetParam();
  vtkSmartPointer<vtkPoints> points = quellix_test::MakeTetrahedralLattice(3, 3, 3, 2.0)->GetPoints();

  // Positive everywhere: all points, no cells.
  auto outside =
    quellix_test::MakeFloatImage({ 17, 17, 17 }, 1.0, { -2, -2, -2 }, [](double, double, double) { return 3.0; });
  // Clipping removes cells only; points that no cell uses stay, so point ids remain valid for the
  // input.
  auto none = GenerateTetrahedralMesh(points, outside, useQHull);
  EXPECT_EQ(none->GetNumberOfPoints(), points->GetNumberOfPoints());
  EXPECT_EQ(none->GetNumberOfCells(), 0);

  // An image that covers only x < 3.5: every kept centroid lies inside it.
  auto half =
    quellix_test::MakeFloatImage({ 6, 17, 17 }, 1.0, { -2, -2, -2 }, [](double, double, double) { return -10.0; });
  // The six samples sit at x = -2 to 3, and the last one's pixel reaches half a spacing further,
  // to 3.5. The lattice runs to 6, so part of its cells fall outside the image.
  auto left = GenerateTetrahedralMesh(points, half, useQHull);
  EXPECT_GT(left->GetNumberOfCells(), 0);
  for (const Tetrahedron & t : CellsOf(left))
  {
    double x = 0.0;
    for (vtkIdType id : t)
      x += points->GetPoint(id)[0] / 4.0;
    EXPECT_LE(x, 3.5);
  }

  // No points: an empty grid.
  auto empty = GenerateTetrahedralMesh(vtkSmartPointer<vtkPoints>::New(), outside, useQHull);
  EXPECT_EQ(empty->GetNumberOfPoints(), 0);
  EXPECT_EQ(empty->GetNumberOfCells(), 0);

  EXPECT_THROW(GenerateTetrahedralMesh(nullptr, outside, useQHull), zel::Exception);
  EXPECT_THROW(GenerateTetrahedralMesh(points, nullptr, useQHull), zel::Exception);
}

INSTANTIATE_TEST_SUITE_P(DelaunayPaths,
                         GenerateTetrahedralMeshPath,
                         ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> & info)
                         { return info.param ? std::string("QHull") : std::string("VTKDelaunay3D"); });

TEST(DelaunayTetrahedralize, GivesTheDelaunayTetrahedraOfThePoints)
{
  auto points = RandomPoints(80, 10.0, 7U);
  auto grid = DelaunayTetrahedralize(points);
  EXPECT_EQ(grid->GetPoints(), points.GetPointer()) << "the points are shared, not copied";
  // Also makes sure that the circumsphere check below has cells to look at.
  ASSERT_GT(grid->GetNumberOfCells(), 80);
  ExpectEmptyCircumspheres(grid);

  // Both Delaunay paths give Delaunay cells of the same jittered points.
  // vtkDelaunay3D may lose a few flat cells on the convex hull, never more.
  MersenneTwister::GetGlobalInstance()->Seed(5U);
  auto viaQHull = GenerateTetrahedralMesh(points, DeepInsideMap(), true);
  MersenneTwister::GetGlobalInstance()->Seed(5U);
  auto viaVTK = GenerateTetrahedralMesh(points, DeepInsideMap(), false);
  ExpectEmptyCircumspheres(viaQHull);
  ExpectEmptyCircumspheres(viaVTK);
  // Equal seeds give both grids the same points under the same ids, so cells can be matched by id
  // alone.
  const std::set<Tetrahedron> qhullCells = SortedCells(CellsOf(viaQHull));
  const std::set<Tetrahedron> vtkCells = SortedCells(CellsOf(viaVTK));
  EXPECT_TRUE(std::includes(qhullCells.begin(), qhullCells.end(), vtkCells.begin(), vtkCells.end()));
  auto volume = [](vtkUnstructuredGrid * g)
  {
    LinearTetrahedralMesh m;
    m.SetVTKMesh(g);
    double v = 0.0;
    for (unsigned c = 0; c < m.GetNumberOfCells(); ++c)
      v += m.GetVolume(c);
    return v;
  };
  // The vtkDelaunay3D cells are a subset, so their volume can only fall short; at most three
  // percent may be lost.
  EXPECT_GT(volume(viaVTK), 0.97 * volume(viaQHull));
}

TEST(DelaunayTetrahedralize, TooFewOrNoPointsGiveNoCells)
{
  // qhull needs five points for a four-dimensional hull; its error ends the
  // triangulation with the cells made so far (none).
  auto four = RandomPoints(4, 1.0, 3U);
  auto grid = DelaunayTetrahedralize(four);
  EXPECT_EQ(grid->GetNumberOfPoints(), 4);
  EXPECT_EQ(grid->GetNumberOfCells(), 0);

  // Five points in general position are the smallest set that yields a cell.
  auto five = RandomPoints(5, 1.0, 3U);
  EXPECT_GE(DelaunayTetrahedralize(five)->GetNumberOfCells(), 1);

  EXPECT_EQ(DelaunayTetrahedralize(vtkSmartPointer<vtkPoints>::New())->GetNumberOfCells(), 0);
  EXPECT_THROW(DelaunayTetrahedralize(nullptr), zel::Exception);
}

} // namespace
