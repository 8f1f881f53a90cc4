/*
 * Turns points into tetrahedra by giving each a fourth coordinate, its squared length, and reading
 * the lower side of the resulting hull. The public function owns the coordinate array, the grid
 * and the qhull state; the helper runs qhull on them and adds cells. Cleanup follows in the public
 * function, so it also happens after a qhull error.
 */
#include "mesh/DelaunayTetrahedralize.h"

#include "common/Exception.h"

#include <vtkCellType.h>

#include <csetjmp>
#include <cstdio>
#include <iostream>
#include <vector>

#include <libqhull_r/qhull_ra.h>

namespace
{

/** Runs qhull on the lifted points and inserts the lower facets into the grid.
 * Kept free of objects with destructors: qhull's error exit leaves through
 * longjmp, which would skip them. */
void
InsertLowerDelaunayFacets(qhT * qh, coordT * lifted, int numberOfPoints, vtkUnstructuredGrid * grid)
{
  char options[] = "qhull d QJ ";

  qh_init_A(qh, stdin, stdout, stderr, 0, nullptr);
  const int exitCode = setjmp(qh->errexit);
  if (exitCode == 0)
  {
    // From here a qhull error jumps back to the setjmp above with a nonzero code, skipping the
    // rest of this block.
    qh->NOerrexit = False;
    qh_initflags(qh, options);
    qh_setdelaunay(qh, 4, numberOfPoints, lifted);
    // False leaves the coordinate array owned by the caller, so qhull will not free it.
    qh_init_B(qh, lifted, numberOfPoints, 4, False);
    qh_qhull(qh);
    qh_check_output(qh);

    facetT *   facet;
    vertexT *  vertex;
    vertexT ** vertexp;
    FORALLfacets
    {
      if (facet->upperdelaunay)
      {
        continue;
      }
      vtkIdType ids[4];
      int       count = 0;
      bool      valid = true;
      FOREACHvertex_(facet->vertices)
      {
        const int id = qh_pointid(qh, vertex->point);
        if (id < 0 || id >= numberOfPoints)
        {
          std::cerr << ">->->- WARNING: qhull attempted to insert point id : " << id << " with " << numberOfPoints
                    << "points" << std::endl;
          valid = false;
          break;
        }
        // The count runs on past four while storing stops, so a facet with five vertices cannot
        // overrun ids and is dropped below.
        if (count < 4)
        {
          ids[count] = id;
        }
        ++count;
      }
      if (valid && count == 4)
      {
        grid->InsertNextCell(VTK_TETRA, 4, ids);
      }
    }
  }
  // The jump target dies when this function returns, so error jumps are switched off on both
  // paths.
  qh->NOerrexit = True;
}

} // namespace

vtkSmartPointer<vtkUnstructuredGrid>
DelaunayTetrahedralize(vtkPoints * points)
{
  if (points == nullptr)
  {
    zelExceptionMacro(<< "[DelaunayTetrahedralize] No points given");
  }

  auto grid = vtkSmartPointer<vtkUnstructuredGrid>::New();
  grid->SetPoints(points);
  const vtkIdType numberOfPoints = points->GetNumberOfPoints();
  grid->Allocate(numberOfPoints > 0 ? 6 * numberOfPoints : 1);
  if (numberOfPoints == 0)
  {
    grid->BuildLinks();
    return grid;
  }

  std::vector<coordT> lifted(4 * static_cast<std::size_t>(numberOfPoints));
  for (vtkIdType i = 0; i < numberOfPoints; ++i)
  {
    double x[3];
    points->GetPoint(i, x);
    lifted[4 * i] = x[0];
    lifted[4 * i + 1] = x[1];
    lifted[4 * i + 2] = x[2];
    // The point (1, 2, 2) gets 1 + 4 + 4 = 9.
    lifted[4 * i + 3] = x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
  }

  qhT   qhState;
  qhT * qh = &qhState;
  QHULL_LIB_CHECK
  qh_zero(qh, stderr);
  InsertLowerDelaunayFacets(qh, lifted.data(), static_cast<int>(numberOfPoints), grid);

  int curlong = 0;
  int totlong = 0;
  // Long memory goes first; the short-memory call then reports what long memory is still held.
  qh_freeqhull(qh, !qh_ALL);
  qh_memfreeshort(qh, &curlong, &totlong);
  if (curlong || totlong)
  {
    std::fprintf(stderr,
                 "qhull internal warning (main): did not       free %d bytes of long memory (%d pieces)\n",
                 totlong,
                 curlong);
  }

  grid->BuildLinks();
  return grid;
}
