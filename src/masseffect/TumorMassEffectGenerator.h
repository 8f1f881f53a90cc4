#ifndef quellix_masseffect_TumorMassEffectGenerator_h
#define quellix_masseffect_TumorMassEffectGenerator_h

#include "common/DynArray.h"
#include "mesh/LinearTetrahedralMesh.h"

#include <itkBSplineInterpolateImageFunction.h>
#include <itkImage.h>
#include <itkVector.h>
#include <vnl/vnl_matrix.h>
#include <vnl/vnl_vector.h>
#include <vtkSmartPointer.h>
#include <vtkUnstructuredGrid.h>

#include <cstdint>
#include <vector>

/** \class TumorMassEffectGenerator
 * \brief The tumour's mass effect: a static linear-elastic deformation of the
 * brain's tetrahedral mesh, driven by node forces and solved matrix-free.
 *
 * The solver finds node displacements u with K u = f on the current mesh. K is
 * never assembled: K is the sum of the element blocks
 * K_e(i, j) = V_e B_i^T D_e B_j, and each product recomputes an element's node
 * forces from the mesh's shape-function gradients and volumes as
 * V_e B_i^T D_e (sum over j of B_j u_j), stress from strain. B_k is the 6x3
 * strain-displacement block of element node k (strains xx, yy, zz and the
 * engineering shears xy, xz, yz) and D_e the
 * isotropic material matrix of the element: brain tissue for white and gray
 * matter, a much stiffer one for label 4, none for CSF (3) and tumour (5),
 * which thus carry no stiffness. A damped block-Jacobi solve gives a first,
 * smoothed displacement, which two restarted GMRES cycles refine. Boundary
 * conditions are applied after the iterations: fixed nodes do not move,
 * sliding nodes on the brain surface lose the displacement component along
 * the surface normal (the gradient of the brain distance map). Non-finite
 * components become 0 and displacements are capped at 30 mm.
 *
 * The stiffness products run on the mesh worker threads (mesh/MeshWorkers.h);
 * every element contribution is computed on its own and every node gathers its
 * contributions in ascending cell order, so the results carry the same bits
 * for any number of threads.
 *
 * The deformation loop built on this solver (the tumour-aware mesh, the node
 * classification, the surface forces, Update, the rasterisation of the
 * displacements and the deformation fields) is not part of this class yet;
 * the members it works on are declared here with their defaults, and the
 * solver reads them directly: the current mesh, node labels and types,
 * forces and the brain distance map.
 */
class TumorMassEffectGenerator
{
public:
  using LabelImageType = itk::Image<unsigned char, 3>;
  using FloatImageType = itk::Image<float, 3>;
  using DisplacementFieldType = itk::Image<itk::Vector<float, 3>, 3>;

  /** Three point ids of a tumour surface triangle. */
  struct SurfaceTriangle
  {
    uint32_t PointIds[3];
  };

  TumorMassEffectGenerator();
  virtual ~TumorMassEffectGenerator();

  TumorMassEffectGenerator(const TumorMassEffectGenerator &) = delete;
  TumorMassEffectGenerator & operator=(const TumorMassEffectGenerator &) = delete;
  TumorMassEffectGenerator(TumorMassEffectGenerator &&) = delete;
  TumorMassEffectGenerator & operator=(TumorMassEffectGenerator &&) = delete;

  /** Material of brain tissue: Young's modulus E and Poisson ratio nu
   * (E > 0, -1 < nu < 0.5). Default 694.0, 0.4. */
  void SetBrainElasticity(double youngsModulus, double poissonRatio);
  /** Material of label-4 tissue. Default 200000.0, 0.4. */
  void SetStiffTissueElasticity(double youngsModulus, double poissonRatio);

  /** The isotropic 6x6 material matrix for (E, nu): lambda + 2 mu on the
   * normal diagonal, lambda off it, mu on the shear diagonal. */
  static vnl_matrix<float> ComputeElasticityMatrix(double youngsModulus, double poissonRatio);

  /** Element label = the most frequent node label among the cell's points,
   * the smallest label on a tie; one per cell of the current mesh. */
  void ComputeElementLabels();

