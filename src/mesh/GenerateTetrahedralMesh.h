#ifndef quellix_mesh_GenerateTetrahedralMesh_h
#define quellix_mesh_GenerateTetrahedralMesh_h

#include <itkImage.h>
#include <vtkPoints.h>
#include <vtkSmartPointer.h>
#include <vtkUnstructuredGrid.h>

/** \file GenerateTetrahedralMesh.h
 * \brief Builds the brain's tetrahedral mesh from a point set: jitter, Delaunay
 * tetrahedralisation, and the brain test of every tetrahedron.
 *
 * Every coordinate of a deep copy of the points is moved by (2u - 1) * 0.1 mm,
 * u drawn from the shared MersenneTwister (RandomUniformOpen) point by point
 * and x, y, z in turn; the jitter keeps the Delaunay step away from the
 * cospherical configurations of regularly sampled points. The jittered points
 * are tetrahedralised by DelaunayTetrahedralize (qhull) or by vtkDelaunay3D
 * (Alpha 0, Tolerance 0, Offset 3). A tetrahedron is kept when the centroid of
 * its four unjittered input positions lies inside the brain distance map's
 * buffer with a linearly interpolated distance of at most -0.5 mm; the others
 * lie outside the brain, in its half-millimetre boundary band or outside the
 * image.
 *
 * The result holds the jittered points, with the ids of the input points, and
 * the kept tetrahedra in Delaunay order, with its point-to-cell links built.
 * The input points are not changed. An empty point set gives an empty grid; a
 * null argument raises zel::Exception.
 *
 * \param points           the mesh points
 * \param brainDistanceMap signed distance to the brain boundary in mm, negative inside
 * \param useQHull         qhull (true) or vtkDelaunay3D (false)
 */
vtkSmartPointer<vtkUnstructuredGrid> GenerateTetrahedralMesh(vtkPoints *                  points,
                                                             const itk::Image<float, 3> * brainDistanceMap,
                                                             bool                         useQHull);

/** The jitter of GenerateTetrahedralMesh on its own: the deep copy of the
 * points with every coordinate moved, drawing what GenerateTetrahedralMesh
 * draws. A null argument raises zel::Exception. */
vtkSmartPointer<vtkPoints> JitterMeshPoints(vtkPoints * points);

/** The rest of GenerateTetrahedralMesh: the tetrahedralisation of `jittered`,
 * the copy JitterMeshPoints made of `points`, and the brain test; draws no
 * random numbers, so it may run beside other work. JitterMeshPoints and then
 * this give the grid GenerateTetrahedralMesh gives. */
vtkSmartPointer<vtkUnstructuredGrid> TetrahedralizeJitteredPoints(vtkPoints *                  points,
                                                                  vtkPoints *                  jittered,
                                                                  const itk::Image<float, 3> * brainDistanceMap,
                                                                  bool                         useQHull);

#endif
