// The mass-effect generator's construction, its set-up of the meshes and the deformation loop
// (Update), with the update of the two output fields after each move.

#include "masseffect/TumorMassEffectGenerator.h"

#include "common/ConcurrentTasks.h"
#include "common/Exception.h"
#include "common/ImageOnGrid.h"
#include "common/Log.h"
#include "filters/InverseDisplacementFieldImageFilter.h"
#include "filters/VectorBlurImageFilter.h"
#include "masseffect/GridPositions.h"
#include "mesh/GenerateTetrahedralMesh.h"

#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIterator.h>

#include <functional>
#include <vector>

namespace
{

using DisplacementFieldType = TumorMassEffectGenerator::DisplacementFieldType;

/** The field blurred in its own buffer: the returned image shares the pixels
 * of 'field', which thus holds the blurred values too. */
DisplacementFieldType::Pointer
BlurFieldInPlace(DisplacementFieldType * field)
{
  using BlurType = VectorBlurImageFilter<DisplacementFieldType>;
  auto blur = BlurType::New();
  blur->SetInput(field);
  blur->InPlaceOn();
  BlurType::RadiusType radius;
  radius.Fill(7);
  blur->SetRadius(radius);
  blur->SetVariance(4.0);
  blur->Update();
  DisplacementFieldType::Pointer result = blur->GetOutput();
  result->DisconnectPipeline();
  return result;
}

} // namespace

TumorMassEffectGenerator::TumorMassEffectGenerator()
  : m_BrainElasticity(ComputeElasticityMatrix(694.0, 0.4))
  , m_StiffTissueElasticity(ComputeElasticityMatrix(200000.0, 0.4))
{
}

TumorMassEffectGenerator::~TumorMassEffectGenerator()
{
  delete m_Mesh;
  delete m_CurrentMesh;
}

vtkUnstructuredGrid *
TumorMassEffectGenerator::GetDeformedMesh() const
{
  return m_CurrentMesh != nullptr ? m_CurrentMesh->GetVTKMesh() : nullptr;
}

vtkSmartPointer<vtkUnstructuredGrid>
TumorMassEffectGenerator::TetrahedralizeMesh(vtkPoints * points)
{
  vtkSmartPointer<vtkUnstructuredGrid> grid;
  // The tetrahedralisation alone draws random numbers (its jitter), so their
  // order stays that of the single-threaded run.
  std::vector<std::function<void()>> tasks { [this, points, &grid]() {
    grid = GenerateTetrahedralMesh(points, m_BrainDistanceMap, m_UseQHull);
  } };
  if (m_SplinesBesideTetrahedralization)
  {
    m_SplinesBesideTetrahedralization = false;
    tasks.emplace_back([this]() { this->PrecomputeDistanceInterpolators({ { 3, 3 }, { 5, 5 } }, true, true); });
  }
  RunConcurrently(tasks);
  return grid;
}

TumorMassEffectGenerator::DisplacementFieldType::Pointer
TumorMassEffectGenerator::CreateDisplacementImage() const
{
  auto image = CreateImageOnGrid<DisplacementFieldType>(m_LabelImage.GetPointer());
  image->FillBuffer(itk::Vector<float, 3>(0.0f));
  return image;
}

void
TumorMassEffectGenerator::SetUpMeshes()
{
  // Labels edited in place since SetLabelImage get their maps here. A mesh
  // slot that reads the tumour map's spline before its tetrahedralisation
  // computes it there; the splines the boundary conditions read (CSF, tumour,
  // brain) that are still missing are computed beside the tetrahedralisation
  // (TetrahedralizeMesh), or here when a mesh slot does not tetrahedralise
  // through it.
  this->RefreshLabelDistanceMaps();

  m_SplinesBesideTetrahedralization = true;
  try
  {
    this->GenerateMesh();
  }
  catch (...)
  {
    m_SplinesBesideTetrahedralization = false;
    throw;
  }
  m_SplinesBesideTetrahedralization = false;
  this->PrecomputeDistanceInterpolators({ { 3, 3 }, { 5, 5 } }, true);

  delete m_CurrentMesh;
  m_CurrentMesh = nullptr;
  m_CurrentMesh = new LinearTetrahedralMesh;
  m_CurrentMesh->SetVTKMesh(m_Mesh->GetVTKMesh(), m_Mesh);

  this->ComputeTumorCenters();
  this->ComputeBoundaryConditions();
}

