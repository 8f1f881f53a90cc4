#include "infiltration/TumorEdemaInfiltrationGenerator.h"

#include "common/GMRESCycle.h"

#include "common/Exception.h"
#include "common/Log.h"
#include "dti/DTImageInterpolator.h"
#include "filters/SeparableGaussianImageFilter.h"
#include "mesh/GenerateTetrahedralMesh.h"
#include "mesh/MeshWorkers.h"

#include <itkImageRegionConstIteratorWithIndex.h>
#include <itkImageRegionIterator.h>
#include <itkLinearInterpolateImageFunction.h>
#include <vnl/algo/vnl_qr.h>
#include <vtkIdList.h>
#include <vtkPointLocator.h>
#include <vtkPoints.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{

constexpr double MinimumMass = 1e-10;
constexpr double DiagonalFloor = 1e-10;
constexpr double DiffusionFloor = 1e-5;
constexpr double BarycentricTolerance = -0.01;
constexpr double RasterWeightFloor = 1e-10;
constexpr float  GaussianVariance = 4.0f;
constexpr long   RasterBoxMargin = 3;
/** Slices per slab of the rasteriser; any value gives the same image. */
constexpr long RasterSlabThickness = 4;

inline float
ClampUnit(float v)
{
  return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

inline double
ClampUnit(double v)
{
  return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
}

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

/** What the product workers read: plain arrays only. */
struct DiffusionProductData
{
  const LinearTetrahedralMesh * Mesh;
  const float *                 Stiffness;
  const float *                 Input;
  float *                       Output;
};

/** Output[p] = sum over the cells of p, in ascending cell order, of the row of
 * p's element equation applied to the input; without the diagonal, the
 * cell's points that are p itself are left out. Summed in double. */
template<bool WithDiagonal>
void
GatherDiffusionProduct(const DiffusionProductData & data, std::size_t begin, std::size_t end)
{
  for (std::size_t p = begin; p < end; ++p)
  {
    double sum = 0.0;
    for (const auto * it = data.Mesh->GetPointCellsBegin(p); it != data.Mesh->GetPointCellsEnd(p); ++it)
    {
      const vtkIdType * ids = data.Mesh->GetCellPointIds(it->CellId);
      const float *     row = data.Stiffness + 16 * static_cast<std::size_t>(it->CellId) + 4 * it->LocalIndex;
      for (unsigned j = 0; j < 4; ++j)
      {
        if (WithDiagonal || ids[j] != ids[it->LocalIndex])
        {
          sum += static_cast<double>(row[j]) * static_cast<double>(data.Input[ids[j]]);
        }
      }
    }
    data.Output[p] = static_cast<float>(sum);
  }
}

/** What the rasteriser's workers read and write. */
struct InfiltrationRasterData
{
  const LinearTetrahedralMesh * Mesh;
  const float *                 Values;        // nodal values
  const float *                 Barycentric;   // 16 floats per cell, row-major
  const long *                  Boxes;         // 6 per cell: lower x, y, z, upper x, y, z (buffer indices)
  const std::size_t *           SlabOffsets;   // cells of slab s: SlabCells[SlabOffsets[s] .. SlabOffsets[s + 1])
  const uint32_t *              SlabCells;     // ascending in each slab
  const unsigned char *         Labels;        // label buffer
  float *                       RasterValues;  // S
  float *                       RasterWeights; // W
  long                          Size[3];
  long                          StartIndex[3];
  double                        Spacing[3];
  double                        Origin[3];
};

/** Adds every cell listed for slab s to the voxels of the slab's slices, in
 * ascending cell order. */
void
RasterizeSlab(const InfiltrationRasterData & data, std::size_t s)
{
  const long slabBegin = static_cast<long>(s) * RasterSlabThickness;
  const long slabEnd = std::min(slabBegin + RasterSlabThickness, data.Size[2]);
  const long nx = data.Size[0];
  const long nxy = nx * data.Size[1];
  for (std::size_t entry = data.SlabOffsets[s]; entry < data.SlabOffsets[s + 1]; ++entry)
  {
    const uint32_t    c = data.SlabCells[entry];
    const long *      box = data.Boxes + 6 * static_cast<std::size_t>(c);
    const float *     b = data.Barycentric + 16 * static_cast<std::size_t>(c);
    const vtkIdType * ids = data.Mesh->GetCellPointIds(c);
    const float       a[4] = { ClampUnit(data.Values[ids[0]]),
                               ClampUnit(data.Values[ids[1]]),
                               ClampUnit(data.Values[ids[2]]),
                               ClampUnit(data.Values[ids[3]]) };
    const long        zBegin = std::max(box[2], slabBegin);
    const long        zEnd = std::min(box[5] + 1, slabEnd);
    for (long z = zBegin; z < zEnd; ++z)
    {
      const double pz = (z + data.StartIndex[2]) * data.Spacing[2] + data.Origin[2];
      const float  fz = static_cast<float>(pz);
      for (long y = box[1]; y <= box[4]; ++y)
      {
        const float fy = static_cast<float>((y + data.StartIndex[1]) * data.Spacing[1] + data.Origin[1]);
        const long  rowOffset = z * nxy + y * nx;
        for (long x = box[0]; x <= box[3]; ++x)
        {
          const long voxel = rowOffset + x;
          if (data.Labels[voxel] == 0)
          {
            continue;
          }
          const float fx = static_cast<float>((x + data.StartIndex[0]) * data.Spacing[0] + data.Origin[0]);
          // B (x, y, z, 1), summed as the mesh's barycentric coordinates are.
          float lambda[4];
          for (unsigned k = 0; k < 4; ++k)
          {
            float sum = 0.0f;
            sum += b[4 * k] * fx;
            sum += b[4 * k + 1] * fy;
            sum += b[4 * k + 2] * fz;
            sum += b[4 * k + 3] * 1.0f;
            lambda[k] = sum;
          }
          const float smallest = std::min(std::min(lambda[0], lambda[1]), std::min(lambda[2], lambda[3]));
          if (!(static_cast<double>(smallest) >= BarycentricTolerance))
          {
            continue;
          }
          data.RasterWeights[voxel] += lambda[0] + lambda[1] + lambda[2] + lambda[3];
          data.RasterValues[voxel] += lambda[0] * a[0] + lambda[1] * a[1] + lambda[2] * a[2] + lambda[3] * a[3];
        }
      }
    }
  }
}

/** Narrows a cell's voxel box (buffer indices, lower x, y, z, upper x, y, z)
 * to the voxels that can pass the barycentric test min_k lambda_k >= -0.01.
 *
 * With lambda = B (p, 1) and B invertible, the points with every lambda_k >=
 * -e form the simplex whose vertices have lambda_k = -e for all k but one
 * (the last row w of B^-1 says w . lambda = 1 fixes the remaining one), as long
 * as w > 0, which holds for the inverse of any position matrix. e exceeds
 * 0.01 by far more than the rounding of the single-precision test, so every
 * voxel that passes lies in that simplex. The voxels within a small
 * tolerance of its bounding box are kept, which covers the rounding of the
 * voxel positions and of this double-precision construction.
 * Flat or ill-conditioned cells keep the whole box. */
/** The inverse of a 4x4 matrix by Gauss-Jordan elimination with partial
 * pivoting; false when a pivot vanishes. */
bool
InvertMatrix4(const double (&m)[4][4], double (&inverse)[4][4])
{
  double a[4][8];
  for (unsigned r = 0; r < 4; ++r)
  {
    for (unsigned c = 0; c < 4; ++c)
    {
      a[r][c] = m[r][c];
      a[r][c + 4] = r == c ? 1.0 : 0.0;
    }
  }
  for (unsigned c = 0; c < 4; ++c)
  {
    unsigned pivot = c;
    for (unsigned r = c + 1; r < 4; ++r)
    {
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c]))
      {
        pivot = r;
      }
    }
    if (!(a[pivot][c] != 0.0))
    {
      return false;
    }
    if (pivot != c)
    {
      for (unsigned k = 0; k < 8; ++k)
      {
        std::swap(a[pivot][k], a[c][k]);
      }
    }
    const double scale = 1.0 / a[c][c];
    for (unsigned k = 0; k < 8; ++k)
    {
      a[c][k] *= scale;
    }
    for (unsigned r = 0; r < 4; ++r)
    {
      if (r != c && a[r][c] != 0.0)
      {
        const double factor = a[r][c];
        for (unsigned k = 0; k < 8; ++k)
        {
          a[r][k] -= factor * a[c][k];
        }
      }
    }
  }
  for (unsigned r = 0; r < 4; ++r)
  {
    for (unsigned c = 0; c < 4; ++c)
    {
      inverse[r][c] = a[r][c + 4];
    }
  }
  return true;
}

