/*
 * Checks the per-cell data that LinearTetrahedralMesh derives from a VTK grid: volumes, inverse
 * position matrices, shape function gradients, a packed copy for the kernels, and the list of
 * cells around each point. Setting a grid first reorders cells with a negative determinant in the
 * caller's grid, then computes the element data from the new order, so expected values here are
 * built from ids read after that call. Further tests cover degenerate cells, bad input, the
 * release of data, orientation alone, and data borrowed from a mesh on the same grid. Several of
 * them compare bit for bit, because neither threading nor borrowing may change a result.
 */
#include "mesh/LinearTetrahedralMesh.h"

#include "TetrahedralLattice.h"
#include "common/Exception.h"

#include <gtest/gtest.h>
#include <itkMultiThreaderBase.h>
#include <vnl/algo/vnl_determinant.h>
#include <vnl/algo/vnl_svd.h>
#include <vtkIdList.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace
{

// Four ids make a tetrahedron, any other count is entered as a triangle. Ids are not checked
// against the number of positions, which lets a test build a cell that names a missing point.
vtkSmartPointer<vtkUnstructuredGrid>
MakeGrid(const std::vector<std::array<double, 3>> & positions, const std::vector<std::vector<vtkIdType>> & cells)
{
  auto points = vtkSmartPointer<vtkPoints>::New();
  for (const auto & p : positions)
  {
    points->InsertNextPoint(p[0], p[1], p[2]);
  }
  auto grid = vtkSmartPointer<vtkUnstructuredGrid>::New();
  grid->SetPoints(points);
  // The extra one keeps the requested size above zero for an empty cell list.
  grid->Allocate(static_cast<vtkIdType>(cells.size()) + 1);
  for (const auto & c : cells)
  {
    grid->InsertNextCell(c.size() == 4 ? VTK_TETRA : VTK_TRIANGLE, static_cast<vtkIdType>(c.size()), c.data());
  }
  return grid;
}

// Returns a copy, so a caller can swap ids in it and hand them back through ReplaceCell.
std::vector<vtkIdType>
CellPointsInGrid(vtkUnstructuredGrid * grid, vtkIdType cell)
{
  auto ids = vtkSmartPointer<vtkIdList>::New();
  grid->GetCellPoints(cell, ids);
  return std::vector<vtkIdType>(ids->begin(), ids->end());
}

vnl_vector<float>
Point(float x, float y, float z)
{
  vnl_vector<float> p(3);
  p[0] = x;
  p[1] = y;
  p[2] = z;
  return p;
}

TEST(LinearTetrahedralMesh, UnitTetrahedronIsReorientedAndKeepsItsShapeFunctions)
{
  // Listed as (0,0,0), (1,0,0), (0,1,0), (0,0,1) the position matrix has a
  // negative determinant: the cell is stored as (p3, p1, p2, p0).
  auto grid = MakeGrid({ { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } }, { { 0, 1, 2, 3 }, { 3, 1, 2, 0 } });
  LinearTetrahedralMesh mesh;
  mesh.SetVTKMesh(grid);

  // The new order is written back to the grid, not just held inside the mesh: the first and last
  // vertex trade places.
  EXPECT_EQ(CellPointsInGrid(grid, 0), (std::vector<vtkIdType> { 3, 1, 2, 0 }));
  EXPECT_EQ(CellPointsInGrid(grid, 1), (std::vector<vtkIdType> { 3, 1, 2, 0 })) << "a positive cell keeps its order";
  for (unsigned c = 0; c < 2; ++c)
  {
    EXPECT_NEAR(mesh.GetVolume(c), 1.0 / 6.0, 1e-7);
    EXPECT_EQ(std::vector<vtkIdType>(mesh.GetCellPointIds(c), mesh.GetCellPointIds(c) + 4),
              (std::vector<vtkIdType> { 3, 1, 2, 0 }));

    // Rows follow the stored vertex order: (0,0,1), (1,0,0), (0,1,0), (0,0,0).
    const vnl_matrix<float> g = mesh.GetShapeFunctionDerivatives(c);
    ASSERT_EQ(g.rows(), 4U);
    ASSERT_EQ(g.cols(), 3U);
    // The shape function of a vertex is 1 there and 0 at the other three. For (0,0,1) it is z,
    // with gradient (0, 0, 1); for the origin it is 1 - x - y - z, with gradient (-1, -1, -1). The
    // rows add up to zero.
    const float expected[4][3] = { { 0, 0, 1 }, { 1, 0, 0 }, { 0, 1, 0 }, { -1, -1, -1 } };
    for (unsigned i = 0; i < 4; ++i)
      for (unsigned d = 0; d < 3; ++d)
        EXPECT_NEAR(g(i, d), expected[i][d], 1e-6) << "cell " << c << " row " << i << " column " << d;

    // The point is the centroid, where all four coordinates are equal: x = y = z = 0.25 and 1 -
    // 0.75 = 0.25.
    const vnl_vector<float> lambda = mesh.ComputeBarycentricCoordinates(c, Point(0.25f, 0.25f, 0.25f));
    for (unsigned i = 0; i < 4; ++i)
      EXPECT_NEAR(lambda[i], 0.25f, 1e-6);
  }
}

TEST(LinearTetrahedralMesh, BarycentricCoordinatesSumToOneAndAreNegativeOutside)
{
  const std::vector<std::array<double, 3>> corners = {
    { 10, 20, 30 }, { 14, 20.5, 30 }, { 11, 25, 30.5 }, { 12, 21, 36 }
  };
  auto                  grid = MakeGrid(corners, { { 0, 1, 2, 3 } });
  LinearTetrahedralMesh mesh;
  mesh.SetVTKMesh(grid);
  // Fetched after the grid is set, since the cell may have been reordered; corners has to be
  // indexed through these ids and not by k.
  const vtkIdType * ids = mesh.GetCellPointIds(0);

  // Each corner has the coordinates of a unit vector in the stored order.
  for (unsigned k = 0; k < 4; ++k)
  {
    const auto &            c = corners[ids[k]];
    const vnl_vector<float> lambda = mesh.ComputeBarycentricCoordinates(0, Point(c[0], c[1], c[2]));
    for (unsigned i = 0; i < 4; ++i)
      EXPECT_NEAR(lambda[i], i == k ? 1.0f : 0.0f, 1e-4) << "corner " << k << " coordinate " << i;
  }

  struct Case
  {
    std::array<float, 3> point;
    bool                 inside;
  };
  // The corners average to (11.75, 21.625, 31.625), which the first case rounds.
  const Case cases[] = {
    { { 11.75f, 21.6f, 31.6f }, true },  // the centroid
    { { 12.0f, 21.0f, 31.0f }, true },   // inside, off centre
    { { 0.0f, 0.0f, 0.0f }, false },     // far away
    { { 11.75f, 21.6f, 29.0f }, false }, // below the bottom face
    { { 16.0f, 26.0f, 37.0f }, false },  // beyond the far corner
  };
  for (const Case & c : cases)
  {
    const vnl_vector<float> lambda = mesh.ComputeBarycentricCoordinates(0, Point(c.point[0], c.point[1], c.point[2]));
    // The sum is one outside the cell as well, so it says nothing about the position; only a
    // negative coordinate marks a point as outside.
    EXPECT_NEAR(lambda.sum(), 1.0f, 1e-4);
    EXPECT_EQ(lambda.min_value() >= 0.0f, c.inside) << c.point[0] << " " << c.point[1] << " " << c.point[2];
  }
}

TEST(LinearTetrahedralMesh, FlatAndNonTetrahedralCellsGetPlaceholders)
{
  // Cell 0: four coplanar points; cell 1: a triangle; cell 2: a point listed twice.
  auto                  grid = MakeGrid({ { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 1, 1, 0 }, { 0, 0, 1 } },
                       { { 0, 1, 2, 3 }, { 0, 1, 2 }, { 0, 1, 1, 4 } });
  LinearTetrahedralMesh mesh;
  mesh.SetVTKMesh(grid);

  // Cells 0 and 2 have tetrahedron type but no volume, so their matrix has no inverse. They get
  // 1e-10 on the diagonal instead, and a volume that is small but not zero.
  for (unsigned c : { 0U, 2U })
  {
    EXPECT_EQ(mesh.GetVolume(c), 1e-10);
    vnl_matrix<float> tiny(4, 4, 0.0f);
    tiny.fill_diagonal(1e-10f);
    EXPECT_EQ(mesh.GetElementMatrix(c), tiny);
    // The usual sum of one does not hold here: 1e-10 times (0.3, 0.3, 0, 1) leaves values of 1e-10
    // at most.
    const vnl_vector<float> lambda = mesh.ComputeBarycentricCoordinates(c, Point(0.3f, 0.3f, 0.0f));
    EXPECT_LT(lambda.inf_norm(), 1e-9f);
    EXPECT_TRUE(mesh.IsTetrahedron(c));
  }
  // The triangle shares the placeholder volume with flat cells but has an all-zero matrix, so the
  // volume alone cannot tell the two apart; IsTetrahedron can.
  EXPECT_EQ(mesh.GetVolume(1), 1e-10);
  EXPECT_EQ(mesh.GetElementMatrix(1), vnl_matrix<float>(4, 4, 0.0f));
  EXPECT_FALSE(mesh.IsTetrahedron(1));

  // The triangle takes no part in the incidences; the repeated point counts twice.
  std::vector<std::pair<uint32_t, uint32_t>> ofPoint1;
  for (auto * it = mesh.GetPointCellsBegin(1); it != mesh.GetPointCellsEnd(1); ++it)
    ofPoint1.emplace_back(it->CellId, it->LocalIndex);
  // Each pair is a cell id and the point's position in that cell. Cell 2 lists point 1 at
  // positions 1 and 2 and therefore contributes two entries.
  EXPECT_EQ(ofPoint1, (std::vector<std::pair<uint32_t, uint32_t>> { { 0, 1 }, { 2, 1 }, { 2, 2 } }));
}

TEST(LinearTetrahedralMesh, LatticeVolumesAndIncidencesMatchTheGrid)
{
  auto                  grid = quellix_test::MakeTetrahedralLattice(3, 2, 2, 1.5);
  LinearTetrahedralMesh mesh;
  mesh.SetVTKMesh(grid);
  // 3 * 2 * 2 cubes of six tetrahedra give 72 cells, and 4 * 3 * 3 corners give 36 points.
  ASSERT_EQ(mesh.GetNumberOfCells(), 72U);
  ASSERT_EQ(mesh.GetNumberOfPoints(), 36U);

  double total = 0.0;
  for (unsigned c = 0; c < 72; ++c)
  {
    total += mesh.GetVolume(c);
    // Each tetrahedron takes a sixth of its cube: 3.375 / 6 = 0.5625. All 72 together make 40.5,
    // the volume of the 4.5 by 3 by 3 box.
    EXPECT_NEAR(mesh.GetVolume(c), 1.5 * 1.5 * 1.5 / 6.0, 1e-5);
    // The kernels' packed copy holds the same gradients and volume.
    const vnl_matrix<float> g = mesh.GetShapeFunctionDerivatives(c);
    const float *           packed = mesh.GetPackedElement(c);
    // The packed element starts with the twelve gradient values row by row, one row per vertex,
    // and the volume follows at index 12, narrowed to float.
    EXPECT_EQ(std::vector<float>(packed, packed + 12), std::vector<float>(g.begin(), g.end()));
    EXPECT_EQ(packed[12], static_cast<float>(mesh.GetVolume(c)));
  }
  EXPECT_NEAR(total, 4.5 * 3.0 * 3.0, 1e-3);

  auto cells = vtkSmartPointer<vtkIdList>::New();
  for (vtkIdType p = 0; p < 36; ++p)
  {
    grid->GetPointCells(p, cells);
    std::vector<vtkIdType> fromLinks(cells->begin(), cells->end());
    // Only the toolkit's list is sorted here. The mesh's own list has to come out in ascending
    // cell order by itself, as checked below.
    std::sort(fromLinks.begin(), fromLinks.end());
    std::vector<vtkIdType> fromMesh;
    for (auto * it = mesh.GetPointCellsBegin(p); it != mesh.GetPointCellsEnd(p); ++it)
    {
      fromMesh.push_back(it->CellId);
      // The local index must lead back to the same point, in the vertex order stored after
      // reorientation.
      EXPECT_EQ(mesh.GetCellPointIds(it->CellId)[it->LocalIndex], p);
    }
    EXPECT_TRUE(std::is_sorted(fromMesh.begin(), fromMesh.end()));
    EXPECT_EQ(fromMesh, fromLinks) << "point " << p;
    const double * x = mesh.GetPointCoordinates(p);
    double         y[3];
    grid->GetPoint(p, y);
    EXPECT_EQ(std::vector<double>(x, x + 3), std::vector<double>(y, y + 3));
  }
}

TEST(LinearTetrahedralMesh, ReleaseEmptyGridAndBadIds)
{
  LinearTetrahedralMesh mesh;
  // A null grid is accepted and leaves the mesh without cells, so even cell 0 is out of range.
  mesh.SetVTKMesh(nullptr);
  EXPECT_EQ(mesh.GetNumberOfCells(), 0U);
  EXPECT_THROW(mesh.GetVolume(0), zel::Exception);

  auto empty = vtkSmartPointer<vtkUnstructuredGrid>::New();
  mesh.SetVTKMesh(empty);
  EXPECT_EQ(mesh.GetNumberOfCells(), 0U);
  EXPECT_EQ(mesh.GetNumberOfPoints(), 0U);

  auto grid = quellix_test::MakeTetrahedralLattice(1, 1, 1);
  mesh.SetVTKMesh(grid);
  // One cube has six cells, ids 0 to 5, which makes 6 the first invalid id.
  EXPECT_THROW(mesh.GetVolume(6), zel::Exception);
  EXPECT_THROW(mesh.GetShapeFunctionDerivatives(6), zel::Exception);
  // A point needs three components; two are refused.
  EXPECT_THROW(mesh.ComputeBarycentricCoordinates(0, vnl_vector<float>(2, 0.0f)), zel::Exception);

  // Drops the element data but keeps the reference to the grid, so the cell count falls to zero
  // while GetVTKMesh still returns it.
  mesh.ReleaseElementData();
  EXPECT_EQ(mesh.GetVTKMesh(), grid.GetPointer());
  EXPECT_EQ(mesh.GetNumberOfCells(), 0U);
  EXPECT_THROW(mesh.GetVolume(0), zel::Exception);

  // A cell that names a missing point is reported, not followed.
  auto broken = MakeGrid({ { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } }, { { 0, 1, 2, 7 } });
  try
  {
    mesh.SetVTKMesh(broken);
    FAIL() << "expected an exception";
  }
  catch (const zel::Exception & e)
  {
    EXPECT_NE(std::string(e.what()).find("Cell 0 refers to point id 7, the grid has 4 points"), std::string::npos)
      << e.what();
  }
  // A grid refused with an exception leaves no cells behind in the mesh.
  EXPECT_EQ(mesh.GetNumberOfCells(), 0U);
}

} // namespace

