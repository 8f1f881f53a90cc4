// The mass-effect generator's rasterisation: the voxel box of every cell and the interpolation of
// the node displacements into the voxels of the label grid, slab by slab on the mesh workers.

#include "masseffect/TumorMassEffectGenerator.h"

#include "common/Exception.h"
#include "common/ImageOnGrid.h"
#include "masseffect/GridPositions.h"
#include "mesh/MeshWorkers.h"
#include "mesh/SimplexVoxelBox.h"

#include <algorithm>
#include <cmath>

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
  if (data.ClipRows)
  {
    // Most rows of a cell's widened box miss the cell: the box shrinks first
    // to the voxels that can pass the barycentric test at all, each cell on
    // its own.
    ExecuteOnMeshWorkers(data.Boxes.size(),
                         [&data](std::size_t begin, std::size_t end)
                         {
                           const long start[3] = { 0, 0, 0 };
                           for (std::size_t c = begin; c < end; ++c)
                           {
                             if (data.Matrices[c] == nullptr)
                             {
                               continue;
                             }
                             VoxelBox & box = data.Boxes[c];
                             long       bounds[6] = { box.Begin[0], box.Begin[1], box.Begin[2],
                                                      box.End[0],   box.End[1],   box.End[2] };
                             NarrowVoxelBoxToSimplex(data.Matrices[c], data.Origin, data.Spacing, start, bounds);
                             for (unsigned d = 0; d < 3; ++d)
                             {
                               box.Begin[d] = bounds[d];
                               box.End[d] = bounds[3 + d];
                             }
                           }
                         });
  }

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