void
NarrowVoxelBox(const float * b, const double * origin, const double * spacing, const long * start, long * box)
{
  double matrix[4][4];
  double matrixNorm = 0.0;
  double rowNorm = 0.0;
  for (unsigned r = 0; r < 4; ++r)
  {
    double sum = 0.0;
    for (unsigned c = 0; c < 4; ++c)
    {
      matrix[r][c] = b[4 * r + c];
      sum += std::fabs(matrix[r][c]);
      matrixNorm = std::max(matrixNorm, std::fabs(matrix[r][c]));
    }
    rowNorm = std::max(rowNorm, sum);
  }
  double inverse[4][4];
  if (!InvertMatrix4(matrix, inverse))
  {
    return;
  }
  double inverseNorm = 0.0;
  for (unsigned r = 0; r < 4; ++r)
  {
    for (unsigned c = 0; c < 4; ++c)
    {
      if (!std::isfinite(inverse[r][c]))
      {
        return;
      }
      inverseNorm = std::max(inverseNorm, std::fabs(inverse[r][c]));
    }
  }
  if (!(matrixNorm * inverseNorm < 1e8))
  {
    return;
  }
  const double w[4] = { inverse[3][0], inverse[3][1], inverse[3][2], inverse[3][3] };
  if (!(w[0] > 0.0 && w[1] > 0.0 && w[2] > 0.0 && w[3] > 0.0))
  {
    return;
  }

  // Largest coordinate magnitude over the box bounds the terms of the test.
  double largest = 1.0;
  for (unsigned a = 0; a < 3; ++a)
  {
    largest = std::max(largest, std::fabs((box[a] + start[a]) * spacing[a] + origin[a]));
    largest = std::max(largest, std::fabs((box[3 + a] + start[a]) * spacing[a] + origin[a]));
  }
  const double e = -BarycentricTolerance + 1e-5 * rowNorm * 1.01 * (largest + spacing[0] + spacing[1] + spacing[2]);

  double lower[3] = { HUGE_VAL, HUGE_VAL, HUGE_VAL };
  double upper[3] = { -HUGE_VAL, -HUGE_VAL, -HUGE_VAL };
  for (unsigned v = 0; v < 4; ++v)
  {
    double lambda[4] = { -e, -e, -e, -e };
    double others = 0.0;
    for (unsigned k = 0; k < 4; ++k)
    {
      others += k == v ? 0.0 : w[k];
    }
    lambda[v] = (1.0 + e * others) / w[v];
    for (unsigned a = 0; a < 3; ++a)
    {
      const double q =
        inverse[a][0] * lambda[0] + inverse[a][1] * lambda[1] + inverse[a][2] * lambda[2] + inverse[a][3] * lambda[3];
      if (!std::isfinite(q))
      {
        return;
      }
      lower[a] = std::min(lower[a], q);
      upper[a] = std::max(upper[a], q);
    }
  }
  // A voxel passes at its single-precision position, within 1e-7 relative of
  // its exact one; the tolerance in index units covers that many times over.
  const double tolerance = 1e-3 + 1e-6 * largest / std::min(spacing[0], std::min(spacing[1], spacing[2]));
  for (unsigned a = 0; a < 3; ++a)
  {
    const double first = std::ceil((lower[a] - origin[a]) / spacing[a] - tolerance) - start[a];
    const double last = std::floor((upper[a] - origin[a]) / spacing[a] + tolerance) - start[a];
    if (first > static_cast<double>(box[a]))
    {
      box[a] = first > static_cast<double>(box[3 + a]) ? box[3 + a] + 1 : static_cast<long>(first);
    }
    if (last < static_cast<double>(box[3 + a]))
    {
      box[3 + a] = last < static_cast<double>(box[a]) ? box[a] - 1 : static_cast<long>(last);
    }
  }
}