// The inverses run on the mesh workers after the serial orientation pass: on a
// jittered lattice with every third cell listed inverted and a triangle, every matrix equals the serial inverse of the
// reoriented cell, bit for bit, for any thread count, and the grid is reoriented alike.
TEST(LinearTetrahedralMesh, ElementInversesOnTheWorkersEqualTheSerialOnes)
{
  // The thread count is global to the process, so it is put back at the end for the tests that
  // follow.
  const unsigned saved = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  for (unsigned threads : { 1U, 3U, 8U })
  {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
    auto grid = quellix_test::MakeTetrahedralLattice(5, 4, 3, 2.0);
    for (vtkIdType p = 0; p < grid->GetNumberOfPoints(); ++p)
    {
      double x[3];
      grid->GetPoint(p, x);
      // The shifts depend only on the point id, so each thread count gets the same grid. At no
      // more than 0.3 per axis they are small against the spacing of 2.
      grid->GetPoints()->SetPoint(
        p, x[0] + 0.3 * std::sin(1.7 * p), x[1] + 0.2 * std::cos(0.9 * p), x[2] + 0.1 * std::sin(p));
    }
    // Taken before the triangle is added, so it is both the number of tetrahedra and the id of the
    // triangle.
    const vtkIdType lattice = grid->GetNumberOfCells();
    for (vtkIdType c = 0; c < lattice; c += 3)
    {
      std::vector<vtkIdType> ids = CellPointsInGrid(grid, c);
      // Exchanging two vertices flips the sign of the determinant, which forces the orientation
      // pass to act on this cell.
      std::swap(ids[1], ids[2]);
      grid->ReplaceCell(c, 4, ids.data());
    }
    const vtkIdType triangle[3] = { 0, 1, 7 };
    grid->InsertNextCell(VTK_TRIANGLE, 3, triangle);

    LinearTetrahedralMesh mesh;
    mesh.SetVTKMesh(grid);
    std::size_t inverted = 0;
    for (vtkIdType c = 0; c < lattice; ++c)
    {
      const std::vector<vtkIdType> ids = CellPointsInGrid(grid, c);
      // Vertices are the columns, with rows x, y, z and 1. Coordinates are narrowed to float
      // before the inverse is taken, because the result is compared bit for bit.
      vnl_matrix<float>            position(4, 4);
      for (int k = 0; k < 4; ++k)
      {
        const double * x = grid->GetPoint(ids[k]);
        for (int r = 0; r < 3; ++r)
          position(r, k) = static_cast<float>(x[r]);
        position(3, k) = 1.0f;
        ASSERT_EQ(mesh.GetCellPointIds(c)[k], ids[k]);
      }
      ASSERT_GT(vnl_determinant(position), 0.0f) << "cell " << c;
      inverted += c % 3 == 0;
      const vnl_matrix<float> expected = vnl_svd<float>(position).pinverse();
      // The comparison of raw bytes is stricter than ==, which would treat 0 and -0 as equal.
      ASSERT_EQ(std::memcmp(mesh.GetElementMatrix(static_cast<unsigned>(c)).data_block(),
                            expected.data_block(),
                            16 * sizeof(float)),
                0)
        << "cell " << c << ", " << threads << " threads";
    }
    EXPECT_GT(inverted, 0U);
    EXPECT_FALSE(mesh.IsTetrahedron(lattice));
    EXPECT_EQ(mesh.GetElementMatrix(static_cast<unsigned>(lattice)), vnl_matrix<float>(4, 4, 0.0f));
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(saved);
}

// The last moved mesh gets only its orientation: the grid's cells (reordered
// ones among them) and links end up as with the full element data, and the
// mesh holds no element data.
TEST(LinearTetrahedralMesh, OrientationWithoutElementDataLeavesTheGridOfTheFullComputation)
{
  auto grid = quellix_test::MakeTetrahedralLattice(3, 3, 2, 1.0);
  for (vtkIdType c = 0; c < grid->GetNumberOfCells(); c += 2)
  {
    std::vector<vtkIdType> ids = CellPointsInGrid(grid, c);
    std::swap(ids[1], ids[2]);
    grid->ReplaceCell(c, 4, ids.data());
  }
  const vtkIdType triangle[3] = { 0, 1, 5 };
  grid->InsertNextCell(VTK_TRIANGLE, 3, triangle);
  // Copied after the edits and before either mesh is set, so both start from the same inverted
  // cells.
  auto copy = vtkSmartPointer<vtkUnstructuredGrid>::New();
  copy->DeepCopy(grid);

  LinearTetrahedralMesh full;
  full.SetVTKMesh(grid);
  LinearTetrahedralMesh oriented;
  // Reorders the copy's cells but fills no element data, which is why the counts below are zero
  // although the grid has cells.
  oriented.SetVTKMeshWithoutElementData(copy);
  EXPECT_EQ(oriented.GetVTKMesh(), copy.GetPointer());
  EXPECT_EQ(oriented.GetNumberOfCells(), 0U);
  EXPECT_EQ(oriented.GetNumberOfPoints(), 0U);
  ASSERT_EQ(copy->GetNumberOfCells(), grid->GetNumberOfCells());
  std::size_t reordered = 0;
  for (vtkIdType c = 0; c < grid->GetNumberOfCells(); ++c)
  {
    EXPECT_EQ(CellPointsInGrid(copy, c), CellPointsInGrid(grid, c)) << "cell " << c;
    // The 3 * 3 * 2 lattice has 108 tetrahedra, so the triangle has the even id 108 and must be
    // left out of the count explicitly.
    reordered += c % 2 == 0 && c < grid->GetNumberOfCells() - 1;
  }
  EXPECT_GT(reordered, 0U);
  // The toolkit builds its links on several threads, so the order of a
  // point's cells varies from build to build; their set may not.
  auto fromFull = vtkSmartPointer<vtkIdList>::New();
  auto fromOriented = vtkSmartPointer<vtkIdList>::New();
  const auto sortedCells = [](vtkIdList * list)
  {
    std::vector<vtkIdType> cells(list->begin(), list->end());
    std::sort(cells.begin(), cells.end());
    return cells;
  };
  for (vtkIdType p = 0; p < grid->GetNumberOfPoints(); ++p)
  {
    grid->GetPointCells(p, fromFull);
    copy->GetPointCells(p, fromOriented);
    EXPECT_EQ(sortedCells(fromOriented), sortedCells(fromFull)) << "point " << p;
  }
}

// A second mesh on the same grid borrows the first one's element data: the
// result is the one computed from scratch, bit for bit, also for the cells the
// first computation reoriented and for nearly flat ones.
TEST(LinearTetrahedralMesh, ElementDataBorrowedFromTheSameGridEqualsAFreshComputation)
{
  auto grid = quellix_test::MakeTetrahedralLattice(4, 3, 3, 1.0);
  for (vtkIdType p = 0; p < grid->GetNumberOfPoints(); ++p)
  {
    double x[3];
    grid->GetPoint(p, x);
    // Squash the top layer until its cells are nearly flat.
    const double squash = x[2] > 2.5 ? 1e-3 : 1.0;
    grid->GetPoints()->SetPoint(p,
                                x[0] + 0.2 * std::sin(1.3 * p),
                                x[1] + 0.15 * std::cos(0.7 * p),
                                2.0 + (x[2] - 2.0) * squash + 0.05 * std::sin(2.1 * p) * squash);
  }
  for (vtkIdType c = 0; c < grid->GetNumberOfCells(); c += 2)
  {
    std::vector<vtkIdType> ids = CellPointsInGrid(grid, c);
    std::swap(ids[1], ids[2]);
    grid->ReplaceCell(c, 4, ids.data());
  }
  // Has to be copied before the first mesh is set on the grid, since that call reorders the
  // inverted cells.
  auto fresh = vtkSmartPointer<vtkUnstructuredGrid>::New();
  fresh->DeepCopy(grid);

  LinearTetrahedralMesh first;
  first.SetVTKMesh(grid);
  LinearTetrahedralMesh borrowed;
  // By now the grid is already reoriented and first holds the data for that order.
  borrowed.SetVTKMesh(grid, &first);
  // The reference: the same two computations without borrowing.
  LinearTetrahedralMesh freshFirst;
  // Reorients the fresh grid, so that the reference below starts from the same cell order as the
  // borrowing mesh did.
  freshFirst.SetVTKMesh(fresh);
  LinearTetrahedralMesh reference;
  reference.SetVTKMesh(fresh);

  ASSERT_EQ(borrowed.GetNumberOfCells(), reference.GetNumberOfCells());
  for (unsigned c = 0; c < reference.GetNumberOfCells(); ++c)
  {
    const double volumes[2] = { reference.GetVolume(c), borrowed.GetVolume(c) };
    EXPECT_EQ(std::memcmp(&volumes[0], &volumes[1], sizeof(double)), 0) << "cell " << c;
    EXPECT_EQ(std::memcmp(reference.GetElementMatrix(c).data_block(),
                          borrowed.GetElementMatrix(c).data_block(),
                          16 * sizeof(float)),
              0)
      << "cell " << c;
    // Compares all 16 floats of the packed element, including the three after the gradients and
    // the volume.
    EXPECT_EQ(std::memcmp(reference.GetPackedElement(c), borrowed.GetPackedElement(c), 16 * sizeof(float)), 0);
    for (int k = 0; k < 4; ++k)
      EXPECT_EQ(reference.GetCellPointIds(c)[k], borrowed.GetCellPointIds(c)[k]);
  }
}
