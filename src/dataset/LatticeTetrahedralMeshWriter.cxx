/*
 * Turns a label image into a tetrahedral mesh and saves it as text. Update lays a lattice over the
 * image's extent, displaces and classifies its nodes, splits the cubes into tetrahedra, keeps
 * those with four inside nodes, then renumbers the nodes in use and fixes the orientation. The
 * displacement comes from hashing the node's lattice index, so equal input and settings give equal
 * meshes without a random generator. Update replaces m_Mesh, which Write and GetMesh then use, so
 * it must run before them; until then the mesh is an empty grid.
 */
#include "dataset/LatticeTetrahedralMeshWriter.h"

#include "common/SafeFileWrite.h"

#include <vtkCellArray.h>
#include <vtkIdList.h>
#include <vtkPoints.h>
#include <vtkUnstructuredGridWriter.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <vector>

namespace
{
// A well-mixed 64-bit hash (the splitmix64 finaliser).
uint64_t
Mix(uint64_t v)
{
  v += 0x9e3779b97f4a7c15ull;
  v = (v ^ (v >> 30)) * 0xbf58476d1ce4e5b9ull;
  v = (v ^ (v >> 27)) * 0x94d049bb133111ebull;
  return v ^ (v >> 31);
}

// Offset in [-1, 1] of axis a for the lattice node (i, j, k).
double
NodeOffset(long i, long j, long k, int axis)
{
  // Each coordinate has its own multiplier, so that swapped indices or another axis usually give a
  // different hash. Negative indices are fine: the cast to unsigned wraps in a defined way.
  uint64_t h = Mix(static_cast<uint64_t>(i) * 73856093ull ^ static_cast<uint64_t>(j) * 19349663ull ^
                   static_cast<uint64_t>(k) * 83492791ull ^ static_cast<uint64_t>(axis) * 2654435761ull);
  // The shift keeps 53 bits, which a double holds exactly; the division then gives a value in [0,
  // 2). A shifted value of 2^51 yields 0.5 - 1 = -0.5.
  return static_cast<double>(h >> 11) / 4503599627370496.0 - 1.0; // 2^52
}
} // namespace

// Starts with an empty grid so that GetMesh and Write have an object to work on before the first
// Update.
LatticeTetrahedralMeshWriter::LatticeTetrahedralMeshWriter()
  : m_Mesh(vtkSmartPointer<vtkUnstructuredGrid>::New())
{
}

bool
LatticeTetrahedralMeshWriter::IsInside(const LabelImageType * labels, const double point[3])
{
  LabelImageType::PointType p;
  p[0] = point[0];
  p[1] = point[1];
  p[2] = point[2];
  LabelImageType::IndexType index;
  // Points off the image count as outside. The early return also keeps an invalid index from
  // GetPixel, which does not check bounds.
  if (!labels->TransformPhysicalPointToIndex(p, index))
  {
    return false;
  }
  return labels->GetPixel(index) != 0;
}

