/*
 * Builds a tetrahedral mesh in two separable stages: a random shift of the points, then a
 * tetrahedralisation whose cells are filtered by a distance image. Only the first stage touches
 * the shared random generator. The second needs both point sets, which correspond by id: the
 * shifted ones decide connectivity and become the mesh's points, the original ones decide which
 * cells stay.
 */
#include "mesh/GenerateTetrahedralMesh.h"

#include "common/Exception.h"
#include "common/MersenneTwister.h"
#include "mesh/DelaunayTetrahedralize.h"

#include <itkLinearInterpolateImageFunction.h>
#include <vtkCellType.h>
#include <vtkDelaunay3D.h>
#include <vtkIdList.h>

vtkSmartPointer<vtkUnstructuredGrid>
GenerateTetrahedralMesh(vtkPoints * points, const itk::Image<float, 3> * brainDistanceMap, bool useQHull)
{
  if (points == nullptr)
  {
    zelExceptionMacro(<< "[GenerateTetrahedralMesh] No points given");
  }
  // Checked before the jitter, so a call with a null argument draws nothing from the shared
  // generator.
  if (brainDistanceMap == nullptr)
  {
    zelExceptionMacro(<< "[GenerateTetrahedralMesh] No brain distance map given");
  }
  const vtkSmartPointer<vtkPoints> jittered = JitterMeshPoints(points);
  return TetrahedralizeJitteredPoints(points, jittered, brainDistanceMap, useQHull);
}

vtkSmartPointer<vtkPoints>
JitterMeshPoints(vtkPoints * points)
{
  if (points == nullptr)
  {
    zelExceptionMacro(<< "[JitterMeshPoints] No points given");
  }
  const vtkIdType numberOfPoints = points->GetNumberOfPoints();
  auto            jittered = vtkSmartPointer<vtkPoints>::New();
  // Set ahead of the copy so that the jittered points keep the input's data type.
  jittered->SetDataType(points->GetDataType());
  jittered->DeepCopy(points);
  MersenneTwister * random = MersenneTwister::GetGlobalInstance();
  for (vtkIdType i = 0; i < numberOfPoints; ++i)
  {
    double x[3];
    jittered->GetPoint(i, x);
    for (double & coordinate : x)
    {
      // Maps a draw in (0, 1) to a shift between -0.1 and 0.1: 0.75 gives +0.05. Each point takes
      // three draws, so changing the loop order or skipping a point alters every later shift.
      coordinate += (2.0 * random->RandomUniformOpen() - 1.0) * 0.1;
    }
    jittered->SetPoint(i, x);
  }
  return jittered;
}

vtkSmartPointer<vtkUnstructuredGrid>
TetrahedralizeJitteredPoints(vtkPoints *                  points,
                             vtkPoints *                  jittered,
                             const itk::Image<float, 3> * brainDistanceMap,
                             bool                         useQHull)
{
  // Equal counts matter because cell ids found on the jittered points are used below to index the
  // original ones.
  if (points == nullptr || jittered == nullptr || jittered->GetNumberOfPoints() != points->GetNumberOfPoints())
  {
    zelExceptionMacro(<< "[TetrahedralizeJitteredPoints] Needs the points and their jittered copy");
  }
  if (brainDistanceMap == nullptr)
  {
    zelExceptionMacro(<< "[TetrahedralizeJitteredPoints] No brain distance map given");
  }
  const vtkIdType numberOfPoints = points->GetNumberOfPoints();

  vtkSmartPointer<vtkUnstructuredGrid> delaunay;
  if (useQHull)
  {
    delaunay = DelaunayTetrahedralize(jittered);
  }
  else if (numberOfPoints == 0)
  {
    // vtkDelaunay3D divides by the point count.
    delaunay = vtkSmartPointer<vtkUnstructuredGrid>::New();
    delaunay->SetPoints(jittered);
  }
  else
  {
    auto input = vtkSmartPointer<vtkUnstructuredGrid>::New();
    input->SetPoints(jittered);
    auto filter = vtkSmartPointer<vtkDelaunay3D>::New();
    filter->SetInputData(input);
    // With alpha zero the filter outputs tetrahedra only, not the loose triangles and lines of an
    // alpha shape; with tolerance zero it does not merge points merely for lying close together.
    filter->SetAlpha(0.0);
    filter->SetTolerance(0.0);
    filter->SetOffset(3.0);
    filter->Update();
    delaunay = filter->GetOutput();
  }

  auto result = vtkSmartPointer<vtkUnstructuredGrid>::New();
  // vtkDelaunay3D leaves a point-less output when it makes no cell.
  result->SetPoints(delaunay->GetPoints() != nullptr ? delaunay->GetPoints() : jittered);
  const vtkIdType numberOfCells = delaunay->GetNumberOfCells();
  result->Allocate(numberOfCells > 0 ? numberOfCells : 1);

  using InterpolatorType = itk::LinearInterpolateImageFunction<itk::Image<float, 3>, double>;
  auto interpolator = InterpolatorType::New();
  interpolator->SetInputImage(brainDistanceMap);

  auto ids = vtkSmartPointer<vtkIdList>::New();
  for (vtkIdType c = 0; c < numberOfCells; ++c)
  {
    delaunay->GetCellPoints(c, ids);
    // Only four-point cells can pass the centroid test and be stored as tetrahedra.
    if (ids->GetNumberOfIds() != 4)
    {
      continue;
    }
    // The centroid of the unjittered positions: the brain test must not
    // depend on the jitter.
    InterpolatorType::PointType centroid;
    centroid.Fill(0.0);
    for (vtkIdType k = 0; k < 4; ++k)
    {
      double x[3];
      points->GetPoint(ids->GetId(k), x);
      for (unsigned d = 0; d < 3; ++d)
      {
        centroid[d] += x[d];
      }
    }
    for (unsigned d = 0; d < 3; ++d)
    {
      // Corners with z of 0, 0, 0 and 4 give a centroid z of 1.
      centroid[d] /= 4.0;
    }
    // The buffer test has to come first, as Evaluate does no bounds check of its own. A centroid
    // at -0.7 is kept, one at -0.3 is dropped.
    if (interpolator->IsInsideBuffer(centroid) && interpolator->Evaluate(centroid) <= -0.5)
    {
      result->InsertNextCell(VTK_TETRA, ids);
    }
  }

  // Links are built once the last cell is in. Points whose cells were all dropped remain in the
  // grid without cells, which keeps the ids equal to the input's.
  result->BuildLinks();
  return result;
}
