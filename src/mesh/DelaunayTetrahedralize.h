#ifndef quellix_mesh_DelaunayTetrahedralize_h
#define quellix_mesh_DelaunayTetrahedralize_h

#include <vtkPoints.h>
#include <vtkSmartPointer.h>
#include <vtkUnstructuredGrid.h>

/** \file DelaunayTetrahedralize.h
 * \brief Delaunay tetrahedralisation of a point set through the convex hull of
 * the points lifted onto the paraboloid w = x^2 + y^2 + z^2.
 *
 * The lower facets of the four-dimensional hull are the Delaunay tetrahedra.
 * The hull is built by qhull with the options "qhull d QJ " (Delaunay, joggled
 * input, so every facet is a simplex); its state lives in a local qhT, so the
 * function may run in several threads at once. The returned grid shares the
 * given points (not a copy) and holds one VTK_TETRA per lower facet, its point
 * ids in qhull's vertex order, with its point-to-cell links built.
 *
 * qhull's warnings go to standard error. When qhull stops with an error (too
 * few or degenerate points, for instance) the grid keeps the cells made so far.
 * An empty point set gives a grid without cells. A null pointer raises
 * zel::Exception.
 */
vtkSmartPointer<vtkUnstructuredGrid> DelaunayTetrahedralize(vtkPoints * points);

#endif