  /** K u for a vector of 3n components (point i at 3i, 3i + 1, 3i + 2).
   * Raises std::runtime_error for any other length. */
  vnl_vector<float> ProductKu(const vnl_vector<float> & u);
  /** (K - blockdiag K) u: every node-to-node block but each node's own. */
  vnl_vector<float> ProductKuNoDiagonal(const vnl_vector<float> & u);

  /** One GMRES cycle for K x = b from x0 with at most m - 1 Krylov steps
   * (classical Gram-Schmidt, relative tolerance 0.001). */
  vnl_vector<float> SolveGMRES(const vnl_vector<float> & x0, const vnl_vector<float> & b, unsigned m);

  /** Displacement from the forces: up to 5 damped block-Jacobi sweeps,
   * boundary conditions, clean-up, then volume-weighted smoothing. */
  void SolveDisplacementJacobi();
  /** Two GMRES cycles of 4 Krylov vectors on the displacement, then clean-up
   * and boundary conditions. */
  void RefineDisplacementGMRES();

protected:
  /** Fixed nodes (type 2) stop; sliding nodes (type 1) inside the brain
   * distance map lose their displacement along the map's gradient. */
  void ApplyDisplacementBoundaryConditions();
  /** Non-finite components to 0, lengths capped at 30. */
  void CleanUpDisplacement();
  /** Replaces each row p (a vector at point p) by the volume-weighted mean of
   * the cell means around p, over every tetrahedron whatever its label. */
  void SmoothNodeVectors(vnl_matrix<float> & values) const;
  /** Gradient of the brain distance map at a position (cubic B-spline, mm^-1
   * units); false when the position lies outside the map's buffer. */
  bool ComputeBrainDistanceGradient(const double position[3], double gradient[3]);

  /** The current mesh, checked to carry element data; 'caller' names the
   * operation in the error message. */
  const LinearTetrahedralMesh & GetSolverMesh(const char * caller) const;

  double                               m_PointMergeTolerance { 0.5 };
  bool                                 m_UseQHull { true };
  vtkSmartPointer<vtkUnstructuredGrid> m_InitialMesh;
  LinearTetrahedralMesh *              m_Mesh { nullptr };
  LinearTetrahedralMesh *              m_CurrentMesh { nullptr };
  DynArray<unsigned char>              m_NodeLabels;
  DynArray<unsigned char>              m_ElementLabels;
  std::vector<int>                     m_NodeTypes;
  LabelImageType::Pointer              m_LabelImage;
  double                               m_Pressure { 0.001 };
  DynArray<vnl_vector<float>>          m_TumorCenters;
  DynArray<SurfaceTriangle>            m_SurfaceTriangles;
  FloatImageType::Pointer              m_BrainDistanceMap;
  unsigned                             m_NumberOfIterations { 5 };
  vnl_matrix<float>                    m_Displacement;
  vnl_matrix<float>                    m_BrainElasticity;
  vnl_matrix<float>                    m_StiffTissueElasticity;
  double                               m_Kappa { 50.0 };
  vnl_matrix<float>                    m_Forces;
  vnl_vector<float>                    m_ProductInput;
  vnl_vector<float>                    m_ProductOutput;
  DisplacementFieldType::Pointer       m_DeformationField;
  DisplacementFieldType::Pointer       m_InverseDeformationField;
  DisplacementFieldType::Pointer       m_RasterTarget;
  FloatImageType::Pointer              m_RasterWeights;

private:
  enum class ProductKind
  {
    Full,
    NoDiagonal
  };
  vnl_vector<float> ComputeProduct(const vnl_vector<float> & u, ProductKind kind, const char * invalidInputMessage);
  /** The material matrix of a cell by its element label, or nullptr for none. */
  const float * GetElementMaterial(unsigned char elementLabel) const;

  /** 12 floats per cell: the cell's contribution to each of its four nodes,
   * written by the workers of one product and gathered per node. */
  std::vector<float> m_ElementContributions;

  using DistanceInterpolatorType = itk::BSplineInterpolateImageFunction<FloatImageType, double, double>;
  /** Spline coefficients of the brain distance map, rebuilt when the map changes. */
  DistanceInterpolatorType::Pointer m_BrainDistanceInterpolator;
  const FloatImageType *            m_InterpolatedDistanceMap { nullptr };
  itk::ModifiedTimeType             m_InterpolatedDistanceMapTime { 0 };
};

#endif
