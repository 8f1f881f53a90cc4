#include "masseffect/TumorMassEffectGenerator.h"

#include "common/ConcurrentTasks.h"
#include "common/GMRESCycle.h"
#include "common/ImageOnGrid.h"

#include "common/Exception.h"
#include "common/Log.h"
#include "dti/VonMisesFisherDistribution.h"
#include "filters/ConnectedComponentsFilter.h"
#include "filters/InverseDisplacementFieldImageFilter.h"
#include "filters/SeparableGaussianImageFilter.h"
#include "filters/SignedDistanceMapImageFilter.h"
#include "filters/VectorBlurImageFilter.h"
#include "mesh/GenerateTetrahedralMesh.h"
#include "mesh/MeshWorkers.h"

#include <itkImageRegionConstIterator.h>
#include <itkImageRegionConstIteratorWithIndex.h>
#include <itkImageRegionIterator.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkNearestNeighborInterpolateImageFunction.h>
#include <itkVTKImageExport.h>

#include <vnl/algo/vnl_determinant.h>
#include <vnl/algo/vnl_qr.h>
#include <vnl/algo/vnl_svd.h>
#include <vtkContourFilter.h>
#include <vtkIdList.h>
#include <vtkImageImport.h>
#include <vtkPointLocator.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <utility>

