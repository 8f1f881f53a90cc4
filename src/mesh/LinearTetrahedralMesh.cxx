#include "mesh/LinearTetrahedralMesh.h"

#include "common/Exception.h"
#include "mesh/MeshWorkers.h"

#include <vnl/algo/vnl_determinant.h>
#include <vnl/algo/vnl_svd.h>
#include <vtkCellArray.h>
#include <vtkIdList.h>
#include <vtkPoints.h>

#include <algorithm>

namespace
{
constexpr double MinimumVolume = 1e-10;

/** The cell's corner coordinates (single precision) as columns over a row of ones. */
void
FillPositionMatrix(const double * coordinates, const vtkIdType * pointIds, vnl_matrix<float> & position)
{
  for (int k = 0; k < 4; ++k)
  {
    const double * x = coordinates + 3 * pointIds[k];
    position(0, k) = static_cast<float>(x[0]);
    position(1, k) = static_cast<float>(x[1]);
    position(2, k) = static_cast<float>(x[2]);
    position(3, k) = 1.0f;
  }
}
} // namespace

LinearTetrahedralMesh::LinearTetrahedralMesh() = default;

LinearTetrahedralMesh::~LinearTetrahedralMesh() = default;

void
LinearTetrahedralMesh::SetVTKMesh(vtkUnstructuredGrid * grid, const LinearTetrahedralMesh * sameGrid)
{
  m_Grid = grid;
  this->ComputeElementData(sameGrid);
}

void
LinearTetrahedralMesh::SetVTKMeshWithoutElementData(vtkUnstructuredGrid * grid)
{
  m_Grid = grid;
  this->ComputeCellData(nullptr, false);
}

void
LinearTetrahedralMesh::ReleaseElementData()
{
  m_ElementMatrices.Clear();
  m_ElementVolumes.Clear();
  // swap() rather than clear(): the memory goes back, not just the size.
  std::vector<vtkIdType>().swap(m_CellPointIds);
  std::vector<float>().swap(m_PackedElements);
  std::vector<double>().swap(m_PointCoordinates);
  std::vector<std::size_t>().swap(m_IncidenceOffsets);
  std::vector<CellIncidence>().swap(m_Incidences);
  std::vector<char>().swap(m_Reoriented);
}

void
LinearTetrahedralMesh::ComputeElementData(const LinearTetrahedralMesh * previous)
{
  this->ComputeCellData(previous, true);
}

