#ifndef quellix_masseffect_TumorMassEffectGenerator_h
#define quellix_masseffect_TumorMassEffectGenerator_h

#include "common/DynArray.h"
#include "mesh/LinearTetrahedralMesh.h"

#include <itkBSplineInterpolateImageFunction.h>
#include <itkImage.h>
#include <itkVector.h>
#include <vnl/vnl_matrix.h>
#include <vnl/vnl_vector.h>
#include <vtkPoints.h>
#include <vtkSmartPointer.h>
#include <vtkUnstructuredGrid.h>

#include <cstdint>
#include <utility>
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
 * The deformation loop: the tumour (label 5) is cut out of the healthy-brain
 * mesh and its cavity lined with points of the tumour's iso-surface
 * (GenerateMesh); mesh nodes are classified as free, sliding on the brain
 * surface, fixed outside the brain, or on the tumour surface
 * (ComputeBoundaryConditions); each iteration applies a pressure on the tumour
 * surface (ComputeForces), solves, rasterises the node displacements into an
 * image, moves and re-tetrahedralises the mesh and updates the two output
 * fields. The pressure decays by 0.95 per iteration and never drops below
 * 0.0005. Derived generators replace the mesh and the forces through the
 * virtual slots and reuse Update.
 *
 * Output convention: GetDeformationField() returns d with J(y) = I(y + d(y))
 * (it pulls the healthy anatomy into the deformed one);
 * GetInverseDeformationField() returns the smoothed forward displacement of
 * the last iteration only.
 *
 * Smoothed signed distance maps of label masks (brain, tumour, CSF) are
 * computed once per label image (and label contents) and reused.
 *
 * The members live in files by concern: TumorMassEffectGenerator.cxx (set-up,
 * the deformation loop, the field update), TumorMassEffectElasticitySolver.cxx
 * (materials, products, Jacobi and GMRES), TumorMassEffectDistanceMaps.cxx
 * (label distance maps, their cache and interpolators),
 * TumorMassEffectBoundaryConditions.cxx (node types, boundary conditions,
 * forces), TumorMassEffectMesh.cxx (mesh generation, tumour centres, the move)
 * and TumorMassEffectRasterization.cxx (cell voxel boxes, rasterisation).
 */
class TumorMassEffectGenerator
{
public:
  using LabelImageType = itk::Image<unsigned char, 3>;
  using FloatImageType = itk::Image<float, 3>;
  using DisplacementFieldType = itk::Image<itk::Vector<float, 3>, 3>;
  using DistanceInterpolatorType = itk::BSplineInterpolateImageFunction<FloatImageType, double, double>;

  /** Three point ids of a tumour surface triangle. */
  struct SurfaceTriangle
  {
    uint32_t PointIds[3];
  };

  /** Voxel index box of a cell on the label image's grid, bounds inclusive. */
  struct VoxelBox
  {
    long Begin[3];
    long End[3];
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

  /** Gives the CSF (label 3) a material of its own instead of none: the
   * fluid spaces then pass the tumour's push on to the skull and compress
   * instead of collapsing, their nodes take the brain boundary's conditions
   * like the tissue, and the CSF boundary is no longer free. Without it the
   * CSF carries no stiffness. */
  void SetCSFElasticity(double youngsModulus, double poissonRatio);

  /** Concentration of the pressure directions around the surface normal (default 50). */
  void   SetKappa(double kappa) { m_Kappa = kappa; }
  double GetKappa() const { return m_Kappa; }

  /** Stores the labels (0 background, 1 white, 2 gray matter, 3 CSF, 4 stiff
   * tissue, 5 tumour) and computes the brain distance map from them. */
  void                   SetLabelImage(LabelImageType * labels);
  LabelImageType *       GetLabelImage() const { return m_LabelImage; }
  const FloatImageType * GetBrainDistanceMap() const { return m_BrainDistanceMap; }

  /** The healthy-brain mesh; only its points are used. */
  void                  SetInitialMesh(vtkUnstructuredGrid * mesh) { m_InitialMesh = mesh; }
  vtkUnstructuredGrid * GetInitialMesh() const { return m_InitialMesh; }

