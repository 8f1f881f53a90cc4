// The infiltration generator's settings, its working mesh with the held tumour core, the run of
// the time steps with the early snapshot, the body-force mesh prepared beside them, and the body
// forces of the swelling.

#include "infiltration/TumorEdemaInfiltrationGenerator.h"

#include "common/Exception.h"
#include "common/Log.h"
#include "filters/ParallelBSplineInterpolateImageFunction.h"
#include "infiltration/InfiltrationImageTools.h"
#include "mesh/GenerateTetrahedralMesh.h"
#include "mesh/MeshWorkers.h"

#include <itkImageRegionConstIteratorWithIndex.h>
#include <itkImageRegionIterator.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkMultiThreaderBase.h>
#include <vtkPointLocator.h>
#include <vtkPoints.h>

#include <algorithm>
#include <utility>

TumorEdemaInfiltrationGenerator::TumorEdemaInfiltrationGenerator()
  : m_LabelFunction(LabelFunctionType::New())
{
}

TumorEdemaInfiltrationGenerator::~TumorEdemaInfiltrationGenerator() = default;

void
TumorEdemaInfiltrationGenerator::SetInfiltrationIterations(int iterations)
{
  // The count runs a loop of that many steps; a negative one would wrap to
  // billions of steps.
  if (iterations < 0)
  {
    zelExceptionMacro(<< "[TumorEdemaInfiltrationGenerator::SetInfiltrationIterations] Invalid number of time steps "
                      << iterations);
  }
  m_InfiltrationIterations = iterations;
}

const LinearTetrahedralMesh &
TumorEdemaInfiltrationGenerator::GetDiffusionMesh(const char * caller) const
{
  if (m_Mesh == nullptr)
  {
    zelExceptionMacro(<< caller << " No working mesh");
  }
  if (m_Mesh->GetVTKMesh() != nullptr &&
      m_Mesh->GetNumberOfPoints() != static_cast<std::size_t>(m_Mesh->GetVTKMesh()->GetNumberOfPoints()))
  {
    zelExceptionMacro(<< caller << " The working mesh has no element data");
  }
  return *m_Mesh;
}