void
LatticeTetrahedralMeshWriter::Update()
{
  if (!m_LabelImage)
  {
    itkExceptionMacro(<< "No label image given");
  }
  // Written as a negated test so that NaN is refused too.
  if (!(m_NodeSpacing > 0.0))
  {
    itkExceptionMacro(<< "Node spacing must be positive, got " << m_NodeSpacing);
  }
  const auto region = m_LabelImage->GetLargestPossibleRegion();
  const auto size = region.GetSize();
  const auto origin = m_LabelImage->GetOrigin();
  const auto spacing = m_LabelImage->GetSpacing();

  // Lattice nodes covering the image: node (i, j, k) sits at (i, j, k) * spacing.
  long first[3], count[3];
  for (int a = 0; a < 3; ++a)
  {
    const double lo = origin[a];
    // The origin is a voxel centre, so the last centre is size - 1 steps away.
    const double hi = origin[a] + spacing[a] * static_cast<double>(size[a] - 1);
    // Rounding inward keeps the undisplaced nodes within the extent. With lo = -3, hi = 4 and a
    // node spacing of 4, first is 0, the last index is 1 and count is 2.
    first[a] = static_cast<long>(std::ceil(lo / m_NodeSpacing));
    count[a] = static_cast<long>(std::floor(hi / m_NodeSpacing)) - first[a] + 1;
    // A cube needs two nodes on every axis. An image too thin for that yields an empty mesh, not
    // an error, and any earlier mesh is replaced.
    if (count[a] < 2)
    {
      m_Mesh = vtkSmartPointer<vtkUnstructuredGrid>::New();
      return;
    }
  }
  const auto          nodeIndex = [&](long i, long j, long k) { return i + count[0] * (j + count[1] * k); };
  const std::size_t   nodes = static_cast<std::size_t>(count[0] * count[1] * count[2]);
  std::vector<double> position(3 * nodes);
  std::vector<char>   inside(nodes, 0);
  for (long k = 0; k < count[2]; ++k)
  {
    for (long j = 0; j < count[1]; ++j)
    {
      for (long i = 0; i < count[0]; ++i)
      {
        // The global lattice index, not the loop index, feeds position and hash, so a node stays
        // the same whichever part of the lattice the image covers.
        const long lattice[3] = { first[0] + i, first[1] + j, first[2] + k };
        const auto n = static_cast<std::size_t>(nodeIndex(i, j, k));
        double *   p = &position[3 * n];
        for (int a = 0; a < 3; ++a)
        {
          p[a] =
            lattice[a] * m_NodeSpacing + m_Jitter * m_NodeSpacing * NodeOffset(lattice[0], lattice[1], lattice[2], a);
        }
        // Tested at the displaced position, the one that is written; a border node pushed off the
        // image becomes an outside node.
        inside[n] = IsInside(m_LabelImage, p) ? 1 : 0;
      }
    }
  }

  // Kuhn split: each tetrahedron walks from corner (0,0,0) to (1,1,1) along the axes
  // in one of the six orders.
  static const int orders[6][3] = { { 0, 1, 2 }, { 0, 2, 1 }, { 1, 0, 2 }, { 1, 2, 0 }, { 2, 0, 1 }, { 2, 1, 0 } };
  std::vector<std::array<std::size_t, 4>> tetrahedra;
  for (long k = 0; k + 1 < count[2]; ++k)
  {
    for (long j = 0; j + 1 < count[1]; ++j)
    {
      for (long i = 0; i + 1 < count[0]; ++i)
      {
        for (const auto & order : orders)
        {
          long                       corner[3] = { i, j, k };
          std::array<std::size_t, 4> tet;
          tet[0] = static_cast<std::size_t>(nodeIndex(corner[0], corner[1], corner[2]));
          for (int s = 0; s < 3; ++s)
          {
            // Order {1, 0, 2} visits (0,0,0), (0,1,0), (1,1,0), (1,1,1). tet[0] and tet[3] are
            // thus the ends of the diagonal that the six tetrahedra share.
            ++corner[order[s]];
            tet[s + 1] = static_cast<std::size_t>(nodeIndex(corner[0], corner[1], corner[2]));
          }
          if (inside[tet[0]] && inside[tet[1]] && inside[tet[2]] && inside[tet[3]])
          {
            tetrahedra.push_back(tet);
          }
        }
      }
    }
  }

  // Number the used nodes in lattice order and orient every tetrahedron positively.
  std::vector<vtkIdType> id(nodes, -1);
  // id holds -1 for an unused node; the 0 set here is only a mark, replaced by the final number
  // below.
  for (const auto & tet : tetrahedra)
  {
    for (std::size_t n : tet)
    {
      id[n] = 0;
    }
  }
  auto      points = vtkSmartPointer<vtkPoints>::New();
  vtkIdType next = 0;
  for (std::size_t n = 0; n < nodes; ++n)
  {
    if (id[n] == 0)
    {
      // Numbers follow insertion order, so id[n] equals the index of the point in points. The
      // first used node gets 0 again, which does no harm as each n is visited once.
      id[n] = next++;
      points->InsertNextPoint(&position[3 * n]);
    }
  }
  auto cells = vtkSmartPointer<vtkCellArray>::New();
  cells->AllocateExact(static_cast<vtkIdType>(tetrahedra.size()), 4 * static_cast<vtkIdType>(tetrahedra.size()));
  for (auto tet : tetrahedra)
  {
    const double * a = &position[3 * tet[0]];
    const double * b = &position[3 * tet[1]];
    const double * c = &position[3 * tet[2]];
    const double * d = &position[3 * tet[3]];
    const double   u[3] = { b[0] - a[0], b[1] - a[1], b[2] - a[2] };
    const double   v[3] = { c[0] - a[0], c[1] - a[1], c[2] - a[2] };
    const double   w[3] = { d[0] - a[0], d[1] - a[1], d[2] - a[2] };
    // Triple product of the edges, six times the signed volume; only its sign matters. On an
    // undisplaced unit cube, order {0, 1, 2} gives 1 and {1, 0, 2} gives -1.
    const double   volume =
      u[0] * (v[1] * w[2] - v[2] * w[1]) - u[1] * (v[0] * w[2] - v[2] * w[0]) + u[2] * (v[0] * w[1] - v[1] * w[0]);
    if (volume < 0.0)
    {
      // Exchanging two corners flips the sign. tet is a copy, so the list itself stays unchanged.
      std::swap(tet[2], tet[3]);
    }
    const vtkIdType ids[4] = { id[tet[0]], id[tet[1]], id[tet[2]], id[tet[3]] };
    cells->InsertNextCell(4, ids);
  }
  m_Mesh = vtkSmartPointer<vtkUnstructuredGrid>::New();
  m_Mesh->SetPoints(points);
  m_Mesh->SetCells(VTK_TETRA, cells);
}

void
LatticeTetrahedralMeshWriter::Write(const std::string & fileName)
{
  // The legacy writer does not notice a write cut short; the text is made in memory
  // and written through a checked stream under a hidden name.
  auto writer = vtkSmartPointer<vtkUnstructuredGridWriter>::New();
  writer->SetInputData(m_Mesh);
  writer->SetFileTypeToASCII();
  writer->WriteToOutputStringOn();
  if (writer->Write() != 1)
  {
    itkExceptionMacro(<< "Cannot write " << fileName);
  }
  try
  {
    WriteTextFileSafely(fileName, writer->GetOutputStdString());
  }
  catch (const std::exception & e)
  {
    itkExceptionMacro(<< e.what());
  }
}

void
LatticeTetrahedralMeshWriter::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "NodeSpacing: " << m_NodeSpacing << std::endl;
  os << indent << "Jitter: " << m_Jitter << std::endl;
  os << indent << "Points: " << (m_Mesh ? m_Mesh->GetNumberOfPoints() : 0) << std::endl;
  os << indent << "Cells: " << (m_Mesh ? m_Mesh->GetNumberOfCells() : 0) << std::endl;
}