void
TumorMassEffectGenerator::Update()
{
  if (!m_LabelImage)
  {
    zelExceptionMacro(<< "No label image specified");
  }
  if (!m_InitialMesh)
  {
    zelExceptionMacro(<< "Initial mesh not specified");
  }

  this->SetUpMeshes();
  // The spline coefficients (double, twice the size of a map) of the tumour
  // and CSF maps are not needed by the iterations, nor are those maps: the
  // iterations read the brain map alone (m_BrainDistanceMap keeps it).
  this->ReleaseDistanceInterpolators();
  this->ReleaseLabelDistanceMaps();

  // Two full-size fields live through the iterations: the accumulated field
  // and the last smoothed increment, whose buffer takes the next increment.
  m_DeformationField = this->CreateDisplacementImage();
  m_InverseDeformationField = nullptr;
  DisplacementFieldType::Pointer work;

  const double initialPressure = m_Pressure;
  m_PreviousIncrement.clear();
  m_PreviousIncrementPressure = 0.0;
  for (unsigned iteration = 1; iteration <= m_NumberOfIterations; ++iteration)
  {
    if (m_Pressure < 0.0005)
    {
      m_Pressure = 0.0005;
    }
    zelLogMacro(<< "  * Deformation iteration " << iteration << "\n");
    this->ComputeForces(m_Forces);
    this->SolveDisplacementJacobi();
    this->RefineDisplacementGMRES();
    m_Forces.set_size(1, 1);
    if (iteration == m_NumberOfIterations)
    {
      // The boundary conditions were the last to read the brain map's spline.
      this->ReleaseBrainDistanceInterpolator();
    }

    // The inverse field of the previous iteration is replaced by this one's;
    // its buffer receives the rasterised increment.
    work = m_InverseDeformationField ? m_InverseDeformationField : this->CreateDisplacementImage();
    m_InverseDeformationField = nullptr;
    this->RasterizeDisplacement(work);
    // The weights of the rasterisation are not read again; the field update
    // beside the move is where the run holds the most memory.
    m_RasterWeights = nullptr;
    // The field update reads only the rasterised increment, so it runs beside
    // the move, whose Delaunay tetrahedralisation keeps one thread busy; the
    // move alone draws random numbers, so their order does not change.
    // After the last update the accumulated field is smoothed; that too reads
    // nothing the move changes, so it runs on the same side. The last move's
    // mesh is only handed on as a grid: no element data for it.
    const bool last = iteration == m_NumberOfIterations;
    RunConcurrently({ [this, last]() { this->MoveMesh(!last); },
                      [this, &work, last]() {
                        this->UpdateDeformationFields(m_DeformationField, m_InverseDeformationField, work);
                        if (last)
                        {
                          m_DeformationField = BlurFieldInPlace(m_DeformationField);
                        }
                      } });
    m_Pressure *= 0.95;
  }
  m_Pressure = initialPressure;
  if (!m_InverseDeformationField)
  {
    m_InverseDeformationField = this->CreateDisplacementImage();
  }
  m_PreviousIncrement.clear();
  delete m_Mesh;
  m_Mesh = nullptr;
  m_CurrentMesh->ReleaseElementData();

  if (m_NumberOfIterations == 0)
  {
    m_DeformationField = BlurFieldInPlace(m_DeformationField);
  }
}

void
TumorMassEffectGenerator::UpdateDeformationFields(DisplacementFieldType *           field,
                                                  DisplacementFieldType::Pointer & inverseField,
                                                  DisplacementFieldType::Pointer & increment)
{
  if (field == nullptr || !increment || !SameGrid(field, increment) ||
      (inverseField && !SameGrid(inverseField, increment)))
  {
    zelExceptionMacro(<< "[TumorMassEffectGenerator::UpdateDeformationFields] Needs the field and the increment, and "
                         "any inverse field, on one grid");
  }
  // The increment is not read again: it is smoothed in its own buffer, which
  // then becomes the inverse field, instead of being copied into it.
  const DisplacementFieldType::Pointer smoothed = BlurFieldInPlace(increment);

  auto inverse = InverseDisplacementFieldImageFilter::New();
  inverse->SetInput(smoothed);
  inverse->SetNumberOfIterations(100);
  inverse->SetStopValue(0.001);
  inverse->Update();

  itk::ImageRegionConstIterator<DisplacementFieldType> r(inverse->GetOutput(), field->GetLargestPossibleRegion());
  itk::ImageRegionIterator<DisplacementFieldType>      f(field, field->GetLargestPossibleRegion());
  for (; !f.IsAtEnd(); ++r, ++f)
  {
    f.Set(f.Get() + r.Get());
  }
  increment.Swap(inverseField);
}