void
TumorEdemaInfiltrationGenerator::GenerateMesh()
{
  if (!m_LabelImage || !m_InitialMesh || !m_BrainDistanceMap)
  {
    zelExceptionMacro(<< "[TumorEdemaInfiltrationGenerator::GenerateMesh] Needs the label image and the initial mesh");
  }
  const vtkIdType                  numberOfPoints = m_InitialMesh->GetNumberOfPoints();
  const LabelImageType::RegionType region = m_LabelImage->GetLargestPossibleRegion();
  const auto &                     size = region.GetSize();
  const auto &                     spacing = m_LabelImage->GetSpacing();
  const auto &                     origin = m_LabelImage->GetOrigin();

  // What the points are made of: the initial mesh's points and the tumour
  // core's samples (its voxels whose indices are all multiples of 4), merged
  // within the tolerance on the grid's extent.
  MeshPointsKey key;
  key.Initial.resize(3 * static_cast<std::size_t>(numberOfPoints));
  for (vtkIdType i = 0; i < numberOfPoints; ++i)
  {
    m_InitialMesh->GetPoint(i, &key.Initial[3 * static_cast<std::size_t>(i)]);
  }
  itk::ImageRegionConstIteratorWithIndex<LabelImageType> it(m_LabelImage, region);
  for (; !it.IsAtEnd(); ++it)
  {
    if (it.Get() != 5)
    {
      continue;
    }
    const LabelImageType::IndexType & index = it.GetIndex();
    if (index[0] % 4 != 0 || index[1] % 4 != 0 || index[2] % 4 != 0)
    {
      continue;
    }
    for (unsigned a = 0; a < 3; ++a)
    {
      key.Samples.push_back(index[a] * spacing[a] + origin[a]);
    }
  }
  for (unsigned a = 0; a < 3; ++a)
  {
    key.Extent[a] = size[a] * spacing[a];
  }
  key.Tolerance = m_PointMergeTolerance;

  // The body-force deformation's set-up meets the same inputs as the
  // infiltration's: the merge, which depends on them alone, is not redone.
  vtkSmartPointer<vtkPoints> points;
  if (m_MeshPoints && m_MeshPointsKey == key)
  {
    points = m_MeshPoints;
    m_FixedNodes = m_MeshPointsFixedNodes;
  }
  else
  {
    points = vtkSmartPointer<vtkPoints>::New();
    points->SetDataTypeToDouble();
    points->Allocate(numberOfPoints, 1000);
    auto locator = vtkSmartPointer<vtkPointLocator>::New();
    locator->SetTolerance(m_PointMergeTolerance);
    double bounds[6] = { 0.0, key.Extent[0], 0.0, key.Extent[1], 0.0, key.Extent[2] };
    locator->InitPointInsertion(points, bounds, numberOfPoints);

    m_FixedNodes.Clear();
    for (vtkIdType i = 0; i < numberOfPoints; ++i)
    {
      vtkIdType id;
      locator->InsertUniquePoint(&key.Initial[3 * static_cast<std::size_t>(i)], id);
    }
    // A sample that merges with an existing point makes that point a tumour node.
    for (std::size_t k = 0; k < key.Samples.size(); k += 3)
    {
      vtkIdType id;
      locator->InsertUniquePoint(&key.Samples[k], id);
      if (id >= 0)
      {
        m_FixedNodes.Append(static_cast<int32_t>(id));
      }
    }
    m_MeshPoints = points;
    m_MeshPointsFixedNodes = m_FixedNodes;
    m_MeshPointsKey = std::move(key);
  }

  // A grid prepared beside the time steps, if it was made from these points
  // and this brain map; it is collected in any case.
  vtkSmartPointer<vtkUnstructuredGrid> grid;
  if (m_PreparedGrid.valid())
  {
    const bool matches = points.GetPointer() == m_PreparedGridPoints &&
                         m_BrainDistanceMap.GetPointer() == m_PreparedGridMap &&
                         m_BrainDistanceMap->GetMTime() == m_PreparedGridMapTime && m_UseQHull == m_PreparedGridQHull;
    vtkSmartPointer<vtkUnstructuredGrid> prepared = m_PreparedGrid.get();
    m_PreparedGrid = {};
    m_PreparedGridPoints = nullptr;
    m_PreparedGridMap = nullptr;
    if (matches)
    {
      grid = prepared;
    }
  }
  if (!grid)
  {
    grid = this->TetrahedralizeMesh(points);
  }
  delete m_Mesh;
  m_Mesh = nullptr;
  m_Mesh = new LinearTetrahedralMesh;
  m_Mesh->SetVTKMesh(grid);
  ++m_MeshGeneration;
}