  void     SetNumberOfIterations(unsigned iterations) { m_NumberOfIterations = iterations; }
  unsigned GetNumberOfIterations() const { return m_NumberOfIterations; }

  /** Pressure on the tumour surface, in the unit of the elasticity moduli. */
  void   SetInitialPressure(double pressure) { m_Pressure = pressure; }
  double GetPressure() const { return m_Pressure; }

  void SetUseQHull(bool useQHull) { m_UseQHull = useQHull; }

  /** After the GMRES refinement, up to maximumIterations preconditioned
   * conjugate-gradient iterations on the system constrained by the boundary
   * conditions, until the residual falls below relativeResidual times the
   * forces (0 iterations, the default: none). The short solve alone moves
   * only the few element rings around the forces; the converged one spreads
   * the push through the brain up to the skull and the falx. */
  void     SetConjugateGradient(unsigned maximumIterations, double relativeResidual);
  unsigned GetConjugateGradientIterations() const { return m_ConjugateGradientIterations; }
  bool GetUseQHull() const { return m_UseQHull; }

  /** Runs the whole computation: mesh, boundary conditions, the deformation
   * iterations, the fields. */
  void Update();

  DisplacementFieldType::Pointer GetDeformationField() const { return m_DeformationField; }
  DisplacementFieldType::Pointer GetInverseDeformationField() const { return m_InverseDeformationField; }
  /** The grid of the current (after Update, the deformed) mesh; null before. */
  vtkUnstructuredGrid * GetDeformedMesh() const;


  /** Slot 1: replaces m_Mesh by a mesh of the initial mesh's points away from
   * the tumour plus points lining the tumour cavity. */
  virtual void GenerateMesh();
  /** Slot 2: node labels, node types and tumour surface triangles of m_CurrentMesh. */
  virtual void ComputeBoundaryConditions();
  /** Slot 3: forces of one deformation iteration, (points of m_CurrentMesh) x 3. */
  virtual void ComputeForces(vnl_matrix<float> & forces);

  /** Centroids of the 26-connected tumour components, largest first. */
  void ComputeTumorCenters();

  /** u := the node displacements interpolated into the brain voxels of the
   * label image's grid (mean over the tetrahedra containing a voxel). */
  void RasterizeDisplacement(DisplacementFieldType * u);
  /** Moves the non-fixed points by their displacement unless they would come
   * within 0.5 mm of the brain boundary, and re-tetrahedralises. Point ids stay.
   * Without `withElementData` the new mesh's cells are oriented but it gets
   * no element data (after the last move no kernel reads it). */
  void MoveMesh(bool withElementData = true);
  /** field += inverse(blur(increment)); inverseField := blur(increment). The
   * increment is blurred in its own buffer, and that image becomes the
   * inverse field: on return 'inverseField' holds the former increment image
   * and 'increment' the former inverse field image (null if there was none),
   * whose contents are stale. */
  void UpdateDeformationFields(DisplacementFieldType *           field,
                               DisplacementFieldType::Pointer & inverseField,
                               DisplacementFieldType::Pointer & increment);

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
  /** Preconditioned conjugate gradients on P K P u = P f from the current
   * displacement (P projects each node onto its free directions), then
   * clean-up and boundary conditions; run by RefineDisplacementGMRES when
   * SetConjugateGradient asked for iterations. */
  void RefineDisplacementConjugateGradient();

protected:
  /** The set-up shared by every computation on the mesh: GenerateMesh, a
   * current mesh sharing its grid, the tumour centres and the boundary
   * conditions. */
  void SetUpMeshes();