void
LinearTetrahedralMesh::ComputeCellData(const LinearTetrahedralMesh * previous, bool elementData)
{
  this->ReleaseElementData();
  if (!m_Grid)
  {
    return;
  }

  const vtkIdType numberOfPoints = m_Grid->GetNumberOfPoints();
  const vtkIdType numberOfCells = m_Grid->GetNumberOfCells();

  m_PointCoordinates.resize(3 * static_cast<std::size_t>(numberOfPoints));
  for (vtkIdType p = 0; p < numberOfPoints; ++p)
  {
    m_Grid->GetPoint(p, &m_PointCoordinates[3 * p]);
  }

  vnl_matrix<float> zero(4, 4, 0.0f);
  vnl_matrix<float> tinyIdentity(4, 4, 0.0f);
  tinyIdentity.fill_diagonal(static_cast<float>(MinimumVolume));
  m_ElementMatrices.Initialize(static_cast<unsigned>(numberOfCells), zero);
  m_ElementVolumes.Initialize(static_cast<unsigned>(numberOfCells), MinimumVolume);
  m_CellPointIds.assign(4 * static_cast<std::size_t>(numberOfCells), -1);
  m_Reoriented.assign(static_cast<std::size_t>(numberOfCells), 0);

  // The element data of the same grid, computed before: a cell it saw with
  // the same point ids has the same position matrix, hence the same data.
  const bool reuse = previous != nullptr && previous != this && previous->m_Grid == m_Grid &&
                     previous->GetNumberOfCells() == static_cast<std::size_t>(numberOfCells) &&
                     previous->m_PointCoordinates == m_PointCoordinates &&
                     previous->m_Reoriented.size() == static_cast<std::size_t>(numberOfCells);

  // Serially, on the grid: the cells' points, their orientation (a negatively
  // oriented cell is reoriented in the grid itself) and volume.
  std::vector<char> inverted(static_cast<std::size_t>(numberOfCells), 0);
  auto              ids = vtkSmartPointer<vtkIdList>::New();
  vnl_matrix<float> position(4, 4);
  for (vtkIdType c = 0; c < numberOfCells; ++c)
  {
    m_Grid->GetCellPoints(c, ids);
    if (ids->GetNumberOfIds() != 4)
    {
      continue;
    }

    vtkIdType pointIds[4];
    for (int k = 0; k < 4; ++k)
    {
      pointIds[k] = ids->GetId(k);
      if (pointIds[k] < 0 || pointIds[k] >= numberOfPoints)
      {
        this->ReleaseElementData();
        zelExceptionMacro(<< "[LinearTetrahedralMesh::ComputeElementData] Cell " << c << " refers to point id "
                          << pointIds[k] << ", the grid has " << numberOfPoints << " points");
      }
    }
    const bool seen = reuse && std::equal(pointIds, pointIds + 4, &previous->m_CellPointIds[4 * c]);
    if (seen && !previous->m_Reoriented[c])
    {
      for (int k = 0; k < 4; ++k)
      {
        m_CellPointIds[4 * c + k] = pointIds[k];
      }
      m_ElementVolumes[static_cast<unsigned>(c)] = previous->m_ElementVolumes[static_cast<unsigned>(c)];
      m_ElementMatrices[static_cast<unsigned>(c)] = previous->m_ElementMatrices[static_cast<unsigned>(c)];
      continue;
    }
    FillPositionMatrix(m_PointCoordinates.data(), pointIds, position);

    double volume = vnl_determinant(position) / 6.0;
    // A cell the previous computation reoriented into these ids: its inverse
    // is the one of this very position matrix; only the volume is new.
    const bool sameInverse = seen && volume >= MinimumVolume &&
                             previous->m_ElementVolumes[static_cast<unsigned>(c)] >= MinimumVolume &&
                             previous->m_ElementMatrices[static_cast<unsigned>(c)] != tinyIdentity;
    if (sameInverse)
    {
      for (int k = 0; k < 4; ++k)
      {
        m_CellPointIds[4 * c + k] = pointIds[k];
      }
      m_ElementVolumes[static_cast<unsigned>(c)] = volume;
      m_ElementMatrices[static_cast<unsigned>(c)] = previous->m_ElementMatrices[static_cast<unsigned>(c)];
      continue;
    }
    if (volume < 0.0)
    {
      m_Reoriented[static_cast<std::size_t>(c)] = 1;
      // Exchanging two vertices flips the orientation; the grid is told too,
      // so that shape-function rows keep matching the cell's point order.
      volume = -volume;
      std::swap(pointIds[0], pointIds[3]);
      m_Grid->ReplaceCell(c, 4, pointIds);
    }
    for (int k = 0; k < 4; ++k)
    {
      m_CellPointIds[4 * c + k] = pointIds[k];
    }

    if (volume < MinimumVolume)
    {
      m_ElementMatrices[static_cast<unsigned>(c)] = tinyIdentity;
      continue;
    }
    m_ElementVolumes[static_cast<unsigned>(c)] = volume;
    inverted[static_cast<std::size_t>(c)] = 1;
  }
  if (!elementData)
  {
    // The grid is oriented; the links are those of the full computation.
    this->ReleaseElementData();
    m_Grid->BuildLinks();
    return;
  }

  // Then the inverses, each cell on its own, on the mesh workers: they read
  // only the plain copies and write only their cells' matrices, whose storage
  // is already in place.
  const std::vector<vtkIdType> & cellPointIds = m_CellPointIds;
  const std::vector<double> &    coordinates = m_PointCoordinates;
  DynArray<vnl_matrix<float>> &  matrices = m_ElementMatrices;
  ExecuteOnMeshWorkers(static_cast<std::size_t>(numberOfCells),
                       [&](std::size_t begin, std::size_t end)
                       {
                         vnl_matrix<float> cellPosition(4, 4);
                         for (std::size_t c = begin; c < end; ++c)
                         {
                           if (inverted[c])
                           {
                             FillPositionMatrix(coordinates.data(), &cellPointIds[4 * c], cellPosition);
                             matrices[static_cast<unsigned>(c)] = vnl_svd<float>(cellPosition).pinverse();
                           }
                         }
                       });

  m_PackedElements.assign(16 * static_cast<std::size_t>(numberOfCells), 0.0f);
  for (vtkIdType c = 0; c < numberOfCells; ++c)
  {
    const vnl_matrix<float> & b = m_ElementMatrices[static_cast<unsigned>(c)];
    float *                   packed = &m_PackedElements[16 * c];
    for (unsigned i = 0; i < 4; ++i)
    {
      for (unsigned d = 0; d < 3; ++d)
      {
        packed[3 * i + d] = b(i, d);
      }
    }
    packed[12] = static_cast<float>(m_ElementVolumes[static_cast<unsigned>(c)]);
  }

  // Point-to-tetrahedron incidences, counted first and then filled in
  // ascending cell order; a cell that lists a point twice appears twice.
  m_IncidenceOffsets.assign(static_cast<std::size_t>(numberOfPoints) + 1, 0);
  for (vtkIdType c = 0; c < numberOfCells; ++c)
  {
    if (this->IsTetrahedron(c))
    {
      for (int k = 0; k < 4; ++k)
      {
        ++m_IncidenceOffsets[m_CellPointIds[4 * c + k] + 1];
      }
    }
  }
  for (vtkIdType p = 0; p < numberOfPoints; ++p)
  {
    m_IncidenceOffsets[p + 1] += m_IncidenceOffsets[p];
  }
  m_Incidences.resize(m_IncidenceOffsets[numberOfPoints]);
  std::vector<std::size_t> next(m_IncidenceOffsets.begin(), m_IncidenceOffsets.end() - 1);
  for (vtkIdType c = 0; c < numberOfCells; ++c)
  {
    if (this->IsTetrahedron(c))
    {
      for (uint32_t k = 0; k < 4; ++k)
      {
        m_Incidences[next[m_CellPointIds[4 * c + k]]++] = CellIncidence { static_cast<uint32_t>(c), k };
      }
    }
  }

  m_Grid->BuildLinks();
}

double
LinearTetrahedralMesh::GetVolume(unsigned cellId) const
{
  return m_ElementVolumes[cellId];
}

const vnl_matrix<float> &
LinearTetrahedralMesh::GetElementMatrix(unsigned cellId) const
{
  return m_ElementMatrices[cellId];
}

vnl_matrix<float>
LinearTetrahedralMesh::GetShapeFunctionDerivatives(unsigned cellId) const
{
  return m_ElementMatrices[cellId].extract(4, 3);
}

vnl_vector<float>
LinearTetrahedralMesh::ComputeBarycentricCoordinates(unsigned cellId, const vnl_vector<float> & point) const
{
  if (point.size() != 3)
  {
    zelExceptionMacro(<< "[LinearTetrahedralMesh::ComputeBarycentricCoordinates] A point needs 3 coordinates, got "
                      << point.size());
  }
  const vnl_matrix<float> & b = m_ElementMatrices[cellId];
  vnl_vector<float>         homogeneous(4);
  homogeneous[0] = point[0];
  homogeneous[1] = point[1];
  homogeneous[2] = point[2];
  homogeneous[3] = 1.0f;
  return b * homogeneous;
}