namespace
{

// The element kernels below work on one element node at a time with
// gradient g = (gx, gy, gz). Its strain-displacement block B (strains xx, yy,
// zz, xy, xz, yz, engineering shear) is
//   [gx 0 0; 0 gy 0; 0 0 gz; gy gx 0; gz 0 gx; 0 gz gy],
// so B u and B^T s need only its nine non-zeros. An element's share of K u at
// node i, the sum over j of K_e(i, j) u_j = V B_i^T D B_j u_j, is evaluated as
// V B_i^T (D (sum over j of B_j u_j)): the element's strain, its stress, then
// the node forces, without forming the sixteen 3x3 blocks.

/** eps += B u for one node. */
inline void
AddNodeStrain(const float * g, const float * u, float * eps)
{
  eps[0] += g[0] * u[0];
  eps[1] += g[1] * u[1];
  eps[2] += g[2] * u[2];
  eps[3] += g[1] * u[0] + g[0] * u[1];
  eps[4] += g[2] * u[0] + g[0] * u[2];
  eps[5] += g[2] * u[1] + g[1] * u[2];
}

/** sigma = D eps, D a row-major 6x6 matrix. */
inline void
ComputeStress(const float * d, const float * eps, float * sigma)
{
  for (int r = 0; r < 6; ++r)
  {
    const float * row = d + 6 * r;
    sigma[r] =
      row[0] * eps[0] + row[1] * eps[1] + row[2] * eps[2] + row[3] * eps[3] + row[4] * eps[4] + row[5] * eps[5];
  }
}

/** y = V B^T sigma for one node: the node force of a stress. */
inline void
ComputeNodeForce(const float * g, const float * sigma, float volume, float * y)
{
  y[0] = volume * (g[0] * sigma[0] + g[1] * sigma[3] + g[2] * sigma[4]);
  y[1] = volume * (g[1] * sigma[1] + g[0] * sigma[3] + g[2] * sigma[5]);
  y[2] = volume * (g[2] * sigma[2] + g[0] * sigma[4] + g[1] * sigma[5]);
}

/** What the product workers read: plain arrays only, no container that checks
 * (and might throw) and no VTK object. */
struct ProductData
{
  const LinearTetrahedralMesh * Mesh;
  const float *                 Input;
  const unsigned char *         ElementLabels;
  const float * const *         Materials; // by element label, nullptr for none
  float *                       Contributions;
};

/** The contributions of cells [begin, end) to their four nodes, 12 floats per
 * cell; without the diagonal, node i sees only the element nodes whose point
 * differs from its own. */
void
ComputeElementContributions(const ProductData & data, std::size_t begin, std::size_t end, bool withDiagonal)
{
  for (std::size_t c = begin; c < end; ++c)
  {
    const float * d = data.Materials[data.ElementLabels[c]];
    if (d == nullptr || !data.Mesh->IsTetrahedron(c))
    {
      continue;
    }
    const vtkIdType * ids = data.Mesh->GetCellPointIds(c);
    const float *     element = data.Mesh->GetPackedElement(c);
    const float       volume = element[12];
    float *           y = data.Contributions + 12 * c;
    float             sigma[6];
    if (withDiagonal)
    {
      float eps[6] = { 0, 0, 0, 0, 0, 0 };
      for (unsigned k = 0; k < 4; ++k)
      {
        AddNodeStrain(element + 3 * k, data.Input + 3 * ids[k], eps);
      }
      ComputeStress(d, eps, sigma);
      for (unsigned i = 0; i < 4; ++i)
      {
        ComputeNodeForce(element + 3 * i, sigma, volume, y + 3 * i);
      }
      continue;
    }
    float nodeStrain[4][6] = {};
    for (unsigned k = 0; k < 4; ++k)
    {
      AddNodeStrain(element + 3 * k, data.Input + 3 * ids[k], nodeStrain[k]);
    }
    for (unsigned i = 0; i < 4; ++i)
    {
      float eps[6] = { 0, 0, 0, 0, 0, 0 };
      for (unsigned k = 0; k < 4; ++k)
      {
        if (ids[k] != ids[i])
        {
          for (int r = 0; r < 6; ++r)
          {
            eps[r] += nodeStrain[k][r];
          }
        }
      }
      ComputeStress(d, eps, sigma);
      ComputeNodeForce(element + 3 * i, sigma, volume, y + 3 * i);
    }
  }
}

/** output[p] = the contributions to point p, summed in ascending cell order. */
void
GatherNodeContributions(const ProductData & data, std::size_t begin, std::size_t end, float * output)
{
  for (std::size_t p = begin; p < end; ++p)
  {
    float sum[3] = { 0.0f, 0.0f, 0.0f };
    for (const auto * it = data.Mesh->GetPointCellsBegin(p); it != data.Mesh->GetPointCellsEnd(p); ++it)
    {
      if (data.Materials[data.ElementLabels[it->CellId]] == nullptr)
      {
        continue;
      }
      const float * y = data.Contributions + 12 * static_cast<std::size_t>(it->CellId) + 3 * it->LocalIndex;
      sum[0] += y[0];
      sum[1] += y[1];
      sum[2] += y[2];
    }
    output[3 * p] = sum[0];
    output[3 * p + 1] = sum[1];
    output[3 * p + 2] = sum[2];
  }
}

void
CheckElasticity(const char * caller, double youngsModulus, double poissonRatio)
{
  // lambda = nu E / ((1 + nu)(1 - 2 nu)) needs -1 < nu < 0.5; a material
  // without stiffness (E <= 0) would make every node block singular.
  if (!(youngsModulus > 0.0) || !std::isfinite(youngsModulus) || !(poissonRatio > -1.0) || !(poissonRatio < 0.5))
  {
    zelExceptionMacro(<< caller << " Invalid elasticity: Young's modulus " << youngsModulus << ", Poisson ratio "
                      << poissonRatio << " (need E > 0 and -1 < nu < 0.5)");
  }
}

constexpr float  TinyBlock = 1e-10f;
constexpr double MaximumDisplacement = 30.0;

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

vnl_matrix<float>
TumorMassEffectGenerator::ComputeElasticityMatrix(double youngsModulus, double poissonRatio)
{
  CheckElasticity("[TumorMassEffectGenerator::ComputeElasticityMatrix]", youngsModulus, poissonRatio);
  const double      mu = youngsModulus / (2.0 * (1.0 + poissonRatio));
  const double      lambda = poissonRatio * youngsModulus / ((1.0 + poissonRatio) * (1.0 - 2.0 * poissonRatio));
  vnl_matrix<float> d(6, 6, 0.0f);
  for (unsigned i = 0; i < 3; ++i)
  {
    for (unsigned j = 0; j < 3; ++j)
    {
      d(i, j) = static_cast<float>(i == j ? lambda + 2.0 * mu : lambda);
    }
    d(i + 3, i + 3) = static_cast<float>(mu);
  }
  return d;
}

void
TumorMassEffectGenerator::SetBrainElasticity(double youngsModulus, double poissonRatio)
{
  CheckElasticity("[TumorMassEffectGenerator::SetBrainElasticity]", youngsModulus, poissonRatio);
  m_BrainElasticity = ComputeElasticityMatrix(youngsModulus, poissonRatio);
}

void
TumorMassEffectGenerator::SetStiffTissueElasticity(double youngsModulus, double poissonRatio)
{
  CheckElasticity("[TumorMassEffectGenerator::SetStiffTissueElasticity]", youngsModulus, poissonRatio);
  m_StiffTissueElasticity = ComputeElasticityMatrix(youngsModulus, poissonRatio);
}

const float *
TumorMassEffectGenerator::GetElementMaterial(unsigned char elementLabel) const
{
  switch (elementLabel)
  {
    case 3: // CSF
    case 5: // tumour
      return nullptr;
    case 4:
      return m_StiffTissueElasticity.data_block();
    default:
      return m_BrainElasticity.data_block();
  }
}

const LinearTetrahedralMesh &
TumorMassEffectGenerator::GetSolverMesh(const char * caller) const
{
  if (m_CurrentMesh == nullptr || m_CurrentMesh->GetVTKMesh() == nullptr)
  {
    zelExceptionMacro(<< caller << " No current mesh");
  }
  vtkUnstructuredGrid * grid = m_CurrentMesh->GetVTKMesh();
  if (m_CurrentMesh->GetNumberOfCells() != static_cast<std::size_t>(grid->GetNumberOfCells()) ||
      m_CurrentMesh->GetNumberOfPoints() != static_cast<std::size_t>(grid->GetNumberOfPoints()))
  {
    zelExceptionMacro(<< caller << " The current mesh has no element data for its " << grid->GetNumberOfCells()
                      << " cells");
  }
  return *m_CurrentMesh;
}

void
TumorMassEffectGenerator::ComputeElementLabels()
{
  const LinearTetrahedralMesh & mesh = this->GetSolverMesh("[TumorMassEffectGenerator::ComputeElementLabels]");
  const std::size_t             numberOfPoints = mesh.GetNumberOfPoints();
  const std::size_t             numberOfCells = mesh.GetNumberOfCells();
  if (m_NodeLabels.GetSize() != numberOfPoints)
  {
    zelExceptionMacro(<< "[TumorMassEffectGenerator::ComputeElementLabels] " << m_NodeLabels.GetSize()
                      << " node labels for a mesh of " << numberOfPoints << " points");
  }

  m_ElementLabels.Initialize(static_cast<unsigned>(numberOfCells), 0);
  auto ids = vtkSmartPointer<vtkIdList>::New();
  for (std::size_t c = 0; c < numberOfCells; ++c)
  {
    unsigned count[256] = {};
    if (mesh.IsTetrahedron(c))
    {
      const vtkIdType * cellIds = mesh.GetCellPointIds(c);
      for (int k = 0; k < 4; ++k)
      {
        ++count[m_NodeLabels[static_cast<unsigned>(cellIds[k])]];
      }
    }
    else
    {
      mesh.GetVTKMesh()->GetCellPoints(static_cast<vtkIdType>(c), ids);
      for (vtkIdType k = 0; k < ids->GetNumberOfIds(); ++k)
      {
        ++count[m_NodeLabels[static_cast<unsigned>(ids->GetId(k))]];
      }
    }
    // Ascending search with a strict comparison: the smallest label wins a tie.
    unsigned best = 0;
    for (unsigned label = 1; label < 256; ++label)
    {
      if (count[label] > count[best])
      {
        best = label;
      }
    }
    m_ElementLabels[static_cast<unsigned>(c)] = static_cast<unsigned char>(best);
  }
}

vnl_vector<float>
TumorMassEffectGenerator::ProductKu(const vnl_vector<float> & u)
{
  return this->ComputeProduct(u, ProductKind::Full, "[TumorMassEffectGenerator::ProductKu] Invalid vector input");
}

vnl_vector<float>
TumorMassEffectGenerator::ProductKuNoDiagonal(const vnl_vector<float> & u)
{
  return this->ComputeProduct(
    u, ProductKind::NoDiagonal, "[TumorMassEffectGenerator::ProductKuNoDiagonal] Invalid vector input");
}

vnl_vector<float>
TumorMassEffectGenerator::ComputeProduct(const vnl_vector<float> & u,
                                         ProductKind               kind,
                                         const char *              invalidInputMessage)
{
  const char *                  caller = kind == ProductKind::Full ? "[TumorMassEffectGenerator::ProductKu]"
                                                                   : "[TumorMassEffectGenerator::ProductKuNoDiagonal]";
  const LinearTetrahedralMesh & mesh = this->GetSolverMesh(caller);
  const std::size_t             numberOfPoints = mesh.GetNumberOfPoints();
  const std::size_t             numberOfCells = mesh.GetNumberOfCells();
  if (u.size() != 3 * numberOfPoints)
  {
    throw std::runtime_error(invalidInputMessage);
  }
  if (u.two_norm() < 1e-10f)
  {
    return vnl_vector<float>(3 * numberOfPoints, 0.0f);
  }
  if (m_ElementLabels.GetSize() != numberOfCells)
  {
    zelExceptionMacro(<< caller << " " << m_ElementLabels.GetSize() << " element labels for a mesh of " << numberOfCells
                      << " cells; compute the element labels first");
  }

  m_ProductInput = u;
  m_ProductOutput.set_size(3 * numberOfPoints);
  m_ProductOutput.fill(0.0f);
  m_ElementContributions.resize(12 * numberOfCells);

  // The workers read only plain arrays: no container that checks (and might
  // throw) and no VTK object. Materials by element label: none for CSF (3)
  // and tumour (5), the stiff one for 4, brain tissue otherwise.
  const unsigned char * elementLabels = numberOfCells > 0 ? &m_ElementLabels[0] : nullptr;
  const float *         materials[256];
  for (unsigned label = 0; label < 256; ++label)
  {
    materials[label] = this->GetElementMaterial(static_cast<unsigned char>(label));
  }
  const float * input = m_ProductInput.data_block();
  float *       contributions = m_ElementContributions.data();
  const bool    withDiagonal = kind == ProductKind::Full;

  // Step 1: each worker computes the four node contributions of its cells.
  const ProductData data { &mesh, input, elementLabels, materials, contributions };
  ExecuteOnMeshWorkers(numberOfCells,
                       [&data, withDiagonal](std::size_t begin, std::size_t end)
                       { ComputeElementContributions(data, begin, end, withDiagonal); });
  // Step 2: each node sums its contributions in ascending cell order.
  float * output = m_ProductOutput.data_block();
  ExecuteOnMeshWorkers(numberOfPoints,
                       [&data, output](std::size_t begin, std::size_t end)
                       { GatherNodeContributions(data, begin, end, output); });

  return m_ProductOutput;
}

vnl_vector<float>
TumorMassEffectGenerator::SolveGMRES(const vnl_vector<float> & x0, const vnl_vector<float> & b, unsigned m)
{
  if (b.size() != x0.size())
  {
    zelExceptionMacro(<< "[TumorMassEffectGenerator::SolveGMRES] Start vector of " << x0.size()
                      << " components, right-hand side of " << b.size());
  }
  return GMRESCycle(
    x0, b, m, [this](const vnl_vector<float> & v) { return this->ProductKu(v); }, GMRESCycleRules{ 1e-20f, false });
}

void
TumorMassEffectGenerator::SolveDisplacementJacobi()
{
  const char *                  caller = "[TumorMassEffectGenerator::SolveDisplacementJacobi]";
  const LinearTetrahedralMesh & mesh = this->GetSolverMesh(caller);
  const std::size_t             n = mesh.GetNumberOfPoints();
  if (m_Forces.rows() != n || m_Forces.cols() != 3)
  {
    zelExceptionMacro(<< caller << " Forces of " << m_Forces.rows() << " x " << m_Forces.cols() << " for a mesh of "
                      << n << " points");
  }
  m_Displacement.set_size(static_cast<unsigned>(n), 3);
  m_Displacement.fill(0.0f);
  this->ComputeElementLabels();

  // Inverse node blocks of the block diagonal of K, each node on its own on
  // the mesh workers (the storage of every block is in place beforehand).
  vnl_matrix<float> tinyIdentity(3, 3, 0.0f);
  tinyIdentity.fill_diagonal(TinyBlock);
  std::vector<vnl_matrix<float>> inverseBlocks(n, vnl_matrix<float>(3, 3, 0.0f));
  const float *                  materials[256];
  for (unsigned label = 0; label < 256; ++label)
  {
    materials[label] = this->GetElementMaterial(static_cast<unsigned char>(label));
  }
  const unsigned char * elementLabels = mesh.GetNumberOfCells() > 0 ? &m_ElementLabels[0] : nullptr;
  ExecuteOnMeshWorkers(n,
                       [&](std::size_t begin, std::size_t end)
                       {
                         vnl_matrix<float> block(3, 3);
                         for (std::size_t p = begin; p < end; ++p)
                         {
                           block.fill(0.0f);
                           for (const auto * it = mesh.GetPointCellsBegin(p); it != mesh.GetPointCellsEnd(p); ++it)
                           {
                             const float * d = materials[elementLabels[it->CellId]];
                             if (d == nullptr)
                             {
                               continue;
                             }
                             const vtkIdType * ids = mesh.GetCellPointIds(it->CellId);
                             unsigned          k = 0;
                             while (ids[k] != static_cast<vtkIdType>(p))
                             {
                               ++k;
                             }
                             const float * element = mesh.GetPackedElement(it->CellId);
                             const float * g = element + 3 * k;
                             const float   volume = element[12];
                             // Column beta of V B^T D B is the node force of a unit displacement along beta.
                             for (unsigned beta = 0; beta < 3; ++beta)
                             {
                               float unit[3] = { 0, 0, 0 };
                               unit[beta] = 1.0f;
                               float eps[6] = { 0, 0, 0, 0, 0, 0 };
                               float sigma[6];
                               float column[3];
                               AddNodeStrain(g, unit, eps);
                               ComputeStress(d, eps, sigma);
                               ComputeNodeForce(g, sigma, volume, column);
                               for (unsigned alpha = 0; alpha < 3; ++alpha)
                               {
                                 block(alpha, beta) += column[alpha];
                               }
                             }
                           }
                           inverseBlocks[p] =
                             vnl_determinant(block) < TinyBlock ? tinyIdentity : vnl_svd<float>(block).inverse();
                         }
                       });

  const vnl_vector<float> forces(m_Forces.data_block(), static_cast<unsigned>(3 * n));
  for (int sweep = 0; sweep < 5; ++sweep)
  {
    const vnl_vector<float> current(m_Displacement.data_block(), static_cast<unsigned>(3 * n));
    const vnl_vector<float> r = forces - this->ProductKuNoDiagonal(current);
    float                   change = 0.0f;
    for (std::size_t p = 0; p < n; ++p)
    {
      const vnl_matrix<float> & inverse = inverseBlocks[p];
      float                     updated[3];
      float                     difference = 0.0f;
      for (unsigned a = 0; a < 3; ++a)
      {
        updated[a] = inverse(a, 0) * r[3 * p] + inverse(a, 1) * r[3 * p + 1] + inverse(a, 2) * r[3 * p + 2];
        const float delta = m_Displacement(p, a) - updated[a];
        difference += delta * delta;
      }
      change = std::max(change, std::sqrt(difference));
      for (unsigned a = 0; a < 3; ++a)
      {
        m_Displacement(p, a) = 0.5f * (m_Displacement(p, a) + updated[a]);
      }
    }
    if (change < 1e-5f)
    {
      break;
    }
  }

  this->ApplyDisplacementBoundaryConditions();
  this->CleanUpDisplacement();
  this->SmoothNodeVectors(m_Displacement);
}

void
TumorMassEffectGenerator::RefineDisplacementGMRES()
{
  const char *                  caller = "[TumorMassEffectGenerator::RefineDisplacementGMRES]";
  const LinearTetrahedralMesh & mesh = this->GetSolverMesh(caller);
  const std::size_t             n = mesh.GetNumberOfPoints();
  if (m_Forces.rows() != n || m_Forces.cols() != 3 || m_Displacement.rows() != n || m_Displacement.cols() != 3)
  {
    zelExceptionMacro(<< caller << " Forces of " << m_Forces.rows() << " x " << m_Forces.cols()
                      << " and displacement of " << m_Displacement.rows() << " x " << m_Displacement.cols()
                      << " for a mesh of " << n << " points");
  }
  this->ComputeElementLabels();

  const vnl_vector<float> b(m_Forces.data_block(), static_cast<unsigned>(3 * n));
  vnl_vector<float>       x(m_Displacement.data_block(), static_cast<unsigned>(3 * n));
  for (int cycle = 0; cycle < 2; ++cycle)
  {
    x = this->SolveGMRES(x, b, 5);
  }
  m_Displacement.copy_in(x.data_block());

  this->CleanUpDisplacement();
  this->ApplyDisplacementBoundaryConditions();
}

bool
TumorMassEffectGenerator::BrainDistanceInterpolatorIsStale() const
{
  return m_BrainDistanceMap &&
         (!m_BrainDistanceInterpolator || m_InterpolatedDistanceMap != m_BrainDistanceMap.GetPointer() ||
          m_InterpolatedDistanceMapTime != m_BrainDistanceMap->GetMTime());
}

TumorMassEffectGenerator::DistanceInterpolatorType *
TumorMassEffectGenerator::GetBrainDistanceInterpolator()
{
  if (!m_BrainDistanceMap)
  {
    zelExceptionMacro(<< "[TumorMassEffectGenerator::GetBrainDistanceInterpolator] No brain distance map");
  }
  if (this->BrainDistanceInterpolatorIsStale())
  {
    // The spline coefficients cover the whole map: computed once per map.
    m_BrainDistanceInterpolator = DistanceInterpolatorType::New();
    m_BrainDistanceInterpolator->SetSplineOrder(3);
    m_BrainDistanceInterpolator->SetInputImage(m_BrainDistanceMap);
    m_InterpolatedDistanceMap = m_BrainDistanceMap.GetPointer();
    m_InterpolatedDistanceMapTime = m_BrainDistanceMap->GetMTime();
  }
  return m_BrainDistanceInterpolator;
}

bool
TumorMassEffectGenerator::ComputeBrainDistanceGradient(const double position[3], double gradient[3])
{
  if (!m_BrainDistanceMap)
  {
    zelExceptionMacro(<< "[TumorMassEffectGenerator::ComputeBrainDistanceGradient] No brain distance map");
  }
  this->GetBrainDistanceInterpolator();

  const auto &                                  origin = m_BrainDistanceMap->GetOrigin();
  const auto &                                  spacing = m_BrainDistanceMap->GetSpacing();
  DistanceInterpolatorType::ContinuousIndexType index;
  for (unsigned d = 0; d < 3; ++d)
  {
    index[d] = (position[d] - origin[d]) / spacing[d];
  }
  if (!m_BrainDistanceInterpolator->IsInsideBuffer(index))
  {
    return false;
  }
  const auto derivative = m_BrainDistanceInterpolator->EvaluateDerivativeAtContinuousIndex(index);
  for (unsigned d = 0; d < 3; ++d)
  {
    gradient[d] = derivative[d];
  }
  return true;
}

void
TumorMassEffectGenerator::ApplyDisplacementBoundaryConditions()
{
  const char *                  caller = "[TumorMassEffectGenerator::ApplyDisplacementBoundaryConditions]";
  const LinearTetrahedralMesh & mesh = this->GetSolverMesh(caller);
  const std::size_t             n = mesh.GetNumberOfPoints();
  if (m_NodeTypes.size() != n || m_Displacement.rows() != n)
  {
    zelExceptionMacro(<< caller << " " << m_NodeTypes.size() << " node types and " << m_Displacement.rows()
                      << " displacements for a mesh of " << n << " points");
  }
  for (std::size_t p = 0; p < n; ++p)
  {
    if (m_NodeTypes[p] == 2)
    {
      m_Displacement.set_row(static_cast<unsigned>(p), 0.0f);
    }
    else if (m_NodeTypes[p] == 1)
    {
      double gradient[3];
      if (!this->ComputeBrainDistanceGradient(mesh.GetPointCoordinates(p), gradient))
      {
        continue;
      }
      const double length =
        std::sqrt(gradient[0] * gradient[0] + gradient[1] * gradient[1] + gradient[2] * gradient[2]);
      if (length < 1e-20)
      {
        m_Displacement.set_row(static_cast<unsigned>(p), 0.0f);
        continue;
      }
      // Sliding along the brain surface: the normal part goes.
      double normal[3];
      double normalPart = 0.0;
      for (unsigned d = 0; d < 3; ++d)
      {
        normal[d] = gradient[d] / length;
        normalPart += m_Displacement(p, d) * normal[d];
      }
      for (unsigned d = 0; d < 3; ++d)
      {
        m_Displacement(p, d) = static_cast<float>(m_Displacement(p, d) - normalPart * normal[d]);
      }
    }
  }
}

void
TumorMassEffectGenerator::CleanUpDisplacement()
{
  for (unsigned p = 0; p < m_Displacement.rows(); ++p)
  {
    double squared = 0.0;
    for (unsigned d = 0; d < m_Displacement.cols(); ++d)
    {
      if (!std::isfinite(m_Displacement(p, d)))
      {
        m_Displacement(p, d) = 0.0f;
      }
      squared += static_cast<double>(m_Displacement(p, d)) * m_Displacement(p, d);
    }
    const double length = std::sqrt(squared);
    if (length > MaximumDisplacement)
    {
      const double scale = MaximumDisplacement / length;
      for (unsigned d = 0; d < m_Displacement.cols(); ++d)
      {
        m_Displacement(p, d) = static_cast<float>(m_Displacement(p, d) * scale);
      }
    }
  }
}

void
TumorMassEffectGenerator::SmoothNodeVectors(vnl_matrix<float> & values) const
{
  const char *                  caller = "[TumorMassEffectGenerator::SmoothNodeVectors]";
  const LinearTetrahedralMesh & mesh = this->GetSolverMesh(caller);
  const std::size_t             n = mesh.GetNumberOfPoints();
  const std::size_t             numberOfCells = mesh.GetNumberOfCells();
  if (values.rows() != n || values.cols() != 3)
  {
    zelExceptionMacro(<< caller << " " << values.rows() << " x " << values.cols() << " values for a mesh of " << n
                      << " points");
  }

  // Volume-weighted cell means, in double precision.
  std::vector<double> weightedMeans(3 * numberOfCells, 0.0);
  for (std::size_t c = 0; c < numberOfCells; ++c)
  {
    if (!mesh.IsTetrahedron(c))
    {
      continue;
    }
    const vtkIdType * ids = mesh.GetCellPointIds(c);
    const double      volume = mesh.GetVolume(static_cast<unsigned>(c));
    for (unsigned d = 0; d < 3; ++d)
    {
      const double mean =
        (static_cast<double>(values(ids[0], d)) + values(ids[1], d) + values(ids[2], d) + values(ids[3], d)) / 4.0;
      weightedMeans[3 * c + d] = volume * mean;
    }
  }

  vnl_matrix<float> smoothed(static_cast<unsigned>(n), 3);
  for (std::size_t p = 0; p < n; ++p)
  {
    double sum[3] = { 0.0, 0.0, 0.0 };
    double volumes = 0.0;
    for (const auto * it = mesh.GetPointCellsBegin(p); it != mesh.GetPointCellsEnd(p); ++it)
    {
      for (unsigned d = 0; d < 3; ++d)
      {
        sum[d] += weightedMeans[3 * static_cast<std::size_t>(it->CellId) + d];
      }
      volumes += mesh.GetVolume(it->CellId);
    }
    for (unsigned d = 0; d < 3; ++d)
    {
      smoothed(static_cast<unsigned>(p), d) = static_cast<float>(sum[d] / (1e-10 + volumes));
    }
  }
  values = smoothed;
}

// ---------------------------------------------------------------------------
// The deformation loop
// ---------------------------------------------------------------------------

namespace
{

using LabelImageType = TumorMassEffectGenerator::LabelImageType;
using FloatImageType = TumorMassEffectGenerator::FloatImageType;
using DisplacementFieldType = TumorMassEffectGenerator::DisplacementFieldType;

/** An image on the grid of another (largest region, spacing, origin), allocated. */
/** Continuous index (position - origin) / spacing of a position. */
template<typename TImage>
itk::ContinuousIndex<double, 3>
ToContinuousIndex(const TImage * image, const double position[3])
{
  itk::ContinuousIndex<double, 3> index;
  for (unsigned d = 0; d < 3; ++d)
  {
    index[d] = (position[d] - image->GetOrigin()[d]) / image->GetSpacing()[d];
  }
  return index;
}

bool
SameGrid(const itk::ImageBase<3> * a, const itk::ImageBase<3> * b)
{
  return a->GetLargestPossibleRegion() == b->GetLargestPossibleRegion() && a->GetSpacing() == b->GetSpacing() &&
         a->GetOrigin() == b->GetOrigin();
}

DisplacementFieldType::Pointer
BlurField(DisplacementFieldType * field)
{
  using BlurType = VectorBlurImageFilter<DisplacementFieldType>;
  auto blur = BlurType::New();
  blur->SetInput(field);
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

void
TumorMassEffectGenerator::SetLabelImage(LabelImageType * labels)
{
  m_LabelImage = labels;
  if (labels == nullptr)
  {
    m_BrainDistanceMap = nullptr;
    return;
  }
  this->RefreshLabelDistanceMaps();
}

void
TumorMassEffectGenerator::RefreshLabelDistanceMaps()
{
  // Every run needs the maps of the brain, the CSF and the tumour of this
  // label image; their sweeps run side by side.
  this->PrecomputeLabelDistanceMaps({ { 1, 255 }, { 3, 3 }, { 5, 5 } });
  m_BrainDistanceMap = this->GetLabelDistanceMap(1, 255);
}

vtkUnstructuredGrid *
TumorMassEffectGenerator::GetDeformedMesh() const
{
  return m_CurrentMesh != nullptr ? m_CurrentMesh->GetVTKMesh() : nullptr;
}

void
TumorMassEffectGenerator::ValidateDistanceMapCache()
{
  if (!m_LabelImage)
  {
    zelExceptionMacro(<< "[TumorMassEffectGenerator::GetLabelDistanceMap] No label image specified");
  }
  // The maps belong to the labels as they were when the maps were made: the
  // cache keeps a copy of them, so that labels edited in place (which changes
  // neither the image object nor its modification time) get new maps too.
  const LabelImageType * labels = m_LabelImage.GetPointer();
  const std::size_t      voxels = labels->GetBufferedRegion().GetNumberOfPixels();
  const unsigned char *  buffer = labels->GetBufferPointer();
  const bool             same = m_DistanceMapCacheImage == labels && m_DistanceMapCacheTime == labels->GetMTime() &&
                    m_DistanceMapCacheRegion == labels->GetBufferedRegion() &&
                    m_DistanceMapCacheSpacing == labels->GetSpacing() &&
                    m_DistanceMapCacheOrigin == labels->GetOrigin() && m_DistanceMapCacheLabels.size() == voxels &&
                    std::equal(m_DistanceMapCacheLabels.begin(), m_DistanceMapCacheLabels.end(), buffer);
  if (!same)
  {
    m_DistanceMapCache.clear();
    m_DistanceMapCacheImage = labels;
    m_DistanceMapCacheTime = labels->GetMTime();
    m_DistanceMapCacheRegion = labels->GetBufferedRegion();
    m_DistanceMapCacheSpacing = labels->GetSpacing();
    m_DistanceMapCacheOrigin = labels->GetOrigin();
    m_DistanceMapCacheLabels.assign(buffer, buffer + voxels);
  }
}

TumorMassEffectGenerator::FloatImageType::Pointer
TumorMassEffectGenerator::FindCachedDistanceMap(unsigned char lowest, unsigned char highest) const
{
  for (const auto & entry : m_DistanceMapCache)
  {
    if (entry.Lowest == lowest && entry.Highest == highest)
    {
      return entry.Map;
    }
  }
  return nullptr;
}

void
TumorMassEffectGenerator::PrecomputeLabelDistanceMaps(const std::vector<std::pair<unsigned char, unsigned char>> & ranges)
{
  this->ValidateDistanceMapCache();
  std::vector<std::pair<unsigned char, unsigned char>> missing;
  for (const auto & range : ranges)
  {
    if (!this->FindCachedDistanceMap(range.first, range.second) &&
        std::find(missing.begin(), missing.end(), range) == missing.end())
    {
      missing.push_back(range);
    }
  }
  if (missing.empty())
  {
    return;
  }
  const std::vector<FloatImageType::Pointer> maps = ComputeLabelDistanceMaps(m_LabelImage.GetPointer(), missing);
  for (std::size_t k = 0; k < missing.size(); ++k)
  {
    m_DistanceMapCache.push_back({ missing[k].first, missing[k].second, maps[k], nullptr });
  }
}

TumorMassEffectGenerator::FloatImageType::Pointer
TumorMassEffectGenerator::GetLabelDistanceMap(unsigned char lowest, unsigned char highest)
{
  this->PrecomputeLabelDistanceMaps({ { lowest, highest } });
  return this->FindCachedDistanceMap(lowest, highest);
}

std::vector<TumorMassEffectGenerator::FloatImageType::Pointer>
TumorMassEffectGenerator::ComputeLabelDistanceMaps(const LabelImageType *                                       labels,
                                                   const std::vector<std::pair<unsigned char, unsigned char>> & ranges)
{
  std::vector<LabelImageType::Pointer> masks;
  std::vector<const LabelImageType *>  maskPointers;
  const std::size_t                    voxels = labels->GetBufferedRegion().GetNumberOfPixels();
  const unsigned char *                label = labels->GetBufferPointer();
  for (const auto & range : ranges)
  {
    auto            mask = CreateImageOnGrid<LabelImageType>(labels);
    unsigned char * out = mask->GetBufferPointer();
    for (std::size_t v = 0; v < voxels; ++v)
    {
      out[v] = label[v] >= range.first && label[v] <= range.second ? 1 : 0;
    }
    masks.push_back(mask);
    maskPointers.push_back(mask);
  }
  std::vector<FloatImageType::Pointer> distances = SignedDistanceMapImageFilter::ComputeMaps(maskPointers, false, true);
  masks.clear();

  std::vector<FloatImageType::Pointer> maps;
  for (FloatImageType::Pointer & distance : distances)
  {
    auto gaussian = SeparableGaussianImageFilter::New();
    gaussian->SetInput(distance);
    gaussian->SetVariance(0.25);
    gaussian->Update();
    FloatImageType::Pointer map = gaussian->GetOutput();
    map->DisconnectPipeline();
    maps.push_back(map);
    distance = nullptr;
  }
  return maps;
}

TumorMassEffectGenerator::DistanceInterpolatorType::Pointer
TumorMassEffectGenerator::GetLabelDistanceInterpolator(unsigned char lowest, unsigned char highest)
{
  this->PrecomputeDistanceInterpolators({ { lowest, highest } }, false);
  const FloatImageType::Pointer map = this->FindCachedDistanceMap(lowest, highest);
  for (auto & entry : m_DistanceMapCache)
  {
    if (entry.Map == map)
    {
      return entry.Interpolator;
    }
  }
  zelExceptionMacro(<< "[TumorMassEffectGenerator::GetLabelDistanceInterpolator] Distance map not cached");
}

void
TumorMassEffectGenerator::PrecomputeDistanceInterpolators(
  const std::vector<std::pair<unsigned char, unsigned char>> & ranges,
  bool                                                         withBrain)
{
  this->PrecomputeLabelDistanceMaps(ranges);
  // The spline coefficients of one map are computed on one thread; those of
  // several maps are independent.
  std::vector<std::function<void()>> tasks;
  for (auto & entry : m_DistanceMapCache)
  {
    const bool wanted =
      std::find(ranges.begin(), ranges.end(), std::make_pair(entry.Lowest, entry.Highest)) != ranges.end();
    if (wanted && !entry.Interpolator)
    {
      entry.Interpolator = DistanceInterpolatorType::New();
      entry.Interpolator->SetSplineOrder(3);
      DistanceInterpolatorType * interpolator = entry.Interpolator;
      const FloatImageType *     map = entry.Map;
      tasks.push_back([interpolator, map] { interpolator->SetInputImage(map); });
    }
  }
  if (withBrain && this->BrainDistanceInterpolatorIsStale())
  {
    m_BrainDistanceInterpolator = DistanceInterpolatorType::New();
    m_BrainDistanceInterpolator->SetSplineOrder(3);
    m_InterpolatedDistanceMap = nullptr;
    DistanceInterpolatorType * interpolator = m_BrainDistanceInterpolator;
    const FloatImageType *     map = m_BrainDistanceMap;
    tasks.push_back([interpolator, map] { interpolator->SetInputImage(map); });
  }
  try
  {
    RunConcurrently(tasks);
  }
  catch (...)
  {
    // No interpolator without coefficients may stay behind.
    for (auto & entry : m_DistanceMapCache)
    {
      if (entry.Interpolator && entry.Interpolator->GetInputImage() == nullptr)
      {
        entry.Interpolator = nullptr;
      }
    }
    if (m_InterpolatedDistanceMap == nullptr)
    {
      m_BrainDistanceInterpolator = nullptr;
    }
    throw;
  }
  if (withBrain && m_InterpolatedDistanceMap == nullptr && m_BrainDistanceMap)
  {
    m_InterpolatedDistanceMap = m_BrainDistanceMap.GetPointer();
    m_InterpolatedDistanceMapTime = m_BrainDistanceMap->GetMTime();
  }
}

void
TumorMassEffectGenerator::ReleaseDistanceInterpolators()
{
  for (auto & entry : m_DistanceMapCache)
  {
    entry.Interpolator = nullptr;
  }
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
  // Labels edited in place since SetLabelImage get their maps here; the
  // splines of the brain, CSF and tumour maps, which the mesh generation and
  // the boundary conditions read, are prepared side by side.
  this->RefreshLabelDistanceMaps();
  this->PrecomputeDistanceInterpolators({ { 3, 3 }, { 5, 5 } }, true);

  this->GenerateMesh();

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
  // and CSF maps are not needed by the iterations.
  this->ReleaseDistanceInterpolators();

  DisplacementFieldType::Pointer work = this->CreateDisplacementImage();
  m_DeformationField = this->CreateDisplacementImage();
  m_InverseDeformationField = this->CreateDisplacementImage();

  const double initialPressure = m_Pressure;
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

    this->RasterizeDisplacement(work);
    this->MoveMesh();
    this->UpdateDeformationFields(m_DeformationField, m_InverseDeformationField, work);
    m_Pressure *= 0.95;
  }
  m_Pressure = initialPressure;
  delete m_Mesh;
  m_Mesh = nullptr;
  m_CurrentMesh->ReleaseElementData();

  m_DeformationField = BlurField(m_DeformationField);
}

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
  points->SetDataTypeToDouble();
  points->Allocate(numberOfPoints, 1000);
  auto locator = vtkSmartPointer<vtkPointLocator>::New();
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
    tumorDistance = this->GetLabelDistanceInterpolator(5, 5);
  }
  else
  {
    zelLogMacro(<< ">->->- WARNING: no tumor region detected\n");
  }
  auto inside = itk::NearestNeighborInterpolateImageFunction<LabelImageType, double>::New();
  inside->SetInputImage(m_LabelImage);
  for (vtkIdType i = 0; i < numberOfPoints; ++i)
  {
    double x[3];
    m_InitialMesh->GetPoint(i, x);
    const auto index = ToContinuousIndex(m_LabelImage.GetPointer(), x);
    if (!inside->IsInsideBuffer(index))
    {
      continue;
    }
    const double distance = hasTumor ? tumorDistance->EvaluateAtContinuousIndex(index) : 1000.0;
    if (distance > 0.5)
    {
      vtkIdType id;
      locator->InsertUniquePoint(x, id);
    }
  }