  /** Smoothed signed distance map (mm, negative inside) of the mask of labels
   * lowest..highest of the label image: signed Danielsson distance with image
   * spacing, then a Gaussian of variance 0.25 mm^2. Computed once per label
   * image, its contents and label range, and shared; callers must not change it. */
  FloatImageType::Pointer GetLabelDistanceMap(unsigned char lowest, unsigned char highest);
  /** Computes the maps of several label ranges that are not cached yet, side by side. */
  void PrecomputeLabelDistanceMaps(const std::vector<std::pair<unsigned char, unsigned char>> & ranges);
  /** Smoothed signed distances (mm, negative inside) to the voxels whose label
   * lies in [lowest, highest], one map per range: the signed Danielsson
   * distance map, then a Gaussian of variance 0.25 mm^2. */
  static std::vector<FloatImageType::Pointer> ComputeLabelDistanceMaps(
    const LabelImageType *                                       labels,
    const std::vector<std::pair<unsigned char, unsigned char>> & ranges);
  /** The brain, CSF and tumour maps of the current labels (recomputed when
   * the labels changed, also in place), and m_BrainDistanceMap. */
  void RefreshLabelDistanceMaps();
  /** The spline coefficients of the maps of the ranges (and of the brain map)
   * that have none yet, each on the worker threads, or on the calling thread
   * alone when it runs beside other work. */
  void PrecomputeDistanceInterpolators(const std::vector<std::pair<unsigned char, unsigned char>> & ranges,
                                       bool                                                         withBrain,
                                       bool besideOtherWork = false);
  /** Cubic B-spline interpolation of that map, its coefficients computed once
   * (until ReleaseDistanceInterpolators). */
  DistanceInterpolatorType::Pointer GetLabelDistanceInterpolator(unsigned char lowest, unsigned char highest);
  /** Frees the spline coefficients of the cached maps; the maps stay. */
  void ReleaseDistanceInterpolators();
  /** Empties the map cache (maps, their splines and the labels they belong
   * to); m_BrainDistanceMap keeps its map. Maps asked for later are made again. */
  void ReleaseLabelDistanceMaps();
  /** Frees the spline coefficients of the brain map (rebuilt when asked for again). */
  void ReleaseBrainDistanceInterpolator();
  /** Cubic B-spline interpolation of m_BrainDistanceMap, rebuilt when the map changes. */
  DistanceInterpolatorType * GetBrainDistanceInterpolator();
  /** The Delaunay mesh of the points (GenerateTetrahedralMesh). During
   * SetUpMeshes the spline coefficients of the CSF, tumour and brain maps
   * that the boundary conditions read and that are still missing are
   * computed beside it. */
  vtkSmartPointer<vtkUnstructuredGrid> TetrahedralizeMesh(vtkPoints * points);
  /** A vector image on the label image's grid, set to zero. */
  DisplacementFieldType::Pointer CreateDisplacementImage() const;

  /** Per cell of the mesh: the voxel indices of its four corners (truncated
   * toward zero), their range widened by 3 voxels on each side and clamped to
   * the image. Cells without four points get an empty box (Begin > End).
   *
   * Rasterisers split the image into slabs of z slices, one per mesh worker
   * (ExecuteOnMeshWorkers over the slices); each worker visits in ascending
   * cell id the cells whose box meets its slab and writes only the voxels of
   * its slab. Every voxel thus sums its cells in ascending cell id, without
   * locks and with the same bits for any number of threads. */
  std::vector<VoxelBox> ComputeCellVoxelBoxes(const LinearTetrahedralMesh & mesh) const;

