#ifndef quellix_tests_mesh_TetrahedralLattice_h
#define quellix_tests_mesh_TetrahedralLattice_h

// Small fixtures for the mesh and solver tests and benchmarks: a conforming
// lattice of tetrahedra and analytic distance maps.

#include <itkImage.h>
#include <itkImageRegionIteratorWithIndex.h>
#include <vtkCellType.h>
#include <vtkPoints.h>
#include <vtkSmartPointer.h>
#include <vtkUnstructuredGrid.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

namespace quellix_test
{

/** nx x ny x nz cubes of edge h, each cut into the six tetrahedra of the
 * paths from its lowest to its highest corner (a conforming mesh), listed
 * with the orientation the mesh keeps (no cell is reoriented). Point (i, j, k) has id i + (nx+1) * (j + (ny+1) * k). */
inline vtkSmartPointer<vtkUnstructuredGrid>
MakeTetrahedralLattice(int nx, int ny, int nz, double h = 1.0, const std::array<double, 3> & origin = { 0, 0, 0 })
{
  auto points = vtkSmartPointer<vtkPoints>::New();
  points->SetDataTypeToDouble();
  for (int k = 0; k <= nz; ++k)
    for (int j = 0; j <= ny; ++j)
      for (int i = 0; i <= nx; ++i)
        points->InsertNextPoint(origin[0] + i * h, origin[1] + j * h, origin[2] + k * h);

  auto grid = vtkSmartPointer<vtkUnstructuredGrid>::New();
  grid->SetPoints(points);
  grid->Allocate(6 * nx * ny * nz);
  auto      id = [&](int i, int j, int k) { return static_cast<vtkIdType>(i + (nx + 1) * (j + (ny + 1) * k)); };
  const int permutations[6][3] = { { 0, 1, 2 }, { 0, 2, 1 }, { 1, 0, 2 }, { 1, 2, 0 }, { 2, 0, 1 }, { 2, 1, 0 } };
  for (int k = 0; k < nz; ++k)
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i)
        for (const auto & axes : permutations)
        {
          int       corner[3] = { i, j, k };
          vtkIdType ids[4];
          ids[0] = id(corner[0], corner[1], corner[2]);
          for (int s = 0; s < 3; ++s)
          {
            ++corner[axes[s]];
            ids[s + 1] = id(corner[0], corner[1], corner[2]);
          }
          // The mesh orients a cell by det of its position matrix (corner
          // columns over a row of ones), which is -det[p1-p0, p2-p0, p3-p0]:
          // even permutations give a right-handed path, hence a negative sign.
          const bool even =
            (axes[0] == 0 && axes[1] == 1) || (axes[0] == 1 && axes[1] == 2) || (axes[0] == 2 && axes[1] == 0);
          if (even)
          {
            std::swap(ids[1], ids[2]);
          }
          grid->InsertNextCell(VTK_TETRA, 4, ids);
        }
  return grid;
}

using FloatImage = itk::Image<float, 3>;

/** A float image on the given grid whose value at each voxel centre is f(position). */
inline FloatImage::Pointer
MakeFloatImage(const std::array<unsigned, 3> &                       size,
               double                                                spacing,
               const std::array<double, 3> &                         origin,
               const std::function<double(double, double, double)> & f)
{
  auto                   image = FloatImage::New();
  FloatImage::RegionType region;
  FloatImage::SizeType   s;
  for (unsigned d = 0; d < 3; ++d)
    s[d] = size[d];
  region.SetSize(s);
  image->SetRegions(region);
  FloatImage::SpacingType sp;
  sp.Fill(spacing);
  image->SetSpacing(sp);
  FloatImage::PointType o;
  for (unsigned d = 0; d < 3; ++d)
    o[d] = origin[d];
  image->SetOrigin(o);
  image->Allocate();
  itk::ImageRegionIteratorWithIndex<FloatImage> it(image, region);
  for (; !it.IsAtEnd(); ++it)
  {
    const auto & index = it.GetIndex();
    it.Set(static_cast<float>(
      f(origin[0] + index[0] * spacing, origin[1] + index[1] * spacing, origin[2] + index[2] * spacing)));
  }
  return image;
}

/** Signed distance to a sphere (negative inside). */
inline std::function<double(double, double, double)>
SphereDistance(double cx, double cy, double cz, double radius)
{
  return [=](double x, double y, double z)
  { return std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz)) - radius; };
}

} // namespace quellix_test

#endif