/** A zero float image on the grid of the reference image. */
TumorMassEffectGenerator::FloatImageType::Pointer
MakeFloatImageLike(const TumorMassEffectGenerator::LabelImageType * reference)
{
  auto image = TumorMassEffectGenerator::FloatImageType::New();
  image->SetRegions(reference->GetLargestPossibleRegion());
  image->SetSpacing(reference->GetSpacing());
  image->SetOrigin(reference->GetOrigin());
  image->Allocate();
  image->FillBuffer(0.0f);
  return image;
}

TumorMassEffectGenerator::FloatImageType::Pointer
SmoothWithGaussian(TumorMassEffectGenerator::FloatImageType * image)
{
  auto filter = SeparableGaussianImageFilter::New();
  filter->SetInput(image);
  filter->SetVariance(GaussianVariance);
  filter->Update();
  TumorMassEffectGenerator::FloatImageType::Pointer output = filter->GetOutput();
  output->DisconnectPipeline();
  return output;
}

} // namespace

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
TumorEdemaInfiltrationGenerator::CheckDiffusionData(const char * caller, bool needDiagonal) const
{
  const LinearTetrahedralMesh & mesh = this->GetDiffusionMesh(caller);
  const std::size_t             n = mesh.GetNumberOfPoints();
  const std::size_t             cells = mesh.GetNumberOfCells();
  if (m_ElementTensors.GetSize() != cells || m_ElementStiffness.size() != 16 * cells)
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
  std::vector<float>().swap(m_ElementStiffness);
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
  m_ElementStiffness.swap(stiffness);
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
  if (m_ElementTensors.GetSize() != mesh.GetNumberOfCells() ||
      m_ElementStiffness.size() != 16 * mesh.GetNumberOfCells())
  {
    zelExceptionMacro(<< caller << " " << m_ElementTensors.GetSize() << " element tensors for a mesh of "
                      << mesh.GetNumberOfCells() << " cells; compute the element tensors first");
  }

  vnl_vector<float>          output(static_cast<unsigned>(n), 0.0f);
  const DiffusionProductData data { &mesh, m_ElementStiffness.data(), u.data_block(), output.data_block() };
  if (full)
  {
    ExecuteOnMeshWorkers(
      n, [&data](std::size_t begin, std::size_t end) { GatherDiffusionProduct<true>(data, begin, end); });
  }
  else
  {
    ExecuteOnMeshWorkers(
      n, [&data](std::size_t begin, std::size_t end) { GatherDiffusionProduct<false>(data, begin, end); });
  }
  return output;
}