  // Line the cavity with the points of the tumour's iso-surface.
  if (hasTumor)
  {
    using ExportType = itk::VTKImageExport<FloatImageType>;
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
    contour->SetValue(0, 1.0);
    contour->ComputeNormalsOff();
    contour->ComputeGradientsOff();
    contour->Update();
    vtkPolyData * surface = contour->GetOutput();
    for (vtkIdType i = 0; i < surface->GetNumberOfPoints(); ++i)
    {
      double    x[3];
      vtkIdType id;
      surface->GetPoint(i, x);
      locator->InsertUniquePoint(x, id);
    }
  }

  vtkSmartPointer<vtkUnstructuredGrid> grid = GenerateTetrahedralMesh(points, m_BrainDistanceMap, m_UseQHull);
  delete m_Mesh;
  m_Mesh = nullptr;
  m_Mesh = new LinearTetrahedralMesh;
  m_Mesh->SetVTKMesh(grid);
}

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
      sums[label][d] += index[d] * spacing[d] + origin[d];
    }
    ++counts[label];
  }

  m_TumorCenters.Clear();
  for (unsigned label = 1; label <= largestLabel; ++label)
  {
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

void
TumorMassEffectGenerator::ComputeBoundaryConditions()
{
  const char * caller = "[TumorMassEffectGenerator::ComputeBoundaryConditions]";
  if (!m_LabelImage || !m_BrainDistanceMap)
  {
    zelExceptionMacro(<< caller << " No label image specified");
  }
  const LinearTetrahedralMesh & mesh = this->GetSolverMesh(caller);
  const std::size_t             n = mesh.GetNumberOfPoints();

  // 1. Node labels by nearest-neighbour sampling; a point outside the image keeps 0.
  auto labelFunction = itk::NearestNeighborInterpolateImageFunction<LabelImageType, double>::New();
  labelFunction->SetInputImage(m_LabelImage);
  std::vector<char> insideImage(n, 0);
  m_NodeLabels.Initialize(static_cast<unsigned>(n), 0);
  for (std::size_t p = 0; p < n; ++p)
  {
    const auto index = ToContinuousIndex(m_LabelImage.GetPointer(), mesh.GetPointCoordinates(p));
    if (!labelFunction->IsInsideBuffer(index))
    {
      continue;
    }
    const int label = static_cast<int>(labelFunction->EvaluateAtContinuousIndex(index));
    if (label >= 6)
    {
      zelExceptionMacro(<< "Unexpected label value " << label);
    }
    insideImage[p] = 1;
    m_NodeLabels[static_cast<unsigned>(p)] = static_cast<unsigned char>(label);
  }

  // 2. Brain boundary: outside the image or the brain fixed, on its surface sliding.
  // CSF nodes are never held by the brain boundary.
  DistanceInterpolatorType * brainDistance = this->GetBrainDistanceInterpolator();
  m_NodeTypes.assign(n, 0);
  for (std::size_t p = 0; p < n; ++p)
  {
    if (!insideImage[p])
    {
      m_NodeTypes[p] = 2;
      continue;
    }
    if (m_NodeLabels[static_cast<unsigned>(p)] == 3)
    {
      continue;
    }
    const double d = brainDistance->EvaluateAtContinuousIndex(
      ToContinuousIndex(m_BrainDistanceMap.GetPointer(), mesh.GetPointCoordinates(p)));
    if (d > 0.5)
    {
      m_NodeTypes[p] = 2;
    }
    else if (std::fabs(d) <= 0.5)
    {
      m_NodeTypes[p] = 1;
    }
  }

  // 3. The CSF boundary is free: fluid does not hold the brain back.
  const DistanceInterpolatorType::Pointer csfDistance = this->GetLabelDistanceInterpolator(3, 3);
  for (std::size_t p = 0; p < n; ++p)
  {
    if (!insideImage[p] || m_NodeLabels[static_cast<unsigned>(p)] == 3)
    {
      continue;
    }
    const double d =
      csfDistance->EvaluateAtContinuousIndex(ToContinuousIndex(m_LabelImage.GetPointer(), mesh.GetPointCoordinates(p)));
    if (std::fabs(d) <= 0.5)
    {
      m_NodeTypes[p] = 0;
    }
  }

  // 4. Tumour surface: free nodes within 0.5 mm of the tumour boundary; a cell
  // with exactly three of them contributes a triangle facing away from the
  // nearest tumour centre. Types 1 and 2 are final here, so whether a node
  // counts does not depend on the cells visited before.
  const DistanceInterpolatorType::Pointer tumorDistance = this->GetLabelDistanceInterpolator(5, 5);
  std::vector<char>                       onSurface(n, 0);
  for (std::size_t p = 0; p < n; ++p)
  {
    if (m_NodeTypes[p] == 1 || m_NodeTypes[p] == 2)
    {
      continue;
    }
    const auto index = ToContinuousIndex(m_LabelImage.GetPointer(), mesh.GetPointCoordinates(p));
    if (tumorDistance->IsInsideBuffer(index) && std::fabs(tumorDistance->EvaluateAtContinuousIndex(index)) <= 0.5)
    {
      onSurface[p] = 1;
    }
  }
  m_SurfaceTriangles.Clear();
  for (std::size_t c = 0; c < mesh.GetNumberOfCells(); ++c)
  {
    if (!mesh.IsTetrahedron(c))
    {
      continue;
    }
    const vtkIdType * ids = mesh.GetCellPointIds(c);
    vtkIdType         surface[4];
    unsigned          count = 0;
    for (unsigned v = 0; v < 4; ++v)
    {
      if (onSurface[ids[v]])
      {
        surface[count++] = ids[v];
        m_NodeTypes[ids[v]] = 3;
      }
    }
    if (count != 3)
    {
      continue;
    }
    const double * pa = mesh.GetPointCoordinates(surface[0]);
    const double * pb = mesh.GetPointCoordinates(surface[1]);
    const double * pc = mesh.GetPointCoordinates(surface[2]);
    const double   ab[3] = { pb[0] - pa[0], pb[1] - pa[1], pb[2] - pa[2] };
    const double   ac[3] = { pc[0] - pa[0], pc[1] - pa[1], pc[2] - pa[2] };
    const double   normal[3] = { ab[1] * ac[2] - ab[2] * ac[1],
                                 ab[2] * ac[0] - ab[0] * ac[2],
                                 ab[0] * ac[1] - ab[1] * ac[0] };
    double         centroid[3];
    for (unsigned d = 0; d < 3; ++d)
    {
      centroid[d] = (pa[d] + pb[d] + pc[d]) / 3.0;
    }
    // The nearest centre, the first on ties; no centre at all fails the index check.
    unsigned nearest = 0;
    double   nearestDistance = 0.0;
    for (unsigned k = 0; k < std::max(1U, m_TumorCenters.GetSize()); ++k)
    {
      const vnl_vector<float> & center = m_TumorCenters[k];
      double                    squared = 0.0;
      for (unsigned d = 0; d < 3; ++d)
      {
        squared += (centroid[d] - center[d]) * (centroid[d] - center[d]);
      }
      if (k == 0 || squared < nearestDistance)
      {
        nearest = k;
        nearestDistance = squared;
      }
    }
    const vnl_vector<float> & center = m_TumorCenters[nearest];
    double                    outward = 0.0;
    for (unsigned d = 0; d < 3; ++d)
    {
      outward += (centroid[d] - center[d]) * normal[d];
    }
    if (outward < 0.0)
    {
      std::swap(surface[1], surface[2]);
    }
    SurfaceTriangle triangle;
    for (unsigned k = 0; k < 3; ++k)
    {
      triangle.PointIds[k] = static_cast<uint32_t>(surface[k]);
      m_NodeTypes[surface[k]] = 3;
    }
    m_SurfaceTriangles.Append(triangle);
  }
}

void
TumorMassEffectGenerator::ComputeForces(vnl_matrix<float> & forces)
{
  const char *                  caller = "[TumorMassEffectGenerator::ComputeForces]";
  const LinearTetrahedralMesh & mesh = this->GetSolverMesh(caller);
  const std::size_t             n = mesh.GetNumberOfPoints();
  if (m_NodeTypes.size() != n)
  {
    zelExceptionMacro(<< caller << " " << m_NodeTypes.size() << " node types for a mesh of " << n << " points");
  }
  zelLogMacro(<< "    Computing surface forces with pressure = " << m_Pressure * 1000.0 << " kPa\n");

  forces.set_size(static_cast<unsigned>(n), 3);
  forces.fill(0.0f);
  for (unsigned t = 0; t < m_SurfaceTriangles.GetSize(); ++t)
  {
    const SurfaceTriangle & triangle = m_SurfaceTriangles[t];
    float                   p[3][3];
    for (unsigned k = 0; k < 3; ++k)
    {
      if (triangle.PointIds[k] >= n)
      {
        zelExceptionMacro(<< caller << " Surface triangle " << t << " refers to point " << triangle.PointIds[k]
                          << " of a mesh of " << n << " points");
      }
      const double * x = mesh.GetPointCoordinates(triangle.PointIds[k]);
      for (unsigned d = 0; d < 3; ++d)
      {
        p[k][d] = static_cast<float>(x[d]);
      }
    }
    const float       ab[3] = { p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2] };
    const float       ac[3] = { p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2] };
    vnl_vector<float> normal(3);
    normal[0] = ab[1] * ac[2] - ab[2] * ac[1];
    normal[1] = ab[2] * ac[0] - ab[0] * ac[2];
    normal[2] = ab[0] * ac[1] - ab[1] * ac[0];
    const float length = normal.two_norm();
    if (!(length >= 1e-20f))
    {
      continue;
    }
    const float area = 0.5f * length;
    // The pressure pushes along the outward normal, spread by kappa.
    const VonMisesFisherDistribution directions(normal / length, m_Kappa);
    const vnl_vector<float>          u = directions.Generate();
    const float                      share = static_cast<float>(area * m_Pressure) / 3.0f;
    for (unsigned k = 0; k < 3; ++k)
    {
      for (unsigned d = 0; d < 3; ++d)
      {
        forces(triangle.PointIds[k], d) += u[d] * share;
      }
    }
  }

  // Sliding nodes take no force across the brain surface.
  for (std::size_t p = 0; p < n; ++p)
  {
    if (m_NodeTypes[p] != 1)
    {
      continue;
    }
    double gradient[3];
    if (!this->ComputeBrainDistanceGradient(mesh.GetPointCoordinates(p), gradient))
    {
      continue;
    }
    const double length = std::sqrt(gradient[0] * gradient[0] + gradient[1] * gradient[1] + gradient[2] * gradient[2]);
    if (length < 1e-20)
    {
      forces.set_row(static_cast<unsigned>(p), 0.0f);
      continue;
    }
    double normalPart = 0.0;
    for (unsigned d = 0; d < 3; ++d)
    {
      normalPart += forces(p, d) * (gradient[d] / length);
    }
    for (unsigned d = 0; d < 3; ++d)
    {
      forces(p, d) = static_cast<float>(forces(p, d) - normalPart * (gradient[d] / length));
    }
  }

  this->SmoothNodeVectors(forces);
}