TumorMassEffectGenerator::FloatImageType::Pointer
TumorEdemaInfiltrationGenerator::ComputeInfiltration()
{
  if (!m_LabelImage)
  {
    zelExceptionMacro(<< "No label image specified");
  }
  if (!m_DTImage)
  {
    zelExceptionMacro(<< "No DT image specified");
  }
  if (!m_InitialMesh)
  {
    zelExceptionMacro(<< "Initial mesh not specified");
  }

  // The same set-up as the deformation loop's.
  this->SetUpMeshes();
  // The time steps read none of the maps' splines; those of the tumour and
  // CSF maps (twice a map's size each) are computed again, beside the
  // tetrahedralisation, by the body-force deformation's set-up. The brain
  // map's spline stays for it.
  this->ReleaseDistanceInterpolators();
  if (m_PrepareDeformationMesh)
  {
    this->PrepareNextMesh();
  }

  this->ComputeElementDiffusionTensors();
  if (m_ReleaseDTImage)
  {
    m_DTImage = nullptr;
  }
  this->ComputeLumpedMass();

  // Smoothed tumour indicator.
  {
    auto                                          indicator = MakeFloatImageLike(m_LabelImage);
    itk::ImageRegionConstIterator<LabelImageType> in(m_LabelImage, m_LabelImage->GetLargestPossibleRegion());
    itk::ImageRegionIterator<FloatImageType>      out(indicator, indicator->GetLargestPossibleRegion());
    for (; !in.IsAtEnd(); ++in, ++out)
    {
      out.Set(in.Get() == 5 ? 1.0f : 0.0f);
    }
    m_InfiltrationImage = SmoothWithGaussian(indicator);
  }

  // Initial values: a quarter of the indicator at each cell's centroid for
  // each of its nodes, normalised to a largest value of 1.
  const LinearTetrahedralMesh & mesh = *m_Mesh;
  const std::size_t             n = mesh.GetNumberOfPoints();
  const std::size_t             cells = mesh.GetNumberOfCells();
  {
    using LinearType = itk::LinearInterpolateImageFunction<FloatImageType, double>;
    auto interpolator = LinearType::New();
    interpolator->SetInputImage(m_InfiltrationImage);
    std::vector<double> initial(n, 0.0);
    for (std::size_t c = 0; c < cells; ++c)
    {
      if (!mesh.IsTetrahedron(c))
      {
        continue;
      }
      const vtkIdType *     ids = mesh.GetCellPointIds(c);
      LinearType::PointType centroid;
      for (unsigned a = 0; a < 3; ++a)
      {
        centroid[a] = (mesh.GetPointCoordinates(ids[0])[a] + mesh.GetPointCoordinates(ids[1])[a] +
                       mesh.GetPointCoordinates(ids[2])[a] + mesh.GetPointCoordinates(ids[3])[a]) /
                      4.0;
      }
      if (!interpolator->IsInsideBuffer(centroid))
      {
        continue;
      }
      const double value = interpolator->Evaluate(centroid);
      for (unsigned k = 0; k < 4; ++k)
      {
        initial[ids[k]] += 0.25 * value;
      }
    }
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i)
    {
      largest = std::max(largest, initial[i]);
    }
    if (largest == 0.0)
    {
      zelExceptionMacro(<< "Initial infiltration values all zero");
    }
    m_Infiltration.set_size(static_cast<unsigned>(n));
    for (std::size_t i = 0; i < n; ++i)
    {
      m_Infiltration[i] = static_cast<float>(ClampUnit(initial[i] / largest));
    }
  }

  this->ComputeDiffusionDiagonal();

  // Time is accumulated step by step, so the snapshot is taken at the first
  // step start that reaches the early time as the sum of the steps.
  double     t = 0.0;
  bool       stored = false;
  const auto steps = static_cast<uint32_t>(m_InfiltrationIterations);
  for (uint32_t step = 0; step < steps; ++step)
  {
    zelLogMacro(<< "  * Infiltration update at t = " << t << "\n");
    if (m_EarlyTime <= t && !stored)
    {
      zelLogMacro(<< "  - Storing early infiltration values at t = " << t << "\n");
      m_EarlyInfiltrationImage = this->RasterizeInfiltration();
      stored = true;
    }
    this->UpdateInfiltration();
    t = t + m_TimeStep;
  }
  m_InfiltrationImage = this->RasterizeInfiltration();

  // The element stiffness belongs to the working mesh, which goes now.
  m_DiffusionPlan.Clear();
  delete m_Mesh;
  m_Mesh = nullptr;
  return m_InfiltrationImage;
}

void
TumorEdemaInfiltrationGenerator::PrepareNextMesh()
{
  if (!m_MeshPoints || !m_BrainDistanceMap)
  {
    return;
  }
  if (m_PreparedGrid.valid())
  {
    // An earlier preparation nobody collected: its jitter comes first.
    m_PreparedGrid.wait();
    m_PreparedGrid = {};
  }
  // The draws happen here, right after those of the working mesh, as they
  // would in the next GenerateMesh.
  const vtkSmartPointer<vtkPoints> points = m_MeshPoints;
  const vtkSmartPointer<vtkPoints> jittered = JitterMeshPoints(points);
  const FloatImageType::Pointer    map = m_BrainDistanceMap;
  const bool                       useQHull = m_UseQHull;
  const std::launch                policy =
    itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads() > 1 ? std::launch::async : std::launch::deferred;
  m_PreparedGrid = std::async(policy,
                              [points, jittered, map, useQHull]()
                              { return TetrahedralizeJitteredPoints(points, jittered, map, useQHull); });
  m_PreparedGridPoints = points.GetPointer();
  m_PreparedGridMap = map.GetPointer();
  m_PreparedGridMapTime = map->GetMTime();
  m_PreparedGridQHull = useQHull;
}