vnl_vector<float>
TumorEdemaInfiltrationGenerator::ImplicitDiffusion(const vnl_vector<float> & x)
{
  const char *                  caller = "[TumorEdemaInfiltrationGenerator::ImplicitDiffusion]";
  const LinearTetrahedralMesh & mesh = this->GetDiffusionMesh(caller);
  const std::size_t             n = mesh.GetNumberOfPoints();
  if (x.size() != n)
  {
    zelExceptionMacro(<< "ImplicitDiffusion: invalid input");
  }
  this->CheckDiffusionData(caller, false);

  const vnl_vector<float> y = this->ProductDiffusion(x);
  vnl_vector<float>       result(static_cast<unsigned>(n));
  const double *          mass = n > 0 ? &m_LumpedMass[0] : nullptr;
  for (std::size_t i = 0; i < n; ++i)
  {
    result[i] = static_cast<float>(ClampUnit(x[i] + m_TimeStep * y[i] / mass[i]));
  }
  return result;
}

void
TumorEdemaInfiltrationGenerator::HoldFixedNodes(vnl_vector<float> & x) const
{
  for (unsigned k = 0; k < m_FixedNodes.GetSize(); ++k)
  {
    const int32_t f = m_FixedNodes[k];
    if (f < 0 || static_cast<std::size_t>(f) >= x.size())
    {
      zelExceptionMacro(<< "[TumorEdemaInfiltrationGenerator::HoldFixedNodes] Fixed node " << f << " of a mesh of "
                        << x.size() << " points");
    }
  }
  for (unsigned k = 0; k < m_FixedNodes.GetSize(); ++k)
  {
    x[static_cast<unsigned>(m_FixedNodes[k])] = 1.0f;
  }
}

