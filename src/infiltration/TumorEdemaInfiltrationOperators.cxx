// The infiltration generator's diffusion operators on the working mesh: the element diffusion
// tensors and stiffness matrices, the lumped mass, the diagonal of K and the matrix-free products.

#include "infiltration/TumorEdemaInfiltrationGenerator.h"

#include "common/Exception.h"
#include "dti/DTImageInterpolator.h"
#include "mesh/MeshWorkers.h"

#include <vtkIdList.h>

#include <algorithm>

namespace
{

constexpr double MinimumMass = 1e-10;
constexpr double DiagonalFloor = 1e-10;
constexpr double DiffusionFloor = 1e-5;

/** w = D g in single precision, row by row. */
inline void
MultiplyTensor(const vnl_matrix_fixed<float, 3, 3> & d, const float * g, float * w)
{
  for (unsigned r = 0; r < 3; ++r)
  {
    float sum = 0.0f;
    for (unsigned s = 0; s < 3; ++s)
    {
      sum += d(r, s) * g[s];
    }
    w[r] = sum;
  }
}

inline float
Dot3(const float * a, const float * b)
{
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

} // namespace

void
TumorEdemaInfiltrationGenerator::CheckDiffusionData(const char * caller, bool needDiagonal) const
{
  const LinearTetrahedralMesh & mesh = this->GetDiffusionMesh(caller);
  const std::size_t             n = mesh.GetNumberOfPoints();
  const std::size_t             cells = mesh.GetNumberOfCells();
  if (m_ElementTensors.GetSize() != cells || m_DiffusionPlan.GetNumberOfPoints() != n)
  {
    zelExceptionMacro(<< caller << " " << m_ElementTensors.GetSize() << " element tensors for a mesh of " << cells
                      << " cells; compute the element tensors first");
  }
  if (m_LumpedMass.GetSize() != n)
  {
    zelExceptionMacro(<< caller << " " << m_LumpedMass.GetSize() << " lumped masses for a mesh of " << n
                      << " points; compute the lumped mass first");
  }
  if (needDiagonal && m_DiffusionDiagonal.GetSize() != n)
  {
    zelExceptionMacro(<< caller << " " << m_DiffusionDiagonal.GetSize() << " diagonal entries for a mesh of " << n
                      << " points; compute the diffusion diagonal first");
  }
}

TumorEdemaInfiltrationGenerator::TensorMatrixType
TumorEdemaInfiltrationGenerator::ComputeElementDiffusionTensor(unsigned cellId)
{
  const char *                  caller = "[TumorEdemaInfiltrationGenerator::ComputeElementDiffusionTensor]";
  const LinearTetrahedralMesh & mesh = this->GetDiffusionMesh(caller);
  if (cellId >= mesh.GetNumberOfCells())
  {
    zelExceptionMacro(<< caller << " Cell " << cellId << " of a mesh of " << mesh.GetNumberOfCells() << " cells");
  }
  TensorMatrixType d(0.0f);
  if (!mesh.IsTetrahedron(cellId))
  {
    return d;
  }
  if (!m_DTImage)
  {
    zelExceptionMacro(<< caller << " No DT image specified");
  }
  if (!m_LabelImage)
  {
    zelExceptionMacro(<< caller << " No label image specified");
  }

  const vtkIdType * ids = mesh.GetCellPointIds(cellId);
  float             centroid[3] = { 0.0f, 0.0f, 0.0f };
  for (unsigned k = 0; k < 4; ++k)
  {
    const double * x = mesh.GetPointCoordinates(ids[k]);
    for (unsigned a = 0; a < 3; ++a)
    {
      centroid[a] += static_cast<float>(x[a]);
    }
  }
  double position[3];
  for (unsigned a = 0; a < 3; ++a)
  {
    position[a] = centroid[a] / 4.0f;
  }
  DTImageInterpolator interpolator;
  interpolator.SetInputImage(m_DTImage);
  const DiffusionTensor::MatrixType t = interpolator.Evaluate(position).GetMatrix();
  const double                      meanDiffusivity = (static_cast<double>(t(0, 0)) + t(1, 1) + t(2, 2)) / 3.0;

  // Majority vote of the vertex labels; a vertex off the image votes for the background.
  m_LabelFunction->SetInputImage(m_LabelImage);
  unsigned votes[6] = { 0, 0, 0, 0, 0, 0 };
  for (unsigned k = 0; k < 4; ++k)
  {
    const double *               x = mesh.GetPointCoordinates(ids[k]);
    LabelFunctionType::PointType point;
    point[0] = x[0];
    point[1] = x[1];
    point[2] = x[2];
    int label = 0;
    if (m_LabelFunction->IsInsideBuffer(point))
    {
      label = static_cast<int>(m_LabelFunction->Evaluate(point));
    }
    if (label >= 6)
    {
      zelExceptionMacro(<< "Unexpected label value: " << label);
    }
    ++votes[label];
  }
  unsigned winner = 0;
  for (unsigned label = 1; label < 6; ++label)
  {
    if (votes[label] > votes[winner])
    {
      winner = label;
    }
  }

  switch (winner)
  {
    case 1: // white matter: along the fibres
      for (unsigned r = 0; r < 3; ++r)
      {
        for (unsigned s = 0; s < 3; ++s)
        {
          d(r, s) = 20.0f * t(r, s);
        }
      }
      break;
    case 2: // gray matter
      d.fill_diagonal(static_cast<float>(2.0 * meanDiffusivity));
      break;
    case 5: // tumour
      d.fill_diagonal(20.0f);
      break;
    default: // background, CSF, stiff tissue: nothing migrates
      break;
  }
  for (unsigned r = 0; r < 3; ++r)
  {
    d(r, r) = static_cast<float>(d(r, r) + DiffusionFloor);
  }
  return d;
}

void
TumorEdemaInfiltrationGenerator::ComputeElementDiffusionTensors()
{
  const char *                  caller = "[TumorEdemaInfiltrationGenerator::ComputeElementDiffusionTensors]";
  const LinearTetrahedralMesh & mesh = this->GetDiffusionMesh(caller);
  const std::size_t             cells = mesh.GetNumberOfCells();
  m_ElementTensors.Clear();
  m_DiffusionPlan.Clear();
  m_ElementTensors.Allocate(static_cast<unsigned>(cells));
  std::vector<float> stiffness(16 * cells, 0.0f);
  for (std::size_t c = 0; c < cells; ++c)
  {
    const TensorMatrixType d = this->ComputeElementDiffusionTensor(static_cast<unsigned>(c));
    m_ElementTensors.Append(d);
    if (!mesh.IsTetrahedron(c))
    {
      continue;
    }
    // k_ij = V (g_j . D g_i), the single-precision products the operators use.
    const float * g = mesh.GetPackedElement(c);
    const double  volume = mesh.GetVolume(static_cast<unsigned>(c));
    for (unsigned i = 0; i < 4; ++i)
    {
      float w[3];
      MultiplyTensor(d, g + 3 * i, w);
      for (unsigned j = 0; j < 4; ++j)
      {
        stiffness[16 * c + 4 * i + j] = static_cast<float>(static_cast<double>(Dot3(g + 3 * j, w)) * volume);
      }
    }
  }
  m_DiffusionPlan.Build(mesh, stiffness.data());
}

void
TumorEdemaInfiltrationGenerator::ComputeLumpedMass()
{
  const char *                  caller = "[TumorEdemaInfiltrationGenerator::ComputeLumpedMass]";
  const LinearTetrahedralMesh & mesh = this->GetDiffusionMesh(caller);
  const unsigned                n = static_cast<unsigned>(mesh.GetNumberOfPoints());
  const std::size_t             cells = mesh.GetNumberOfCells();
  DynArray<double>              mass;
  mass.Initialize(n, MinimumMass);
  auto ids = vtkSmartPointer<vtkIdList>::New();
  for (std::size_t c = 0; c < cells; ++c)
  {
    const double share = mesh.GetVolume(static_cast<unsigned>(c)) * 0.25;
    if (mesh.IsTetrahedron(c))
    {
      const vtkIdType * cellIds = mesh.GetCellPointIds(c);
      for (unsigned k = 0; k < 4; ++k)
      {
        mass[static_cast<unsigned>(cellIds[k])] += share;
      }
      continue;
    }
    // Other cells carry no element data but still lend their points a share.
    mesh.GetVTKMesh()->GetCellPoints(static_cast<vtkIdType>(c), ids);
    for (vtkIdType k = 0; k < ids->GetNumberOfIds(); ++k)
    {
      const vtkIdType id = ids->GetId(k);
      if (id < 0 || id >= static_cast<vtkIdType>(n))
      {
        zelExceptionMacro(<< caller << " Cell " << c << " refers to point id " << id << ", the mesh has " << n
                          << " points");
      }
      mass[static_cast<unsigned>(id)] += share;
    }
  }
  for (unsigned i = 0; i < n; ++i)
  {
    mass[i] = std::max(mass[i], MinimumMass);
  }
  m_LumpedMass = mass;
}

void
TumorEdemaInfiltrationGenerator::ComputeDiffusionDiagonal()
{
  const char *                  caller = "[TumorEdemaInfiltrationGenerator::ComputeDiffusionDiagonal]";
  const LinearTetrahedralMesh & mesh = this->GetDiffusionMesh(caller);
  const std::size_t             n = mesh.GetNumberOfPoints();
  if (m_ElementTensors.GetSize() != mesh.GetNumberOfCells())
  {
    zelExceptionMacro(<< caller << " " << m_ElementTensors.GetSize() << " element tensors for a mesh of "
                      << mesh.GetNumberOfCells() << " cells; compute the element tensors first");
  }
  m_DiffusionDiagonal.Clear();
  m_DiffusionDiagonal.Allocate(static_cast<unsigned>(n));
  for (std::size_t p = 0; p < n; ++p)
  {
    double   sum = 0.0;
    uint32_t previousCell = 0;
    bool     first = true;
    for (const auto * it = mesh.GetPointCellsBegin(p); it != mesh.GetPointCellsEnd(p); ++it)
    {
      // A cell that lists the point twice counts once, at its first appearance.
      if (!first && it->CellId == previousCell)
      {
        continue;
      }
      first = false;
      previousCell = it->CellId;
      const float * g = mesh.GetPackedElement(it->CellId) + 3 * it->LocalIndex;
      float         w[3];
      MultiplyTensor(m_ElementTensors[it->CellId], g, w);
      sum += static_cast<double>(Dot3(g, w)) * mesh.GetVolume(it->CellId);
    }
    m_DiffusionDiagonal.Append(sum + DiagonalFloor);
  }
}

vnl_vector<float>
TumorEdemaInfiltrationGenerator::ProductDiffusion(const vnl_vector<float> & u)
{
  return this->ComputeDiffusionProduct(u, DiffusionProductKind::Full);
}

vnl_vector<float>
TumorEdemaInfiltrationGenerator::ProductDiffusionNoDiagonal(const vnl_vector<float> & u)
{
  return this->ComputeDiffusionProduct(u, DiffusionProductKind::NoDiagonal);
}

vnl_vector<float>
TumorEdemaInfiltrationGenerator::ComputeDiffusionProduct(const vnl_vector<float> & u, DiffusionProductKind kind)
{
  const bool                    full = kind == DiffusionProductKind::Full;
  const char *                  caller = full ? "[TumorEdemaInfiltrationGenerator::ProductDiffusion]"
                                              : "[TumorEdemaInfiltrationGenerator::ProductDiffusionNoDiagonal]";
  const LinearTetrahedralMesh & mesh = this->GetDiffusionMesh(caller);
  const std::size_t             n = mesh.GetNumberOfPoints();
  if (u.size() != n)
  {
    if (full)
    {
      zelExceptionMacro(<< "ProductDiffusion: invalid input size");
    }
    zelExceptionMacro(<< "ProductDiffusionNoDiagonal: invalid input size");
  }
  if (m_ElementTensors.GetSize() != mesh.GetNumberOfCells() || m_DiffusionPlan.GetNumberOfPoints() != n)
  {
    zelExceptionMacro(<< caller << " " << m_ElementTensors.GetSize() << " element tensors for a mesh of "
                      << mesh.GetNumberOfCells() << " cells; compute the element tensors first");
  }

  vnl_vector<float>          output(static_cast<unsigned>(n), 0.0f);
  const DiffusionGatherPlan & plan = m_DiffusionPlan;
  const float *               input = u.data_block();
  float *                     result = output.data_block();
  ExecuteOnMeshWorkers(n,
                       [&plan, input, result, full](std::size_t begin, std::size_t end)
                       { plan.Multiply(input, result, full, begin, end); });
  return output;
}