std::vector<TumorMassEffectGenerator::VoxelBox>
TumorMassEffectGenerator::ComputeCellVoxelBoxes(const LinearTetrahedralMesh & mesh) const
{
  const auto &          size = m_LabelImage->GetLargestPossibleRegion().GetSize();
  const auto &          spacing = m_LabelImage->GetSpacing();
  const auto &          origin = m_LabelImage->GetOrigin();
  const std::size_t     numberOfCells = mesh.GetNumberOfCells();
  std::vector<VoxelBox> boxes(numberOfCells);
  for (std::size_t c = 0; c < numberOfCells; ++c)
  {
    VoxelBox & box = boxes[c];
    if (!mesh.IsTetrahedron(c))
    {
      for (unsigned d = 0; d < 3; ++d)
      {
        box.Begin[d] = 1;
        box.End[d] = 0;
      }
      continue;
    }
    const vtkIdType * ids = mesh.GetCellPointIds(c);
    for (unsigned d = 0; d < 3; ++d)
    {
      const long last = static_cast<long>(size[d]) - 1;
      long       lowest = last;
      long       highest = 0;
      for (unsigned k = 0; k < 4; ++k)
      {
        const long index = static_cast<long>((mesh.GetPointCoordinates(ids[k])[d] - origin[d]) / spacing[d]);
        lowest = std::min(lowest, index);
        highest = std::max(highest, index);
      }
      box.Begin[d] = std::max(0L, std::min(last, lowest - 3));
      box.End[d] = std::max(0L, std::min(last, highest + 3));
    }
  }
  return boxes;
}