void
TumorEdemaInfiltrationGenerator::ComputeBodyForceCells()
{
  const LinearTetrahedralMesh & mesh = *m_Mesh;
  const std::size_t             cells = mesh.GetNumberOfCells();
  // The toolkit's cubic spline, its coefficients computed on the worker threads.
  auto spline = ParallelBSplineInterpolateImageFunction::New();
  spline->SetSplineOrder(3);
  spline->SetInputImage(m_InfiltrationImage);
  const auto & origin = m_InfiltrationImage->GetOrigin();
  const auto & spacing = m_InfiltrationImage->GetSpacing();

  std::vector<BodyForceCell>       result(cells, BodyForceCell { false, 0.0, { 0.0, 0.0, 0.0 } });
  const DistanceInterpolatorType * interpolator = spline.GetPointer();
  // Each cell on its own: the spline's evaluation only reads its coefficients.
  ExecuteOnMeshWorkers(cells,
                       [&](std::size_t begin, std::size_t end)
                       {
                         for (std::size_t c = begin; c < end; ++c)
                         {
                           if (!mesh.IsTetrahedron(c))
                           {
                             continue;
                           }
                           const vtkIdType *                             ids = mesh.GetCellPointIds(c);
                           DistanceInterpolatorType::ContinuousIndexType index;
                           for (unsigned a = 0; a < 3; ++a)
                           {
                             const double centroid =
                               (mesh.GetPointCoordinates(ids[0])[a] + mesh.GetPointCoordinates(ids[1])[a] +
                                mesh.GetPointCoordinates(ids[2])[a] + mesh.GetPointCoordinates(ids[3])[a]) /
                               4.0;
                             index[a] = (centroid - origin[a]) / spacing[a];
                           }
                           if (!interpolator->IsInsideBuffer(index))
                           {
                             continue;
                           }
                           const auto      gradient = interpolator->EvaluateDerivativeAtContinuousIndex(index);
                           BodyForceCell & cell = result[c];
                           cell.Inside = true;
                           cell.Volume = mesh.GetVolume(static_cast<unsigned>(c));
                           for (unsigned a = 0; a < 3; ++a)
                           {
                             cell.Gradient[a] = gradient[a];
                           }
                         }
                       });
  m_BodyForceCells.swap(result);
  m_BodyForceCellsMesh = m_MeshGeneration;
  m_BodyForceCellsImage = m_InfiltrationImage.GetPointer();
  m_BodyForceCellsImageTime = m_InfiltrationImage->GetMTime();
}

void
TumorEdemaInfiltrationGenerator::ComputeForces(vnl_matrix<float> & forces)
{
  const char * caller = "[TumorEdemaInfiltrationGenerator::ComputeForces]";
  if (!m_InfiltrationImage)
  {
    zelExceptionMacro(<< caller << " No infiltration image; compute the infiltration first");
  }
  const LinearTetrahedralMesh & mesh = this->GetDiffusionMesh(caller);
  zelLogMacro(<< "    Computing body forces with lambda = " << m_Lambda * 1000.0 << "\n");

  if (m_BodyForceCellsMesh != m_MeshGeneration || m_BodyForceCells.size() != mesh.GetNumberOfCells() ||
      m_BodyForceCellsImage != m_InfiltrationImage.GetPointer() ||
      m_BodyForceCellsImageTime != m_InfiltrationImage->GetMTime())
  {
    this->ComputeBodyForceCells();
  }

  const std::size_t n = mesh.GetNumberOfPoints();
  forces.set_size(static_cast<unsigned>(n), 3);
  forces.fill(0.0f);
  // Down the infiltration gradient, away from the tumour.
  for (std::size_t c = 0; c < m_BodyForceCells.size(); ++c)
  {
    const BodyForceCell & cell = m_BodyForceCells[c];
    if (!cell.Inside)
    {
      continue;
    }
    float f[3];
    for (unsigned a = 0; a < 3; ++a)
    {
      f[a] = static_cast<float>(-m_Lambda * cell.Volume * cell.Gradient[a] / 4.0);
    }
    const vtkIdType * ids = mesh.GetCellPointIds(c);
    for (unsigned k = 0; k < 4; ++k)
    {
      for (unsigned a = 0; a < 3; ++a)
      {
        forces(static_cast<unsigned>(ids[k]), a) += f[a];
      }
    }
  }
  m_Lambda = 0.95 * m_Lambda;
}
