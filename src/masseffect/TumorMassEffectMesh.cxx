// The mass-effect generator's meshes: the healthy-brain mesh with the tumour cut out and its
// cavity lined, the centres of the tumour components, and the move and re-tetrahedralisation.

#include "masseffect/TumorMassEffectGenerator.h"

#include "common/ConcurrentTasks.h"
#include "common/Exception.h"
#include "common/ImageOnGrid.h"
#include "common/Log.h"
#include "filters/ConnectedComponentsFilter.h"
#include "masseffect/GridPositions.h"
#include "mesh/GenerateTetrahedralMesh.h"

#include <itkImageRegionConstIterator.h>
#include <itkImageRegionConstIteratorWithIndex.h>
#include <itkImageRegionIterator.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkNearestNeighborInterpolateImageFunction.h>
#include <itkVTKImageExport.h>
#include <vtkContourFilter.h>
#include <vtkImageImport.h>
#include <vtkPointLocator.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>

#include <algorithm>
#include <functional>
#include <vector>

// Builds m_Mesh in three stages: the initial points far enough from the tumour are inserted, then
// the iso-surface points, and the combined set is tetrahedralised. Only point positions come from
// m_InitialMesh; its cells are ignored, since the connectivity is made anew. Without label 5 the
// surface stage is left out and the points inside the image alone form the mesh.
void
TumorMassEffectGenerator::GenerateMesh()
{
  if (!m_LabelImage || !m_InitialMesh || !m_BrainDistanceMap)
  {
    zelExceptionMacro(<< "[TumorMassEffectGenerator::GenerateMesh] Needs the label image and the initial mesh");
  }
  const vtkIdType numberOfPoints = m_InitialMesh->GetNumberOfPoints();
  const auto &    size = m_LabelImage->GetLargestPossibleRegion().GetSize();
  const auto &    spacing = m_LabelImage->GetSpacing();

  auto points = vtkSmartPointer<vtkPoints>::New();
  // Double precision keeps the coordinates that GetPoint delivers; a default vtkPoints would round
  // them to float.
  points->SetDataTypeToDouble();
  points->Allocate(numberOfPoints, 1000);
  auto locator = vtkSmartPointer<vtkPointLocator>::New();
  // The tolerance must be set before InitPointInsertion, which derives the squared insertion
  // distance from it. With the default 0.5, a point closer than that to one already inserted is
  // dropped, so the earlier point wins.
  locator->SetTolerance(m_PointMergeTolerance);
  double bounds[6] = { 0.0, size[0] * spacing[0], 0.0, size[1] * spacing[1], 0.0, size[2] * spacing[2] };
  locator->InitPointInsertion(points, bounds, numberOfPoints);

  // The float tumour mask feeds the iso-surface; its distance map equals the
  // one of the label-5 mask (the distance filter sees only zero and non-zero).
  auto tumorMask = CreateImageOnGrid<FloatImageType>(m_LabelImage.GetPointer());
  bool hasTumor = false;
  {
    itk::ImageRegionConstIterator<LabelImageType> in(m_LabelImage, m_LabelImage->GetLargestPossibleRegion());
    itk::ImageRegionIterator<FloatImageType>      out(tumorMask, tumorMask->GetLargestPossibleRegion());
    for (; !in.IsAtEnd(); ++in, ++out)
    {
      const bool tumor = in.Get() == 5;
      hasTumor = hasTumor || tumor;
      out.Set(tumor ? 1.0f : 0.0f);
    }
  }

  // Keep the initial points away from the tumour. Without a tumour the
  // distance is 1000 everywhere: every point inside the image is kept.
  DistanceInterpolatorType::Pointer tumorDistance;
  if (hasTumor)
  {
    // Fetched before the tasks start, so the map cache is changed on the calling thread and the
    // insertion task merely evaluates a finished spline.
    tumorDistance = this->GetLabelDistanceInterpolator(5, 5);
  }
  else
  {
    zelLogMacro(<< ">->->- WARNING: no tumor region detected\n");
  }
  // The tumour's iso-surface, whose points line the cavity after the kept
  // initial points, does not depend on them: it is extracted beside their
  // insertion, which runs on the calling thread's order alone.
  vtkSmartPointer<vtkPolyData>       surface;
  std::vector<std::function<void()>> tasks;
  // Both tasks capture locals by reference and write to separate ones: this one to the locator and
  // its points, the other to the surface. Neither may read what the other writes.
  tasks.emplace_back(
    [&]()
    {
      auto inside = itk::NearestNeighborInterpolateImageFunction<LabelImageType, double>::New();
      inside->SetInputImage(m_LabelImage);
      for (vtkIdType i = 0; i < numberOfPoints; ++i)
      {
        double x[3];
        m_InitialMesh->GetPoint(i, x);
        const auto index = ToContinuousIndex(m_LabelImage.GetPointer(), x);
        // The spline may be evaluated only inside the buffer, so this test has to precede it;
        // points outside the image are dropped from the mesh.
        if (!inside->IsInsideBuffer(index))
        {
          continue;
        }
        const double distance = hasTumor ? tumorDistance->EvaluateAtContinuousIndex(index) : 1000.0;
        // The distance is negative inside the tumour, so this drops interior points as well as a
        // half-millimetre shell around it: -2 and 0.5 are dropped, 0.6 is kept. The shell leaves
        // room for the surface points added later.
        if (distance > 0.5)
        {
          vtkIdType id;
          // Which of two close points survives, and the id it gets, depends on insertion order, so
          // splitting this loop among threads would change the mesh.
          locator->InsertUniquePoint(x, id);
        }
      }
    });
  if (hasTumor)
  {
    tasks.emplace_back(
      [&]()
      {
        using ExportType = itk::VTKImageExport<FloatImageType>;
        // The importer calls back into the exporter through raw pointers, so the exporter has to
        // stay alive until contour->Update() has returned.
        auto exporter = ExportType::New();
        exporter->SetInput(tumorMask);
        auto importer = vtkSmartPointer<vtkImageImport>::New();
        importer->SetUpdateInformationCallback(exporter->GetUpdateInformationCallback());
        importer->SetPipelineModifiedCallback(exporter->GetPipelineModifiedCallback());
        importer->SetWholeExtentCallback(exporter->GetWholeExtentCallback());
        importer->SetSpacingCallback(exporter->GetSpacingCallback());
        importer->SetOriginCallback(exporter->GetOriginCallback());
        importer->SetScalarTypeCallback(exporter->GetScalarTypeCallback());
        importer->SetNumberOfComponentsCallback(exporter->GetNumberOfComponentsCallback());
        importer->SetPropagateUpdateExtentCallback(exporter->GetPropagateUpdateExtentCallback());
        importer->SetUpdateDataCallback(exporter->GetUpdateDataCallback());
        importer->SetDataExtentCallback(exporter->GetDataExtentCallback());
        importer->SetBufferPointerCallback(exporter->GetBufferPointerCallback());
        importer->SetCallbackUserData(exporter->GetCallbackUserData());

        auto contour = vtkSmartPointer<vtkContourFilter>::New();
        contour->SetInputConnection(importer->GetOutputPort());
        contour->SetNumberOfContours(1);
        // The mask holds only 0 and 1, so interpolating to 1.0 along an edge from 0 to 1 ends
        // exactly at the tumour voxel's centre; 0.5 would put the surface halfway between the
        // voxels. Edges that meet at one voxel give coincident points, which the locator merges
        // afterwards.
        contour->SetValue(0, 1.0);
        contour->ComputeNormalsOff();
        contour->ComputeGradientsOff();
        contour->Update();
        // The smart pointer holds its own reference, so the surface outlives the contour filter,
        // which is released when the task ends.
        surface = contour->GetOutput();
      });
  }
  // The surface may be read only after this call, when both tasks have finished.
  RunConcurrently(tasks);

  // Line the cavity with the points of the tumour's iso-surface.
  if (surface)
  {
    // Inserted after the initial points, these get the higher ids and give way to any kept point
    // within the merge tolerance.
    for (vtkIdType i = 0; i < surface->GetNumberOfPoints(); ++i)
    {
      double    x[3];
      vtkIdType id;
      surface->GetPoint(i, x);
      locator->InsertUniquePoint(x, id);
    }
  }

  vtkSmartPointer<vtkUnstructuredGrid> grid = this->TetrahedralizeMesh(points);
  // The old mesh is deleted only once the new grid exists, so an exception during
  // tetrahedralisation leaves m_Mesh intact. The null in between avoids a dangling pointer should
  // the allocation throw.
  delete m_Mesh;
  m_Mesh = nullptr;
  m_Mesh = new LinearTetrahedralMesh;
  m_Mesh->SetVTKMesh(grid);
}