namespace
{

/** What the rasterisation workers read and write: plain arrays only. */
struct RasterData
{
  const LinearTetrahedralMesh *                   Mesh;
  std::vector<TumorMassEffectGenerator::VoxelBox> Boxes;
  std::vector<const float *>                      Matrices; // 4x4 barycentric matrix per cell, null for none
  long                                            Size[3];
  double                                          Spacing[3];
  double                                          Origin[3];
  const unsigned char *                           Labels;
  const float *                                   Displacement; // n x 3
  float *                                         Target;       // 3 floats per voxel
  float *                                         Weights;
  bool                                            ClipRows;
};

/** The voxels x0..x1 of a row of a cell's box, clipped to those that can pass
 * the barycentric test. Along the row each coordinate is linear in x,
 * lambda_k = alpha_k + beta_k x, up to the rounding of the single-precision
 * evaluation, which is below 8 u sum_j |b_kj p_j| (u = 2^-24). A voxel with
 * alpha_k + beta_k x < -0.01 - 0.001 - that bound for some k thus fails the
 * test in any case; the clipped range keeps one more voxel on each side. */
void
ClipRow(const float * b, const RasterData & data, float py, float pz, long & x0, long & x1)
{
  const double u8 = 8.0 * std::ldexp(1.0, -24);
  const double xLow = x0 * data.Spacing[0] + data.Origin[0];
  const double xHigh = x1 * data.Spacing[0] + data.Origin[0];
  const double xMagnitude = std::max(std::fabs(xLow), std::fabs(xHigh)) + std::fabs(data.Origin[0]);
  double       first = x0;
  double       last = x1;
  for (unsigned k = 0; k < 4 && first <= last; ++k)
  {
    const float * row = b + 4 * k;
    const double  alpha =
      row[0] * data.Origin[0] + static_cast<double>(row[1]) * py + static_cast<double>(row[2]) * pz + row[3];
    const double beta = row[0] * data.Spacing[0];
    const double bound = std::fabs(row[0]) * xMagnitude + std::fabs(static_cast<double>(row[1]) * py) +
                         std::fabs(static_cast<double>(row[2]) * pz) + std::fabs(row[3]);
    const double threshold = -0.01 - 0.001 - u8 * bound;
    if (beta > 0.0)
    {
      first = std::max(first, (threshold - alpha) / beta - 1.0);
    }
    else if (beta < 0.0)
    {
      last = std::min(last, (threshold - alpha) / beta + 1.0);
    }
    else if (alpha < threshold)
    {
      last = first - 1.0;
    }
  }
  if (!(first <= last))
  {
    x1 = x0 - 1;
    return;
  }
  x0 = std::max(x0, static_cast<long>(std::floor(first)));
  x1 = std::min(x1, static_cast<long>(std::ceil(last)));
}

/** Adds, for the z slices [zBegin, zEnd), the interpolated displacement and
 * the barycentric sum of every cell holding a brain voxel, cell by cell in
 * ascending id. */
void
RasterizeSlab(const RasterData & data, long zBegin, long zEnd)
{
  const long nx = data.Size[0];
  const long ny = data.Size[1];
  for (std::size_t c = 0; c < data.Boxes.size(); ++c)
  {
    const TumorMassEffectGenerator::VoxelBox & box = data.Boxes[c];
    if (data.Matrices[c] == nullptr || box.End[2] < zBegin || box.Begin[2] >= zEnd)
    {
      continue;
    }
    const float *     b = data.Matrices[c];
    const vtkIdType * ids = data.Mesh->GetCellPointIds(c);
    const float *     a[4];
    for (unsigned k = 0; k < 4; ++k)
    {
      a[k] = data.Displacement + 3 * ids[k];
    }
    const long z0 = std::max(box.Begin[2], zBegin);
    const long z1 = std::min(box.End[2], zEnd - 1);
    for (long z = z0; z <= z1; ++z)
    {
      const float pz = static_cast<float>(z * data.Spacing[2] + data.Origin[2]);
      for (long y = box.Begin[1]; y <= box.End[1]; ++y)
      {
        const float py = static_cast<float>(y * data.Spacing[1] + data.Origin[1]);
        long        xBegin = box.Begin[0];
        long        xEnd = box.End[0];
        if (data.ClipRows)
        {
          ClipRow(b, data, py, pz, xBegin, xEnd);
        }
        for (long x = xBegin; x <= xEnd; ++x)
        {
          const long voxel = x + nx * (y + ny * z);
          if (data.Labels[voxel] == 0)
          {
            continue;
          }
          const float px = static_cast<float>(x * data.Spacing[0] + data.Origin[0]);
          float       lambda[4];
          for (unsigned k = 0; k < 4; ++k)
          {
            const float * row = b + 4 * k;
            lambda[k] = row[0] * px + row[1] * py + row[2] * pz + row[3];
          }
          // Outside the cell, with a tolerance of 0.01 in barycentric terms.
          if (std::min(std::min(lambda[0], lambda[1]), std::min(lambda[2], lambda[3])) < -0.01)
          {
            continue;
          }
          float * out = data.Target + 3 * voxel;
          for (unsigned d = 0; d < 3; ++d)
          {
            out[d] += lambda[0] * a[0][d] + lambda[1] * a[1][d] + lambda[2] * a[2][d] + lambda[3] * a[3][d];
          }
          data.Weights[voxel] += lambda[0] + lambda[1] + lambda[2] + lambda[3];
        }
      }
    }
  }
}

} // namespace