  /** Fixed nodes (type 2) stop; sliding nodes (type 1) inside the brain
   * distance map lose their displacement along the map's gradient. */
  void ApplyDisplacementBoundaryConditions();
  /** The stiffness matrix in rows of 3x3 blocks: row p holds the blocks
   * Columns[RowStart[p] .. RowStart[p + 1]) (ascending point ids), each 9
   * floats row-major in Blocks. */
  struct AssembledStiffness
  {
    std::vector<std::size_t> RowStart;
    std::vector<uint32_t>    Columns;
    std::vector<float>       Blocks;
  };
  /** Assembles K of the current mesh (needs the element labels); each block
   * sums its cells in ascending cell order, the same bits for any thread count. */
  void AssembleStiffness(AssembledStiffness & stiffness) const;
  /** y = K x for an assembled K (x and y of 3n floats, distinct). */
  static void MultiplyAssembled(const AssembledStiffness & stiffness, const float * x, float * y);
  /** The rows [begin, end) of y = K x, on the calling thread. */
  static void MultiplyAssembledRows(const AssembledStiffness & stiffness,
                                    const float *              x,
                                    float *                    y,
                                    std::size_t                begin,
                                    std::size_t                end);
  /** Per node the row-major 3x3 sum of its own element blocks (cells of label 3
   * and 5 add none); needs the element labels. */
  void ComputeNodeDiagonalBlocks(std::vector<float> & blocks) const;
  /** Per node the row-major 3x3 projector onto the directions its boundary
   * condition leaves free: zero for fixed nodes, the tangent plane of the
   * brain distance map for sliding ones, the identity otherwise. */
  void ComputeConstraintProjectors(std::vector<float> & projectors);
  /** The iterations of the preconditioned conjugate gradient on P K P x = b
   * from x (b projected, of norm bNorm > 0): `projectors` and `inverses` hold
   * 9 values per node, P and the preconditioner's 3x3 block. Stops after
   * maximumIterations, once the relative residual is at most `tolerance`, or
   * when a step would not descend. Returns the number of iterations and sets
   * the last relative residual. Every value is the same for any thread count. */
  static unsigned IterateConjugateGradient(const AssembledStiffness & stiffness,
                                           const std::vector<float> & projectors,
                                           const std::vector<double> & inverses,
                                           const vnl_vector<float> &  b,
                                           double                     bNorm,
                                           vnl_vector<float> &        x,
                                           unsigned                   maximumIterations,
                                           double                     tolerance,
                                           double &                   residual);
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
  vnl_matrix<float>                    m_CSFElasticity;
  bool                                 m_CSFHasStiffness { false };
  unsigned                             m_ConjugateGradientIterations { 0 };
  double                               m_ConjugateGradientResidual { 1e-3 };
  /** The converged increment of the last iteration of this Update and its pressure. */
  vnl_matrix<float>                    m_PreviousIncrement;
  double                               m_PreviousIncrementPressure { 0.0 };
  vnl_matrix<float>                    m_Forces;
  vnl_vector<float>                    m_ProductInput;
  vnl_vector<float>                    m_ProductOutput;
  DisplacementFieldType::Pointer       m_DeformationField;
  DisplacementFieldType::Pointer       m_InverseDeformationField;
  DisplacementFieldType::Pointer       m_RasterTarget;
  FloatImageType::Pointer              m_RasterWeights;
  /** The rasteriser narrows each cell's box to the simplex of the voxels that
   * can pass the barycentric test, then skips, row by row, the voxels that
   * cannot pass it (same result); off visits every voxel of the box. */
  bool m_ClipRasterRows { true };
  /** Set while SetUpMeshes runs the mesh slot: TetrahedralizeMesh then
   * prepares the boundary conditions' splines beside the tetrahedralisation. */
  bool m_SplinesBesideTetrahedralization { false };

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

  struct DistanceMapCacheEntry
  {
    unsigned char                     Lowest;
    unsigned char                     Highest;
    FloatImageType::Pointer           Map;
    DistanceInterpolatorType::Pointer Interpolator;
  };
  /** Empties the cache when the label image or its contents changed. */
  void ValidateDistanceMapCache();
  bool                    BrainDistanceInterpolatorIsStale() const;
  FloatImageType::Pointer FindCachedDistanceMap(unsigned char lowest, unsigned char highest) const;
  /** Distance maps of m_LabelImage as it was when they were made: the image,
   * its modification time, grid and a copy of its labels. */
  std::vector<DistanceMapCacheEntry> m_DistanceMapCache;
  const LabelImageType *             m_DistanceMapCacheImage { nullptr };
  itk::ModifiedTimeType              m_DistanceMapCacheTime { 0 };
  LabelImageType::RegionType         m_DistanceMapCacheRegion;
  LabelImageType::SpacingType        m_DistanceMapCacheSpacing;
  LabelImageType::PointType          m_DistanceMapCacheOrigin;
  std::vector<unsigned char>         m_DistanceMapCacheLabels;

  /** Spline coefficients of the brain distance map, rebuilt when the map changes. */
  DistanceInterpolatorType::Pointer m_BrainDistanceInterpolator;
  const FloatImageType *            m_InterpolatedDistanceMap { nullptr };
  itk::ModifiedTimeType             m_InterpolatedDistanceMapTime { 0 };
};

#endif
