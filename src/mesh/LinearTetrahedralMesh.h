#ifndef quellix_mesh_LinearTetrahedralMesh_h
#define quellix_mesh_LinearTetrahedralMesh_h

#include "common/DynArray.h"

#include <vnl/vnl_matrix.h>
#include <vnl/vnl_vector.h>
#include <vtkSmartPointer.h>
#include <vtkUnstructuredGrid.h>

#include <cstdint>
#include <vector>

/** \class LinearTetrahedralMesh
 * \brief A grid of linear (four-node) tetrahedra with the per-element data of
 * the finite-element kernels: the volume and the inverse of the position
 * matrix of every cell.
 *
 * For a cell with corners p0..p3 the position matrix P has the corner
 * coordinates as columns over a row of ones; its inverse B maps a point
 * (x, y, z, 1) to the cell's barycentric coordinates, and row i of B (columns
 * 0..2) is the constant gradient of vertex i's linear shape function.
 * Element data is single precision except the volume.
 *
 * Negatively oriented cells are reoriented in the grid itself (points listed as
 * p3, p1, p2, p0); flat cells (volume below 1e-10) keep volume 1e-10 and the
 * matrix 1e-10 * I so that every later division or inversion stays finite;
 * cells without four points get volume 1e-10 and a zero matrix and are
 * skipped by every kernel.
 *
 * Besides the element data the mesh keeps plain copies of the cell point ids,
 * the point coordinates, the gradients and volumes packed one cell per cache
 * line and, for every point, the list of its tetrahedra in ascending cell id, so that worker threads never have to
 * query the VTK grid (which is not safe from several threads) and per-node sums can run in a fixed order. All of it
 * describes the grid as it was when the element data was computed: moving the grid's points later does not update it.
 *
 * The accessors only read and may be used from several threads at once.
 */
class LinearTetrahedralMesh
{
public:
  /** One appearance of a point in a tetrahedron: the cell and the element-local
   * vertex index (0..3) at which the point occurs. */
  struct CellIncidence
  {
    uint32_t CellId;
    uint32_t LocalIndex;
  };

  LinearTetrahedralMesh();
  virtual ~LinearTetrahedralMesh();

  LinearTetrahedralMesh(const LinearTetrahedralMesh &) = delete;
  LinearTetrahedralMesh & operator=(const LinearTetrahedralMesh &) = delete;
  LinearTetrahedralMesh(LinearTetrahedralMesh &&) = delete;
  LinearTetrahedralMesh & operator=(LinearTetrahedralMesh &&) = delete;

  /** Holds the grid (shared, reference counted) and computes the element data.
   * `sameGrid`, a mesh whose element data was computed from this grid with its
   * points as they are, lends the data of every cell whose point ids it saw:
   * the result is the one computed from scratch, bit for bit. */
  void                  SetVTKMesh(vtkUnstructuredGrid * grid, const LinearTetrahedralMesh * sameGrid = nullptr);
  /** Holds the grid and reorients its negatively oriented cells exactly as
   * SetVTKMesh does (the grid ends up the same), but keeps no element data:
   * for a grid that no kernel reads any more, such as the mesh after the last
   * move, whose inverses would be computed for nothing. */
  void SetVTKMeshWithoutElementData(vtkUnstructuredGrid * grid);
  vtkUnstructuredGrid * GetVTKMesh() const { return m_Grid; }

  /** Rebuilds all element data from the grid; may reorder the points of
   * negatively oriented cells in the grid. Raises zel::Exception when a cell
   * refers to a point the grid does not have. See SetVTKMesh for `previous`. */
  void ComputeElementData(const LinearTetrahedralMesh * previous = nullptr);
  /** Empties the element data; keeps the grid. */
  void ReleaseElementData();

  /** Volume of a cell, never below 1e-10. A bad id raises zel::Exception. */
  double GetVolume(unsigned cellId) const;
  /** The 4x4 inverse position matrix of a cell. A bad id raises zel::Exception. */
  const vnl_matrix<float> & GetElementMatrix(unsigned cellId) const;
  /** 4x3: row i is the gradient of vertex i's shape function. */
  vnl_matrix<float> GetShapeFunctionDerivatives(unsigned cellId) const;
  /** Barycentric coordinates B * (x, y, z, 1) of a point given by 3 coordinates. */
  vnl_vector<float> ComputeBarycentricCoordinates(unsigned cellId, const vnl_vector<float> & point) const;

  /** Number of points and cells covered by the element data (0 without it). */
  std::size_t GetNumberOfPoints() const { return m_PointCoordinates.size() / 3; }
  std::size_t GetNumberOfCells() const { return m_CellPointIds.size() / 4; }
  /** Whether a cell has exactly four points. No index check. */
  bool IsTetrahedron(std::size_t cellId) const { return m_CellPointIds[4 * cellId] >= 0; }
  /** The four point ids of a tetrahedron (all -1 for other cells). No index check. */
  const vtkIdType * GetCellPointIds(std::size_t cellId) const { return &m_CellPointIds[4 * cellId]; }
  /** x, y, z of a point in double precision. No index check. */
  const double * GetPointCoordinates(std::size_t pointId) const { return &m_PointCoordinates[3 * pointId]; }
  /** The element data of a cell packed for the kernels: 16 floats, the four
   * gradient rows (x, y, z each) followed by the volume and 3 zeros. No index
   * check. */
  const float * GetPackedElement(std::size_t cellId) const { return &m_PackedElements[16 * cellId]; }
  /** The appearances of a point in tetrahedra, ascending by cell id and, within
   * a cell, by local index; [begin, end). No index check. */
  const CellIncidence * GetPointCellsBegin(std::size_t pointId) const
  {
    return m_Incidences.data() + m_IncidenceOffsets[pointId];
  }
  const CellIncidence * GetPointCellsEnd(std::size_t pointId) const
  {
    return m_Incidences.data() + m_IncidenceOffsets[pointId + 1];
  }

private:
  /** ComputeElementData; without `elementData` it stops after orienting the
   * cells in the grid and releases what it gathered. */
  void ComputeCellData(const LinearTetrahedralMesh * previous, bool elementData);

  vtkSmartPointer<vtkUnstructuredGrid> m_Grid;
  DynArray<vnl_matrix<float>>          m_ElementMatrices;
  DynArray<double>                     m_ElementVolumes;

  std::vector<vtkIdType>     m_CellPointIds;
  std::vector<float>         m_PackedElements;
  std::vector<double>        m_PointCoordinates;
  std::vector<std::size_t>   m_IncidenceOffsets;
  std::vector<CellIncidence> m_Incidences;
  /** Per cell: whether the last computation reoriented it in the grid. */
  std::vector<char> m_Reoriented;
};

#endif