void
TumorMassEffectGenerator::RasterizeDisplacement(DisplacementFieldType * u)
{
  const char * caller = "[TumorMassEffectGenerator::RasterizeDisplacement]";
  if (!m_LabelImage || u == nullptr || !SameGrid(u, m_LabelImage))
  {
    zelExceptionMacro(<< caller << " Needs the label image and a displacement image on its grid");
  }
  const auto & region = m_LabelImage->GetLargestPossibleRegion();
  if (region.GetIndex() != LabelImageType::IndexType { { 0, 0, 0 } } || m_LabelImage->GetBufferedRegion() != region ||
      u->GetBufferedRegion() != region)
  {
    zelExceptionMacro(<< caller << " Needs images buffered whole, with region index 0");
  }
  const LinearTetrahedralMesh & mesh = this->GetSolverMesh(caller);
  const std::size_t             n = mesh.GetNumberOfPoints();
  if (m_Displacement.rows() != n || m_Displacement.cols() != 3)
  {
    zelExceptionMacro(<< caller << " Displacement of " << m_Displacement.rows() << " x " << m_Displacement.cols()
                      << " for a mesh of " << n << " points");
  }

  u->FillBuffer(itk::Vector<float, 3>(0.0f));
  m_RasterWeights = CreateImageOnGrid<FloatImageType>(m_LabelImage.GetPointer());
  m_RasterWeights->FillBuffer(0.0f);
  m_RasterTarget = u;

  RasterData data;
  data.Mesh = &mesh;
  data.Boxes = this->ComputeCellVoxelBoxes(mesh);
  data.Matrices.assign(mesh.GetNumberOfCells(), nullptr);
  for (std::size_t c = 0; c < data.Matrices.size(); ++c)
  {
    if (mesh.IsTetrahedron(c))
    {
      data.Matrices[c] = mesh.GetElementMatrix(static_cast<unsigned>(c)).data_block();
    }
  }
  const auto & size = m_LabelImage->GetLargestPossibleRegion().GetSize();
  for (unsigned d = 0; d < 3; ++d)
  {
    data.Size[d] = static_cast<long>(size[d]);
    data.Spacing[d] = m_LabelImage->GetSpacing()[d];
    data.Origin[d] = m_LabelImage->GetOrigin()[d];
  }
  data.Labels = m_LabelImage->GetBufferPointer();
  data.Displacement = m_Displacement.data_block();
  data.Target = u->GetBufferPointer()->GetDataPointer();
  data.Weights = m_RasterWeights->GetBufferPointer();
  data.ClipRows = m_ClipRasterRows;

  // One slab of z slices per worker; each voxel sums its cells in ascending id.
  ExecuteOnMeshWorkers(size[2],
                       [&data](std::size_t zBegin, std::size_t zEnd)
                       { RasterizeSlab(data, static_cast<long>(zBegin), static_cast<long>(zEnd)); });
  float * target = data.Target;
  float * weights = data.Weights;

  const std::size_t numberOfVoxels = m_RasterWeights->GetLargestPossibleRegion().GetNumberOfPixels();
  for (std::size_t voxel = 0; voxel < numberOfVoxels; ++voxel)
  {
    if (weights[voxel] >= 1e-20f)
    {
      for (unsigned d = 0; d < 3; ++d)
      {
        target[3 * voxel + d] /= weights[voxel];
      }
    }
  }
}

