// The linear-elastic solver of the mass-effect generator: materials and element labels, the
// matrix-free stiffness products, the damped block-Jacobi solve and its GMRES refinement, and the
// clean-up and smoothing of the node displacements.

#include "masseffect/TumorMassEffectGenerator.h"

#include "common/DampedJacobiSweeps.h"
#include "common/Exception.h"
#include "common/GMRESCycle.h"
#include "mesh/MeshWorkers.h"

#include <vnl/algo/vnl_determinant.h>
#include <vnl/algo/vnl_svd.h>
#include <vtkIdList.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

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
  // Adds to eps, so the caller zeroes it before the first node. The last three entries are full
  // engineering shears, not halves: g = (1, 2, 0) and u = (3, 0, 0) add 3 to xx and 2 * 3 = 6 to
  // xy.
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
  // Every row reads all of eps after earlier rows have written to sigma, so the two arrays must
  // not overlap. The full row is summed, which leaves the routine free of any assumption about
  // zeros in D.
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
  // The transpose of AddNodeStrain: shear 3 (xy), 4 (xz) and 5 (yz) must keep the same places in
  // both, or K loses its symmetry. It assigns y instead of adding to it.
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
  // Needs 256 entries, one for each value of an unsigned char, so that a label can index it
  // without a range check.
  const float * const *         Materials; // by element label, nullptr for none
  // Component a of local node i in cell c lies at 12 c + 3 i + a; for cell 2, node 1, z that is 24
  // + 3 + 2 = 29.
  float *                       Contributions;
};

/** The contributions of cells [begin, end) to their four nodes, 12 floats per
 * cell; without the diagonal, node i sees only the element nodes whose point
 * differs from its own. */