// Reduces the labels to a 0/1 tumour mask, labels its connected components and averages the voxel
// positions of each. The centres follow ascending component label, so their order is the one the
// filter numbers the components in.
void
TumorMassEffectGenerator::ComputeTumorCenters()
{
  if (!m_LabelImage)
  {
    zelExceptionMacro(<< "[TumorMassEffectGenerator::ComputeTumorCenters] No label image specified");
  }
  auto mask = CreateImageOnGrid<LabelImageType>(m_LabelImage.GetPointer());
  {
    itk::ImageRegionConstIterator<LabelImageType> in(m_LabelImage, m_LabelImage->GetLargestPossibleRegion());
    itk::ImageRegionIterator<LabelImageType>      out(mask, mask->GetLargestPossibleRegion());
    for (; !in.IsAtEnd(); ++in, ++out)
    {
      out.Set(in.Get() == 5 ? 1 : 0);
    }
  }
  using ComponentsType = ConnectedComponentsFilter<LabelImageType, LabelImageType>;
  auto components = ComponentsType::New();
  components->SetInput(mask);
  components->Update();

  // One pass: position sums and counts of every component label.
  double                                                 sums[256][3] = {};
  // Component labels are unsigned char, at most 255, so 256 entries can be indexed without a range
  // check.
  unsigned long                                          counts[256] = {};
  unsigned                                               largestLabel = 0;
  const auto &                                           spacing = m_LabelImage->GetSpacing();
  const auto &                                           origin = m_LabelImage->GetOrigin();
  itk::ImageRegionConstIteratorWithIndex<LabelImageType> it(components->GetOutput(),
                                                            components->GetOutput()->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    const unsigned label = it.Get();
    if (label == 0)
    {
      continue;
    }
    largestLabel = std::max(largestLabel, label);
    const auto & index = it.GetIndex();
    for (unsigned d = 0; d < 3; ++d)
    {
      // Positions are in millimetres along the image axes: index 10 with spacing 2 and origin -5
      // gives 15. The sums are double because many voxels are added up; only the final mean is
      // narrowed to float.
      sums[label][d] += index[d] * spacing[d] + origin[d];
    }
    ++counts[label];
  }

  // Clearing first keeps repeated calls from piling up centres; without a tumour the list stays
  // empty.
  m_TumorCenters.Clear();
  for (unsigned label = 1; label <= largestLabel; ++label)
  {
    // A label without voxels would divide by zero, so it gets no entry.
    if (counts[label] == 0)
    {
      continue;
    }
    vnl_vector<float> center(3);
    for (unsigned d = 0; d < 3; ++d)
    {
      center[d] = static_cast<float>(sums[label][d] / static_cast<double>(counts[label]));
    }
    m_TumorCenters.Append(center);
  }
}