void
TumorMassEffectGenerator::MoveMesh()
{
  const char *                  caller = "[TumorMassEffectGenerator::MoveMesh]";
  const LinearTetrahedralMesh & mesh = this->GetSolverMesh(caller);
  const std::size_t             n = mesh.GetNumberOfPoints();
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
    if (distance->IsInsideBuffer(index) && distance->EvaluateAtContinuousIndex(index) <= -0.5)
    {
      points->InsertNextPoint(q);
    }
    else
    {
      points->InsertNextPoint(x);
    }
  }

  vtkSmartPointer<vtkUnstructuredGrid> grid = GenerateTetrahedralMesh(points, m_BrainDistanceMap, m_UseQHull);
  delete m_CurrentMesh;
  m_CurrentMesh = nullptr;
  m_CurrentMesh = new LinearTetrahedralMesh;
  m_CurrentMesh->SetVTKMesh(grid);
}

void
TumorMassEffectGenerator::UpdateDeformationFields(DisplacementFieldType * field,
                                                  DisplacementFieldType * inverseField,
                                                  DisplacementFieldType * increment)
{
  if (field == nullptr || inverseField == nullptr || increment == nullptr || !SameGrid(field, increment) ||
      !SameGrid(inverseField, increment))
  {
    zelExceptionMacro(<< "[TumorMassEffectGenerator::UpdateDeformationFields] Needs three vector images on one grid");
  }
  const DisplacementFieldType::Pointer smoothed = BlurField(increment);

  auto inverse = InverseDisplacementFieldImageFilter::New();
  inverse->SetInput(smoothed);
  inverse->SetNumberOfIterations(100);
  inverse->SetStopValue(0.001);
  inverse->Update();

  itk::ImageRegionConstIterator<DisplacementFieldType> r(inverse->GetOutput(), field->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<DisplacementFieldType> s(smoothed, field->GetLargestPossibleRegion());
  itk::ImageRegionIterator<DisplacementFieldType>      f(field, field->GetLargestPossibleRegion());
  itk::ImageRegionIterator<DisplacementFieldType>      e(inverseField, field->GetLargestPossibleRegion());
  for (; !f.IsAtEnd(); ++r, ++s, ++f, ++e)
  {
    f.Set(f.Get() + r.Get());
    e.Set(s.Get());
  }
}