void
ComputeElementContributions(const ProductData & data, std::size_t begin, std::size_t end, bool withDiagonal)
{
  // A worker writes only the 12 floats of each cell in its own range, so the ranges need no
  // locking.
  for (std::size_t c = begin; c < end; ++c)
  {
    const float * d = data.Materials[data.ElementLabels[c]];
    // A skipped cell leaves its 12 floats as they were, possibly from an earlier product.
    // GatherNodeContributions must therefore not read them; it repeats the material test and
    // otherwise relies on the point-to-cell lists.
    if (d == nullptr || !data.Mesh->IsTetrahedron(c))
    {
      continue;
    }
    const vtkIdType * ids = data.Mesh->GetCellPointIds(c);
    const float *     element = data.Mesh->GetPackedElement(c);
    // The packed element holds the gradients of the four nodes in floats 0 to 11 and the volume in
    // float 12.
    const float       volume = element[12];
    float *           y = data.Contributions + 12 * c;
    float             sigma[6];
    if (withDiagonal)
    {
      // The gradients are constant over a linear tetrahedron, so one strain and one stress serve
      // all four nodes of the full product.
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
    // Without the diagonal each node needs a different sum, so the four node strains are kept
    // apart and a stress is computed for each node.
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
        // The test compares point ids, not local indices. For ids 7, 7, 9, 12 the first two nodes
        // both sum the strains of 9 and 12 only.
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
  // Each point writes only its own three floats, and the order of its sum does not depend on how
  // the points are split, so the rounded result is the same for any number of workers.
  for (std::size_t p = begin; p < end; ++p)
  {
    float sum[3] = { 0.0f, 0.0f, 0.0f };
    for (const auto * it = data.Mesh->GetPointCellsBegin(p); it != data.Mesh->GetPointCellsEnd(p); ++it)
    {
      // Must match the material test of ComputeElementContributions, because the floats of a cell
      // without material were not written by this product. A point with no other cells gets a zero
      // output.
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

// The caller's name is passed in so that the message points at the public method that received the
// bad values.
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

// Serves twice in SolveDisplacementJacobi: as the determinant below which a node block counts as
// singular, and as the diagonal of the matrix used in place of its inverse.
constexpr float  TinyBlock = 1e-10f;
// The longest displacement vector a node keeps after CleanUpDisplacement, in the units of the mesh
// coordinates.
constexpr double MaximumDisplacement = 30.0;

} // namespace

// Builds the isotropic matrix from the two Lamé constants. For E = 694 and nu = 0.4, mu = 694 /
// 2.8 = 247.9 and lambda = 277.6 / 0.28 = 991.4, so the normal diagonal is 1487.1, the entries
// beside it 991.4 and the shear diagonal 247.9.
vnl_matrix<float>
TumorMassEffectGenerator::ComputeElasticityMatrix(double youngsModulus, double poissonRatio)
{
  CheckElasticity("[TumorMassEffectGenerator::ComputeElasticityMatrix]", youngsModulus, poissonRatio);
  // The constants stay in double until the final cast, since 1 - 2 nu loses digits as nu nears
  // 0.5.
  const double      mu = youngsModulus / (2.0 * (1.0 + poissonRatio));
  const double      lambda = poissonRatio * youngsModulus / ((1.0 + poissonRatio) * (1.0 - 2.0 * poissonRatio));
  vnl_matrix<float> d(6, 6, 0.0f);
  for (unsigned i = 0; i < 3; ++i)
  {
    for (unsigned j = 0; j < 3; ++j)
    {
      d(i, j) = static_cast<float>(i == j ? lambda + 2.0 * mu : lambda);
    }
    // The shear entry is mu and not 2 mu because the strains of AddNodeStrain are engineering
    // shears, already twice the tensor ones.
    d(i + 3, i + 3) = static_cast<float>(mu);
  }
  return d;
}

void
TumorMassEffectGenerator::SetBrainElasticity(double youngsModulus, double poissonRatio)
{
  // Checked here as well as in ComputeElasticityMatrix, so that the message names the setter and
  // the member matrix is not touched by invalid values.
  CheckElasticity("[TumorMassEffectGenerator::SetBrainElasticity]", youngsModulus, poissonRatio);
  m_BrainElasticity = ComputeElasticityMatrix(youngsModulus, poissonRatio);
}

void
TumorMassEffectGenerator::SetStiffTissueElasticity(double youngsModulus, double poissonRatio)
{
  CheckElasticity("[TumorMassEffectGenerator::SetStiffTissueElasticity]", youngsModulus, poissonRatio);
  m_StiffTissueElasticity = ComputeElasticityMatrix(youngsModulus, poissonRatio);
}

void
TumorMassEffectGenerator::SetCSFElasticity(double youngsModulus, double poissonRatio)
{
  CheckElasticity("[TumorMassEffectGenerator::SetCSFElasticity]", youngsModulus, poissonRatio);
  m_CSFElasticity = ComputeElasticityMatrix(youngsModulus, poissonRatio);
  // From here on GetElementMaterial returns a matrix for label 3, so CSF cells enter the products,
  // the assembled rows and the diagonal blocks.
  m_CSFHasStiffness = true;
}

// Returns a pointer into a member matrix, or nullptr for a cell that takes no part in K. The
// pointer is borrowed and should not be kept across a call to one of the elasticity setters, which
// assign that matrix anew.
const float *
TumorMassEffectGenerator::GetElementMaterial(unsigned char elementLabel) const
{
  switch (elementLabel)
  {
    case 3: // CSF
      return m_CSFHasStiffness ? m_CSFElasticity.data_block() : nullptr;
    case 5: // tumour
      return nullptr;
    case 4:
      return m_StiffTissueElasticity.data_block();
    // Every label without a case of its own, 0 included, is treated as brain tissue.
    default:
      return m_BrainElasticity.data_block();
  }
}

// The common entry check of the solver methods: after it, the element data may be indexed with the
// cell and point ids of the grid.
const LinearTetrahedralMesh &
TumorMassEffectGenerator::GetSolverMesh(const char * caller) const
{
  if (m_CurrentMesh == nullptr || m_CurrentMesh->GetVTKMesh() == nullptr)
  {
    zelExceptionMacro(<< caller << " No current mesh");
  }
  vtkUnstructuredGrid * grid = m_CurrentMesh->GetVTKMesh();
  // The wrapper can hold a grid without the element data built from it. Comparing both counts
  // catches this before packed elements or point-to-cell lists are read.
  if (m_CurrentMesh->GetNumberOfCells() != static_cast<std::size_t>(grid->GetNumberOfCells()) ||
      m_CurrentMesh->GetNumberOfPoints() != static_cast<std::size_t>(grid->GetNumberOfPoints()))
  {
    zelExceptionMacro(<< caller << " The current mesh has no element data for its " << grid->GetNumberOfCells()
                      << " cells");
  }
  return *m_CurrentMesh;
}

// Gives each cell the most frequent label among its nodes, which then selects its material. It
// must run again whenever the mesh or the node labels change, because the products check only the
// number of labels.
void
TumorMassEffectGenerator::ComputeElementLabels()
{
  const LinearTetrahedralMesh & mesh = this->GetSolverMesh("[TumorMassEffectGenerator::ComputeElementLabels]");
  const std::size_t             numberOfPoints = mesh.GetNumberOfPoints();
  const std::size_t             numberOfCells = mesh.GetNumberOfCells();
  // Node labels are looked up by point id, so a differing size would read outside the array or
  // label the wrong points.
  if (m_NodeLabels.GetSize() != numberOfPoints)
  {
    zelExceptionMacro(<< "[TumorMassEffectGenerator::ComputeElementLabels] " << m_NodeLabels.GetSize()
                      << " node labels for a mesh of " << numberOfPoints << " points");
  }

  // Cells that are not tetrahedra get an entry too, so that the index stays equal to the cell id.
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
      // Other cell types may have any number of points, so their ids are asked from the grid. A
      // cell without points leaves all counts at zero and receives label 0.
      mesh.GetVTKMesh()->GetCellPoints(static_cast<vtkIdType>(c), ids);
      for (vtkIdType k = 0; k < ids->GetNumberOfIds(); ++k)
      {
        ++count[m_NodeLabels[static_cast<unsigned>(ids->GetId(k))]];
      }
    }
    // Ascending search with a strict comparison: the smallest label wins a tie.
    unsigned best = 0;
    // For node labels 3, 1, 3, 1 label 1 is taken with a count of 2, and label 3, also with 2,
    // does not replace it: the cell becomes brain tissue and not CSF.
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

// Leaves out each node's own 3x3 block, which is what a block-Jacobi step needs on its right-hand
// side.
vnl_vector<float>
TumorMassEffectGenerator::ProductKuNoDiagonal(const vnl_vector<float> & u)
{
  return this->ComputeProduct(
    u, ProductKind::NoDiagonal, "[TumorMassEffectGenerator::ProductKuNoDiagonal] Invalid vector input");
}

// Computes the product in two parallel passes, cells first and nodes second, so that no two
// workers add to the same float. It works in member buffers, so two products must not run on one
// generator at the same time.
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
  // A vector this close to zero gives exactly zero without touching the elements or their labels.
  // The zero start of the Jacobi solve takes this way, so its first right-hand side is the force
  // vector itself.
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
  // Resizing does not clear old values; only the cells computed in step 1 hold valid entries
  // afterwards. The buffer is kept between calls, which spares an allocation for every product of
  // a solve.
  m_ElementContributions.resize(12 * numberOfCells);

  // The workers read only plain arrays: no container that checks (and might
  // throw) and no VTK object. Materials by element label: none for CSF (3)
  // and tumour (5), the stiff one for 4, brain tissue otherwise.
  const unsigned char * elementLabels = numberOfCells > 0 ? &m_ElementLabels[0] : nullptr;
  const float *         materials[256];
  // The table is filled anew for each product, so matrices changed by a setter take effect at the
  // next one.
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
  // Needs step 1 to be complete for all cells, not just for one range, as the cells around a node
  // may have been computed by different workers.
  ExecuteOnMeshWorkers(numberOfPoints,
                       [&data, output](std::size_t begin, std::size_t end)
                       { GatherNodeContributions(data, begin, end, output); });

  return m_ProductOutput;
}

// Runs one cycle from x0 with K applied through ProductKu, so no matrix is stored. The element
// labels of the current mesh must have been computed before.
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

// Stores K by block rows: RowStart delimits the row of each node, Columns holds its neighbour ids
// and Blocks nine floats per neighbour. The pattern is found first and the values second, because
// the blocks can only be placed once all row lengths are known.
void
TumorMassEffectGenerator::AssembleStiffness(AssembledStiffness & stiffness) const
{
  const LinearTetrahedralMesh & mesh = this->GetSolverMesh("[TumorMassEffectGenerator::AssembleStiffness]");
  const std::size_t             n = mesh.GetNumberOfPoints();
  if (m_ElementLabels.GetSize() != mesh.GetNumberOfCells())
  {
    zelExceptionMacro(<< "[TumorMassEffectGenerator::AssembleStiffness] " << m_ElementLabels.GetSize()
                      << " element labels for a mesh of " << mesh.GetNumberOfCells() << " cells");
  }
  const float * materials[256];
  for (unsigned label = 0; label < 256; ++label)
  {
    materials[label] = this->GetElementMaterial(static_cast<unsigned char>(label));
  }
  const unsigned char * elementLabels = mesh.GetNumberOfCells() > 0 ? &m_ElementLabels[0] : nullptr;

  // Rows: each node's neighbours through stiff cells, in ascending point id,
  // found for each node on its own on the mesh workers, then laid end to end.
  std::vector<std::vector<uint32_t>> rows(n);
  ExecuteOnMeshWorkers(n,
                       [&](std::size_t begin, std::size_t end)
                       {
                         for (std::size_t p = begin; p < end; ++p)
                         {
                           // Each worker touches only the lists of its own points, and the outer
                           // vector keeps its size meanwhile, so no lock is needed.
                           std::vector<uint32_t> & neighbours = rows[p];
                           for (const auto * it = mesh.GetPointCellsBegin(p); it != mesh.GetPointCellsEnd(p); ++it)
                           {
                             if (materials[elementLabels[it->CellId]] == nullptr)
                             {
                               continue;
                             }
                             const vtkIdType * ids = mesh.GetCellPointIds(it->CellId);
                             for (unsigned k = 0; k < 4; ++k)
                             {
                               // All four nodes are added, so the point itself is in its row and
                               // the diagonal block has a place. Ids are stored in 32 bits, which
                               // the number of points must not exceed.
                               neighbours.push_back(static_cast<uint32_t>(ids[k]));
                             }
                           }
                           // Neighbouring cells share nodes, so the list holds repeats. Sorting
                           // brings them together for std::unique and gives the order that the
                           // binary search of the second pass depends on.
                           std::sort(neighbours.begin(), neighbours.end());
                           neighbours.erase(std::unique(neighbours.begin(), neighbours.end()), neighbours.end());
                         }
                       });
  stiffness.RowStart.assign(n + 1, 0);
  for (std::size_t p = 0; p < n; ++p)
  {
    // A running sum of row lengths: rows of 4 and 5 neighbours give 0, 4, 9, so the blocks of the
    // second row start at float 36. A node without stiff cells has an empty row.
    stiffness.RowStart[p + 1] = stiffness.RowStart[p] + rows[p].size();
  }
  stiffness.Columns.resize(stiffness.RowStart[n]);
  for (std::size_t p = 0; p < n; ++p)
  {
    std::copy(rows[p].begin(), rows[p].end(), stiffness.Columns.begin() + static_cast<std::ptrdiff_t>(stiffness.RowStart[p]));
    // Swapping with an empty vector gives the memory back at once, which clear() would not do, so
    // the lists and their copy do not both stay at full size.
    std::vector<uint32_t>().swap(rows[p]);
  }
  std::vector<std::vector<uint32_t>>().swap(rows);
  // The zero fill is required, as the cells around a node add to the same blocks.
  stiffness.Blocks.assign(9 * stiffness.Columns.size(), 0.0f);

  // Blocks: row p gathers, in ascending cell order, V B_p^T D B_q of its cells.
  ExecuteOnMeshWorkers(
    n,
    [&](std::size_t begin, std::size_t end)
    {
      for (std::size_t p = begin; p < end; ++p)
      {
        const uint32_t * columns = stiffness.Columns.data() + stiffness.RowStart[p];
        const std::size_t count = stiffness.RowStart[p + 1] - stiffness.RowStart[p];
        float *           row = stiffness.Blocks.data() + 9 * stiffness.RowStart[p];
        for (const auto * it = mesh.GetPointCellsBegin(p); it != mesh.GetPointCellsEnd(p); ++it)
        {
          const float * d = materials[elementLabels[it->CellId]];
          if (d == nullptr)
          {
            continue;
          }
          const vtkIdType * ids = mesh.GetCellPointIds(it->CellId);
          const float *     element = mesh.GetPackedElement(it->CellId);
          // The row side uses the gradient of p itself, found through its local index in the cell,
          // while k below runs over the column nodes.
          const float *     gp = element + 3 * it->LocalIndex;
          for (unsigned k = 0; k < 4; ++k)
          {
            // The id is sure to be found: the row was built from the same cells under the same
            // material test. The position within the row is also the index of its block.
            const std::size_t column =
              static_cast<std::size_t>(std::lower_bound(columns, columns + count, static_cast<uint32_t>(ids[k])) - columns);
            float * block = row + 9 * column;
            for (unsigned beta = 0; beta < 3; ++beta)
            {
              // A unit displacement of node k along beta produces, as force on p, column beta of
              // the block. With row-major storage the z force (alpha = 2) of a y displacement
              // (beta = 1) goes to entry 7.
              float unit[3] = { 0, 0, 0 };
              unit[beta] = 1.0f;
              float eps[6] = { 0, 0, 0, 0, 0, 0 };
              float sigma[6];
              float force[3];
              AddNodeStrain(element + 3 * k, unit, eps);
              ComputeStress(d, eps, sigma);
              ComputeNodeForce(gp, sigma, element[12], force);
              for (unsigned alpha = 0; alpha < 3; ++alpha)
              {
                block[3 * alpha + beta] += force[alpha];
              }
            }
          }
        }
      }
    });
}

// Multiplies rows [begin, end) only and writes nothing outside them, so ranges can run side by
// side. x and y must be different buffers, since a row reads x at its neighbours. An empty row
// yields zero.
void
TumorMassEffectGenerator::MultiplyAssembledRows(const AssembledStiffness & stiffness,
                                                const float *              x,
                                                float *                    y,
                                                std::size_t                begin,
                                                std::size_t                end)
{
  for (std::size_t p = begin; p < end; ++p)
  {
    float sum[3] = { 0.0f, 0.0f, 0.0f };
    for (std::size_t j = stiffness.RowStart[p]; j < stiffness.RowStart[p + 1]; ++j)
    {
      const float * b = &stiffness.Blocks[9 * j];
      const float * v = x + 3 * static_cast<std::size_t>(stiffness.Columns[j]);
      sum[0] += b[0] * v[0] + b[1] * v[1] + b[2] * v[2];
      sum[1] += b[3] * v[0] + b[4] * v[1] + b[5] * v[2];
      sum[2] += b[6] * v[0] + b[7] * v[1] + b[8] * v[2];
    }
    y[3 * p] = sum[0];
    y[3 * p + 1] = sum[1];
    y[3 * p + 2] = sum[2];
  }
}

void
TumorMassEffectGenerator::MultiplyAssembled(const AssembledStiffness & stiffness, const float * x, float * y)
{
  // RowStart has one entry more than there are nodes. The stiffness must have been assembled
  // first: with an empty RowStart the unsigned subtraction would wrap around.
  ExecuteOnMeshWorkers(stiffness.RowStart.size() - 1,
                       [&](std::size_t begin, std::size_t end) { MultiplyAssembledRows(stiffness, x, y, begin, end); });
}

// Computes just the blocks K(p, p), with the same kernels as the assembled rows but without
// building the neighbour lists. A node that touches no stiff cell keeps a zero block, which the
// Jacobi solve has to handle.
void
TumorMassEffectGenerator::ComputeNodeDiagonalBlocks(std::vector<float> & blocks) const
{
  const LinearTetrahedralMesh & mesh = this->GetSolverMesh("[TumorMassEffectGenerator::ComputeNodeDiagonalBlocks]");
  const std::size_t             n = mesh.GetNumberOfPoints();
  if (m_ElementLabels.GetSize() != mesh.GetNumberOfCells())
  {
    zelExceptionMacro(<< "[TumorMassEffectGenerator::ComputeNodeDiagonalBlocks] " << m_ElementLabels.GetSize()
                      << " element labels for a mesh of " << mesh.GetNumberOfCells() << " cells");
  }
  blocks.assign(9 * n, 0.0f);
  const float * materials[256];
  for (unsigned label = 0; label < 256; ++label)
  {
    materials[label] = this->GetElementMaterial(static_cast<unsigned char>(label));
  }
  const unsigned char * elementLabels = mesh.GetNumberOfCells() > 0 ? &m_ElementLabels[0] : nullptr;
  // Row-major 3x3 per node: the sum over the node's cells of its own element block.
  ExecuteOnMeshWorkers(n,
                       [&](std::size_t begin, std::size_t end)
                       {
                         for (std::size_t p = begin; p < end; ++p)
                         {
                           float * block = &blocks[9 * p];
                           for (const auto * it = mesh.GetPointCellsBegin(p); it != mesh.GetPointCellsEnd(p); ++it)
                           {
                             const float * d = materials[elementLabels[it->CellId]];
                             if (d == nullptr)
                             {
                               continue;
                             }
                             const vtkIdType * ids = mesh.GetCellPointIds(it->CellId);
                             unsigned          k = 0;
                             // Finds the place of p among the four nodes. The loop has no bound of
                             // its own and ends because the cells listed for p contain p.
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
                               // With g = (1, 0, 0) and the matrix for E = 694, nu = 0.4, a unit x
                               // displacement gives xx stress 1487.1, a unit y displacement xy
                               // stress 247.9 and a unit z displacement xz stress 247.9. The cell
                               // then adds volume times diag(1487.1, 247.9, 247.9).
                               AddNodeStrain(g, unit, eps);
                               ComputeStress(d, eps, sigma);
                               ComputeNodeForce(g, sigma, volume, column);
                               for (unsigned alpha = 0; alpha < 3; ++alpha)
                               {
                                 block[3 * alpha + beta] += column[alpha];
                               }
                             }
                           }
                         }
                       });
}

// Solves K u = f approximately, starting from zero: each node takes its inverse diagonal block
// times the force left after the pull of its neighbours, averaged with its former value. The
// result is then constrained, bounded and smoothed to serve as the start of the GMRES refinement.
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
  // Must come before the diagonal blocks and the first product, both of which choose their
  // materials by these labels.
  this->ComputeElementLabels();

  // Inverse node blocks of the block diagonal of K, each node on its own on
  // the mesh workers (the storage of every block is in place beforehand).
  vnl_matrix<float> tinyIdentity(3, 3, 0.0f);
  tinyIdentity.fill_diagonal(TinyBlock);
  std::vector<float> blocks;
  this->ComputeNodeDiagonalBlocks(blocks);
  std::vector<vnl_matrix<float>> inverseBlocks(n, vnl_matrix<float>(3, 3, 0.0f));
  ExecuteOnMeshWorkers(n,
                       [&](std::size_t begin, std::size_t end)
                       {
                         for (std::size_t p = begin; p < end; ++p)
                         {
                           const vnl_matrix<float> block(&blocks[9 * p], 3, 3);
                           // A node surrounded by cells without stiffness has a zero block and no
                           // inverse. With 1e-10 on the diagonal instead, a force of 5 moves it by
                           // 5e-10, so it stays practically in place and no infinite value enters
                           // the solve.
                           inverseBlocks[p] =
                             vnl_determinant(block) < TinyBlock ? tinyIdentity : vnl_svd<float>(block).inverse();
                         }
                       });

  // vnl matrices are stored by rows, so the n x 3 forces can be read as one vector with component
  // a of node p at 3 p + a, the layout the products use.
  const vnl_vector<float> forces(m_Forces.data_block(), static_cast<unsigned>(3 * n));
  vnl_vector<float>       r;
  DampedJacobiSweeps(
    n, 5, 1e-5f,
    [&]()
    {
      const vnl_vector<float> current(m_Displacement.data_block(), static_cast<unsigned>(3 * n));
      // The diagonal part is left out because the inverse block accounts for it in the node
      // update.
      r = forces - this->ProductKuNoDiagonal(current);
    },
    [&](std::size_t p)
    {
      // The node update reads r and not the neighbours' displacements, so it does not matter in
      // which order nodes are visited between two evaluations of r.
      const vnl_matrix<float> & inverse = inverseBlocks[p];
      float                     updated[3];
      float                     difference = 0.0f;
      for (unsigned a = 0; a < 3; ++a)
      {
        updated[a] = inverse(a, 0) * r[3 * p] + inverse(a, 1) * r[3 * p + 1] + inverse(a, 2) * r[3 * p + 2];
        // The change is measured against the undamped value, hence twice the distance the node
        // really moves: from 0 towards 0.4 it reports 0.4 and the node ends at 0.2.
        const float delta = m_Displacement(p, a) - updated[a];
        difference += delta * delta;
      }
      for (unsigned a = 0; a < 3; ++a)
      {
        // Taking half of each step damps the iteration; plain block-Jacobi can oscillate or
        // diverge on elasticity matrices.
        m_Displacement(p, a) = 0.5f * (m_Displacement(p, a) + updated[a]);
      }
      return std::sqrt(difference);
    });

  // Smoothing comes last and also averages the constrained nodes with their neighbours, so
  // prescribed values need not survive this method. RefineDisplacementGMRES applies the boundary
  // conditions again after its own solve.
  this->ApplyDisplacementBoundaryConditions();
  this->CleanUpDisplacement();
  this->SmoothNodeVectors(m_Displacement);
}

// Improves the displacement already in m_Displacement, which must have the size of the current
// mesh; SolveDisplacementJacobi provides it.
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
  // Recomputed here so that the products do not depend on labels left behind by an earlier call.
  this->ComputeElementLabels();

  const vnl_vector<float> b(m_Forces.data_block(), static_cast<unsigned>(3 * n));
  vnl_vector<float>       x(m_Displacement.data_block(), static_cast<unsigned>(3 * n));
  for (int cycle = 0; cycle < 2; ++cycle)
  {
    // The second cycle restarts from the result of the first.
    x = this->SolveGMRES(x, b, 5);
  }
  m_Displacement.copy_in(x.data_block());

  // The order is the reverse of that in the Jacobi solve: the solver's values are cleaned first
  // and the boundary conditions set afterwards, so the length limit does not alter what they
  // prescribe.
  this->CleanUpDisplacement();
  this->ApplyDisplacementBoundaryConditions();
  // Runs last, on the cleaned and constrained displacement; a count of zero leaves this stage out.
  if (m_ConjugateGradientIterations > 0)
  {
    this->RefineDisplacementConjugateGradient();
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
      // Only the bad component is replaced, and before the length is formed, as a single NaN would
      // make the length NaN and the comparison with the limit false.
      if (!std::isfinite(m_Displacement(p, d)))
      {
        m_Displacement(p, d) = 0.0f;
      }
      // Squaring in double avoids overflow: a float component of 1e30 is finite, but its square
      // does not fit in a float.
      squared += static_cast<double>(m_Displacement(p, d)) * m_Displacement(p, d);
    }
    const double length = std::sqrt(squared);
    if (length > MaximumDisplacement)
    {
      // Scales the whole vector, which keeps its direction: (60, 0, 80) has length 100, so the
      // factor is 0.3 and the result (18, 0, 24) of length 30. The length exceeds the limit here,
      // so it cannot be zero.
      const double scale = MaximumDisplacement / length;
      for (unsigned d = 0; d < m_Displacement.cols(); ++d)
      {
        m_Displacement(p, d) = static_cast<float>(m_Displacement(p, d) * scale);
      }
    }
  }
}

// Replaces each node value by the volume-weighted mean of the cells around it, each cell counting
// with the mean of its four nodes. Materials play no part, so tumour and CSF cells are averaged in
// as well.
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
      // The mean is stored already multiplied by the volume, so that a node only has to add and
      // divide once.
      weightedMeans[3 * c + d] = volume * mean;
    }
  }

  // Results go to a separate matrix and replace the input only at the end; the input is thus still
  // intact if an allocation fails on the way.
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
      // For two cells of volume 1 and 3 with means 2 and 6 the sums are 20 and 4, which gives the
      // node the value 5.
      volumes += mesh.GetVolume(it->CellId);
    }
    for (unsigned d = 0; d < 3; ++d)
    {
      // The small term prevents 0 / 0 for a point that belongs to no cell; such a point receives
      // zero and not its former value.
      smoothed(static_cast<unsigned>(p), d) = static_cast<float>(sum[d] / (1e-10 + volumes));
    }
  }
  values = smoothed;
}