// Displaces the points of the current mesh and builds a new tetrahedralisation over them. Each
// pass of the loop inserts exactly one point, moved or not, which is what keeps the ids and lets
// per-node arrays such as m_NodeTypes stay valid. Per-cell data such as m_ElementLabels still
// describes the old tetrahedra.
void
TumorMassEffectGenerator::MoveMesh(bool withElementData)
{
  const char *                  caller = "[TumorMassEffectGenerator::MoveMesh]";
  const LinearTetrahedralMesh & mesh = this->GetSolverMesh(caller);
  const std::size_t             n = mesh.GetNumberOfPoints();
  // The loop indexes the displacement rows and node types by point id, so both must match this
  // very mesh.
  if (m_Displacement.rows() != n || m_Displacement.cols() != 3 || m_NodeTypes.size() != n || !m_BrainDistanceMap)
  {
    zelExceptionMacro(<< caller << " Displacement of " << m_Displacement.rows() << " x " << m_Displacement.cols()
                      << " and " << m_NodeTypes.size() << " node types for a mesh of " << n << " points");
  }

  auto distance = itk::LinearInterpolateImageFunction<FloatImageType, double>::New();
  distance->SetInputImage(m_BrainDistanceMap);
  auto points = vtkSmartPointer<vtkPoints>::New();
  points->SetDataTypeToDouble();
  points->Allocate(static_cast<vtkIdType>(n), 1000);
  for (std::size_t p = 0; p < n; ++p)
  {
    const double * x = mesh.GetPointCoordinates(p);
    if (m_NodeTypes[p] == 2)
    {
      points->InsertNextPoint(x);
      continue;
    }
    double q[3];
    for (unsigned d = 0; d < 3; ++d)
    {
      q[d] = x[d] + m_Displacement(static_cast<unsigned>(p), d);
    }
    // A point may not come within half a millimetre of the brain boundary.
    const auto index = ToContinuousIndex(m_BrainDistanceMap.GetPointer(), q);
    // The map is negative inside the brain: a target at -0.5 is accepted, one at -0.4 refused. The
    // buffer test comes first because the map cannot be evaluated outside it.
    if (distance->IsInsideBuffer(index) && distance->EvaluateAtContinuousIndex(index) <= -0.5)
    {
      points->InsertNextPoint(q);
    }
    else
    {
      // A refused move is dropped whole, not shortened to the limit, and m_Displacement keeps the
      // value that was not applied.
      points->InsertNextPoint(x);
    }
  }

  vtkSmartPointer<vtkUnstructuredGrid> grid = GenerateTetrahedralMesh(points, m_BrainDistanceMap, m_UseQHull);
  // 'mesh' and the coordinate pointers refer to this object, so it can go only after the loop has
  // copied the points.
  delete m_CurrentMesh;
  m_CurrentMesh = nullptr;
  m_CurrentMesh = new LinearTetrahedralMesh;
  if (withElementData)
  {
    m_CurrentMesh->SetVTKMesh(grid);
  }
  else
  {
    // GetSolverMesh requires element data, so after this branch another MoveMesh would raise an
    // exception.
    m_CurrentMesh->SetVTKMeshWithoutElementData(grid);
  }
}
