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

/** An image on the given grid whose value at each voxel is value(index). */
template<class TImage>
inline typename TImage::Pointer
MakeImage(const std::array<unsigned, 3> &                                                       size,
          const std::array<double, 3> &                                                         spacing,
          const std::array<double, 3> &                                                         origin,
          const std::function<typename TImage::PixelType(const typename TImage::IndexType &)> & value)
{
  auto                         image = TImage::New();
  typename TImage::RegionType  region;
  typename TImage::SizeType    s;
  typename TImage::SpacingType sp;
  typename TImage::PointType   o;
  for (unsigned d = 0; d < 3; ++d)
  {
    s[d] = size[d];
    sp[d] = spacing[d];
    o[d] = origin[d];
  }
  region.SetSize(s);
  image->SetRegions(region);
  image->SetSpacing(sp);
  image->SetOrigin(o);
  image->Allocate();
  itk::ImageRegionIteratorWithIndex<TImage> it(image, region);
  for (; !it.IsAtEnd(); ++it)
  {
    it.Set(value(it.GetIndex()));
  }
  return image;
}

/** An image of isotropic spacing whose value at each voxel centre is f(position). */
template<class TImage, class TFunction>
inline typename TImage::Pointer
MakeImageOfPositions(const std::array<unsigned, 3> & size, double spacing, const std::array<double, 3> & origin,
                     const TFunction & f)
{
  return MakeImage<TImage>(size, { spacing, spacing, spacing }, origin, [&](const typename TImage::IndexType & i) {
    return static_cast<typename TImage::PixelType>(
      f(origin[0] + i[0] * spacing, origin[1] + i[1] * spacing, origin[2] + i[2] * spacing));
  });
}

/** A float image on the given grid whose value at each voxel centre is f(position). */
inline FloatImage::Pointer
MakeFloatImage(const std::array<unsigned, 3> &                       size,
               double                                                spacing,
               const std::array<double, 3> &                         origin,
               const std::function<double(double, double, double)> & f)
{
  return MakeImageOfPositions<FloatImage>(size, spacing, origin, f);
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