vnl_vector<float>
TumorEdemaInfiltrationGenerator::JacobiDiffusion(const vnl_vector<float> & b)
{
  const char *                  caller = "[TumorEdemaInfiltrationGenerator::JacobiDiffusion]";
  const LinearTetrahedralMesh & mesh = this->GetDiffusionMesh(caller);
  const std::size_t             n = mesh.GetNumberOfPoints();
  if (b.size() != n)
  {
    zelExceptionMacro(<< "JacobiDiffusion: invalid input");
  }
  this->CheckDiffusionData(caller, true);

  const double *    mass = n > 0 ? &m_LumpedMass[0] : nullptr;
  const double *    diagonal = n > 0 ? &m_DiffusionDiagonal[0] : nullptr;
  const double      dt = m_TimeStep;
  vnl_vector<float> x = b;
  for (int sweep = 0; sweep < 5; ++sweep)
  {
    const vnl_vector<float> r = this->ProductDiffusionNoDiagonal(x);
    double                  change = 0.0;
    for (std::size_t i = 0; i < n; ++i)
    {
      const double z = (b[i] - dt * r[i] / mass[i]) / (1.0 + dt * diagonal[i] / mass[i]);
      change = std::max(change, std::fabs(z - x[i]));
      // Relaxation by one half; the change is measured before it.
      x[i] = static_cast<float>((z + x[i]) / 2.0);
    }
    if (change < 1e-5)
    {
      break;
    }
  }
  for (std::size_t i = 0; i < n; ++i)
  {
    x[i] = std::isfinite(x[i]) ? ClampUnit(x[i]) : 0.0f;
  }
  this->HoldFixedNodes(x);
  return x;
}

vnl_vector<float>
TumorEdemaInfiltrationGenerator::SolveGMRES(const vnl_vector<float> & x0, const vnl_vector<float> & b, unsigned m)
{
  const char *                  caller = "[TumorEdemaInfiltrationGenerator::SolveGMRES]";
  const LinearTetrahedralMesh & mesh = this->GetDiffusionMesh(caller);
  if (x0.size() != mesh.GetNumberOfPoints() || b.size() != mesh.GetNumberOfPoints())
  {
    zelExceptionMacro(<< caller << " Start vector of " << x0.size() << " and right-hand side of " << b.size()
                      << " components for a mesh of " << mesh.GetNumberOfPoints() << " points");
  }
  // Diffusion directions are normalised whenever their length is not 0, and
  // the cycle compares the squared residual with the unsquared tolerance.
  return GMRESCycle(
    x0, b, m, [this](const vnl_vector<float> & v) { return this->ImplicitDiffusion(v); },
    GMRESCycleRules{ std::numeric_limits<float>::denorm_min(), true });
}

void
TumorEdemaInfiltrationGenerator::UpdateInfiltration()
{
  const char *                  caller = "[TumorEdemaInfiltrationGenerator::UpdateInfiltration]";
  const LinearTetrahedralMesh & mesh = this->GetDiffusionMesh(caller);
  const std::size_t             n = mesh.GetNumberOfPoints();
  if (m_Infiltration.size() != n)
  {
    zelExceptionMacro(<< caller << " " << m_Infiltration.size() << " infiltration values for a mesh of " << n
                      << " points");
  }
  const vnl_vector<float> u = m_Infiltration;
  vnl_vector<float>       x = this->JacobiDiffusion(u);
  // The clamp inside the implicit operator makes it nonlinear, and a GMRES
  // cycle built on its Krylov directions can move away from the solution
  // (single values by up to 1 in one step). A cycle is therefore kept only
  // when it lowers the residual of the implicit system.
  float residual = (u - this->ImplicitDiffusion(x)).two_norm();
  for (int cycle = 0; cycle < 2; ++cycle)
  {
    vnl_vector<float> candidate = this->SolveGMRES(x, u, 5);
    const float       candidateResidual = (u - this->ImplicitDiffusion(candidate)).two_norm();
    if (candidateResidual < residual)
    {
      x = std::move(candidate);
      residual = candidateResidual;
    }
  }
  // Logistic growth, explicit on the values before the step.
  const double growth = m_GrowthRate * m_TimeStep;
  for (std::size_t i = 0; i < n; ++i)
  {
    const double value = x[i] + (1.0 - u[i]) * (growth * u[i]);
    x[i] = std::isfinite(value) ? static_cast<float>(ClampUnit(value)) : 0.0f;
  }
  this->HoldFixedNodes(x);
  m_Infiltration = x;
}

