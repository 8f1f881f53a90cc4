#ifndef quellix_dataset_LatticeTetrahedralMeshWriter_h
#define quellix_dataset_LatticeTetrahedralMeshWriter_h

#include "itkImage.h"
#include "itkObject.h"
#include "itkObjectFactory.h"

#include <vtkSmartPointer.h>
#include <vtkUnstructuredGrid.h>

#include <string>

/** \class LatticeTetrahedralMeshWriter
 * \brief Builds a tetrahedral mesh of the brain from a regular lattice of nodes and
 * writes it as a legacy VTK unstructured grid.
 *
 * Every cube of the lattice is split into six tetrahedra around its main diagonal
 * (the Kuhn split), which is conforming across neighbouring cubes; a tetrahedron is
 * kept when all four of its nodes lie inside the brain, that is on a voxel whose
 * label is not 0, and only the nodes of kept tetrahedra are written. Nodes are moved
 * off the lattice by a small deterministic offset (a hash of their lattice index,
 * at most the jitter fraction of the spacing on each axis), which spares a later
 * Delaunay triangulation of the points the degenerate cospherical sets of a perfect
 * lattice. The lattice is anchored at the physical origin (0, 0, 0), so it does not
 * depend on the image grid. Tetrahedra are oriented with positive volume.
 */
class LatticeTetrahedralMeshWriter : public itk::Object
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(LatticeTetrahedralMeshWriter);

  using Self = LatticeTetrahedralMeshWriter;
  using Superclass = itk::Object;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;
  using LabelImageType = itk::Image<unsigned char, 3>;

  // clang-format off
  itkNewMacro(Self)
  itkTypeMacro(LatticeTetrahedralMeshWriter, itk::Object);
  // clang-format on

  itkSetConstObjectMacro(LabelImage, LabelImageType);
  itkGetConstObjectMacro(LabelImage, LabelImageType);
  /** Distance between lattice nodes, in millimetres. */
  itkSetMacro(NodeSpacing, double);
  itkGetConstMacro(NodeSpacing, double);
  /** Largest offset of a node from its lattice position, as a fraction of the spacing. */
  itkSetClampMacro(Jitter, double, 0.0, 0.2);
  itkGetConstMacro(Jitter, double);

  /** Builds the mesh from the label image. */
  void Update();
  /** The mesh built by the last Update (empty before). */
  vtkUnstructuredGrid * GetMesh() const { return m_Mesh; }
  /** Writes the mesh in the legacy VTK format (ASCII). */
  void Write(const std::string & fileName);

  /** Whether a point lies on a voxel of the image whose label is not 0. */
  static bool IsInside(const LabelImageType * labels, const double point[3]);

protected:
  LatticeTetrahedralMeshWriter();
  ~LatticeTetrahedralMeshWriter() override = default;
  void PrintSelf(std::ostream & os, itk::Indent indent) const override;

private:
  LabelImageType::ConstPointer         m_LabelImage;
  double                               m_NodeSpacing { 4.0 };
  double                               m_Jitter { 0.05 };
  vtkSmartPointer<vtkUnstructuredGrid> m_Mesh;
};

#endif
