// The rasterisation of the infiltration generator's nodal values into the label grid: voxel boxes
// narrowed to each cell's barycentric simplex, slabs of slices gathered in ascending cell order.

#include "infiltration/TumorEdemaInfiltrationGenerator.h"

#include "common/Exception.h"
#include "infiltration/InfiltrationImageTools.h"
#include "mesh/MeshWorkers.h"
#include "mesh/SimplexVoxelBox.h"

#include <algorithm>
#include <cmath>

namespace
{

constexpr double BarycentricTolerance = -0.01;
constexpr double RasterWeightFloor = 1e-10;

constexpr long   RasterBoxMargin = 3;
/** Slices per slab of the rasteriser; any value gives the same image. */
constexpr long RasterSlabThickness = 4;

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

} // namespace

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
          NarrowVoxelBoxToSimplex(&barycentric[16 * c], data.Origin, data.Spacing, data.StartIndex, &boxes[6 * c]);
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