TumorMassEffectGenerator::FloatImageType::Pointer
TumorEdemaInfiltrationGenerator::RasterizeInfiltration()
{
  const char *                  caller = "[TumorEdemaInfiltrationGenerator::RasterizeInfiltration]";
  const LinearTetrahedralMesh & mesh = this->GetDiffusionMesh(caller);
  if (!m_LabelImage)
  {
    zelExceptionMacro(<< caller << " No label image specified");
  }
  const std::size_t n = mesh.GetNumberOfPoints();
  const std::size_t cells = mesh.GetNumberOfCells();
  if (m_Infiltration.size() != n)
  {
    zelExceptionMacro(<< caller << " " << m_Infiltration.size() << " infiltration values for a mesh of " << n
                      << " points");
  }
  const LabelImageType::RegionType region = m_LabelImage->GetLargestPossibleRegion();
  if (m_LabelImage->GetBufferedRegion() != region)
  {
    zelExceptionMacro(<< caller << " The label image is not fully buffered");
  }

  m_RasterValueImage = MakeFloatImageLike(m_LabelImage);
  m_RasterWeightImage = MakeFloatImageLike(m_LabelImage);

  InfiltrationRasterData data {};
  for (unsigned a = 0; a < 3; ++a)
  {
    data.Size[a] = static_cast<long>(region.GetSize(a));
    data.StartIndex[a] = static_cast<long>(region.GetIndex(a));
    data.Spacing[a] = m_LabelImage->GetSpacing()[a];
    data.Origin[a] = m_LabelImage->GetOrigin()[a];
  }
  const std::size_t voxels = region.GetNumberOfPixels();

  if (voxels > 0)
  {
    // Per cell: its voxel box (the vertices' voxels widened by 3 and clamped to
    // the image, in buffer indices) and its barycentric matrix.
    std::vector<long>          boxes(6 * cells, 0);
    std::vector<float>         barycentric(16 * cells, 0.0f);
    std::vector<unsigned char> used(cells, 0);
    // Each cell on its own, written to its own slots.
    ExecuteOnMeshWorkers(
      cells,
      [&](std::size_t begin, std::size_t end)
      {
        for (std::size_t c = begin; c < end; ++c)
        {
          if (!mesh.IsTetrahedron(c))
          {
            continue;
          }
          used[c] = 1;
          const vtkIdType * ids = mesh.GetCellPointIds(c);
          for (unsigned a = 0; a < 3; ++a)
          {
            long lower = data.Size[a] - 1;
            long upper = 0;
            for (unsigned k = 0; k < 4; ++k)
            {
              const double continuous = (mesh.GetPointCoordinates(ids[k])[a] - data.Origin[a]) / data.Spacing[a];
              // Truncation toward zero, kept within a range a long can hold.
              const long index =
                static_cast<long>(std::max(-1e9, std::min(1e9, std::isnan(continuous) ? 0.0 : continuous))) -
                data.StartIndex[a];
              lower = std::min(lower, index);
              upper = std::max(upper, index);
            }
            boxes[6 * c + a] = std::max(0L, lower - RasterBoxMargin);
            boxes[6 * c + 3 + a] = std::min(data.Size[a] - 1, upper + RasterBoxMargin);
          }
          const float * matrix = mesh.GetElementMatrix(static_cast<unsigned>(c)).data_block();
          std::copy(matrix, matrix + 16, &barycentric[16 * c]);
          NarrowVoxelBox(&barycentric[16 * c], data.Origin, data.Spacing, data.StartIndex, &boxes[6 * c]);
        }
      });

    // Slabs of slices, each listing, in ascending order, the cells whose box meets it.
    const std::size_t slabs = static_cast<std::size_t>((data.Size[2] + RasterSlabThickness - 1) / RasterSlabThickness);
    std::vector<std::size_t> offsets(slabs + 1, 0);
    for (std::size_t c = 0; c < cells; ++c)
    {
      if (used[c] && boxes[6 * c] <= boxes[6 * c + 3] && boxes[6 * c + 1] <= boxes[6 * c + 4] &&
          boxes[6 * c + 2] <= boxes[6 * c + 5])
      {
        for (long s = boxes[6 * c + 2] / RasterSlabThickness; s <= boxes[6 * c + 5] / RasterSlabThickness; ++s)
        {
          ++offsets[s + 1];
        }
      }
    }
    for (std::size_t s = 0; s < slabs; ++s)
    {
      offsets[s + 1] += offsets[s];
    }
    std::vector<uint32_t>    slabCells(offsets[slabs]);
    std::vector<std::size_t> next(offsets.begin(), offsets.end() - 1);
    for (std::size_t c = 0; c < cells; ++c)
    {
      if (used[c] && boxes[6 * c] <= boxes[6 * c + 3] && boxes[6 * c + 1] <= boxes[6 * c + 4] &&
          boxes[6 * c + 2] <= boxes[6 * c + 5])
      {
        for (long s = boxes[6 * c + 2] / RasterSlabThickness; s <= boxes[6 * c + 5] / RasterSlabThickness; ++s)
        {
          slabCells[next[s]++] = static_cast<uint32_t>(c);
        }
      }
    }

    data.Mesh = &mesh;
    data.Values = m_Infiltration.data_block();
    data.Barycentric = barycentric.data();
    data.Boxes = boxes.data();
    data.SlabOffsets = offsets.data();
    data.SlabCells = slabCells.data();
    data.Labels = m_LabelImage->GetBufferPointer();
    data.RasterValues = m_RasterValueImage->GetBufferPointer();
    data.RasterWeights = m_RasterWeightImage->GetBufferPointer();

    // Each worker takes every T-th slab, which spreads the brain's slices
    // evenly; a voxel belongs to one slab, so no two workers write it.
    const std::size_t workers = GetNumberOfMeshWorkers();
    ExecuteOnMeshWorkers(workers,
                         [&data, workers, slabs](std::size_t begin, std::size_t end)
                         {
                           for (std::size_t t = begin; t < end; ++t)
                           {
                             for (std::size_t s = t; s < slabs; s += workers)
                             {
                               RasterizeSlab(data, s);
                             }
                           }
                         });
  }

  // The weighted mean where any tetrahedron reached, normalised by the
  // largest; the tumour itself is fully infiltrated.
  float *               values = m_RasterValueImage->GetBufferPointer();
  const float *         weights = m_RasterWeightImage->GetBufferPointer();
  const unsigned char * labels = m_LabelImage->GetBufferPointer();
  float                 largest = 0.0f;
  for (std::size_t v = 0; v < voxels; ++v)
  {
    if (weights[v] >= RasterWeightFloor)
    {
      float mean = static_cast<float>(static_cast<double>(values[v]) / weights[v]);
      if (mean < 0.0f)
      {
        mean = 0.0f;
      }
      values[v] = mean;
      largest = std::max(largest, mean);
    }
  }
  for (std::size_t v = 0; v < voxels; ++v)
  {
    if (labels[v] == 5)
    {
      values[v] = 1.0f;
    }
    else
    {
      // Nothing infiltrated anywhere: zero rather than 0/0.
      values[v] = largest > 0.0f ? static_cast<float>(static_cast<double>(values[v]) / largest) : 0.0f;
    }
  }

  return SmoothWithGaussian(m_RasterValueImage);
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

  auto points = vtkSmartPointer<vtkPoints>::New();
  points->SetDataTypeToDouble();
  points->Allocate(numberOfPoints, 1000);
  auto locator = vtkSmartPointer<vtkPointLocator>::New();
  locator->SetTolerance(m_PointMergeTolerance);
  double bounds[6] = { 0.0, size[0] * spacing[0], 0.0, size[1] * spacing[1], 0.0, size[2] * spacing[2] };
  locator->InitPointInsertion(points, bounds, numberOfPoints);

  m_FixedNodes.Clear();
  for (vtkIdType i = 0; i < numberOfPoints; ++i)
  {
    double    x[3];
    vtkIdType id;
    m_InitialMesh->GetPoint(i, x);
    locator->InsertUniquePoint(x, id);
  }

  // A regular sampling of the tumour core; a sample that merges with an
  // existing point makes that point a tumour node.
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
    double x[3];
    for (unsigned a = 0; a < 3; ++a)
    {
      x[a] = index[a] * spacing[a] + origin[a];
    }
    vtkIdType id;
    locator->InsertUniquePoint(x, id);
    if (id >= 0)
    {
      m_FixedNodes.Append(static_cast<int32_t>(id));
    }
  }

  vtkSmartPointer<vtkUnstructuredGrid> grid = GenerateTetrahedralMesh(points, m_BrainDistanceMap, m_UseQHull);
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

  this->ComputeElementDiffusionTensors();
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
  std::vector<float>().swap(m_ElementStiffness);
  delete m_Mesh;
  m_Mesh = nullptr;
  return m_InfiltrationImage;
}

void
TumorEdemaInfiltrationGenerator::ComputeBodyForceCells()
{
  const LinearTetrahedralMesh & mesh = *m_Mesh;
  const std::size_t             cells = mesh.GetNumberOfCells();
  auto                          spline = DistanceInterpolatorType::New();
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
