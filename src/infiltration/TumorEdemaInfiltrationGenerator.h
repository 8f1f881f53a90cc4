#ifndef quellix_infiltration_TumorEdemaInfiltrationGenerator_h
#define quellix_infiltration_TumorEdemaInfiltrationGenerator_h

#include "common/DynArray.h"
#include "dti/DiffusionTensor.h"
#include "infiltration/DiffusionGatherPlan.h"
#include "masseffect/TumorMassEffectGenerator.h"

#include <itkImage.h>
#include <itkNearestNeighborInterpolateImageFunction.h>
#include <vnl/vnl_matrix_fixed.h>
#include <vnl/vnl_vector.h>
#include <vtkPoints.h>
#include <vtkSmartPointer.h>

#include <cstdint>
#include <future>
#include <vector>

/** \class TumorEdemaInfiltrationGenerator
 * \brief The infiltration of tumour cells into the surrounding tissue (the
 * edema) and the swelling it causes.
 *
 * The infiltrated cell density u (0..1) lives on the nodes of a tetrahedral
 * mesh whose tumour core is sampled every 4 voxels. It follows the
 * Fisher-Kolmogorov equation du/dt = div(D grad u) + rho u (1 - u), with a
 * diffusion matrix D that is constant per tetrahedron: 20 times the measured
 * diffusion tensor in white matter, so that cells migrate along the fibres,
 * isotropic in gray matter (twice the mean diffusivity) and in the tumour
 * (20), and nothing elsewhere but a floor of 1e-5 on the diagonal. Each time
 * step solves the backward-Euler diffusion (M + dt K) x = M u, M the lumped
 * mass and K the finite-element diffusion stiffness, with damped Jacobi sweeps
 * and two short restarted GMRES cycles, then adds the logistic growth
 * explicitly; the tumour core nodes are held at 1.
 *
 * The swelling reuses the mass-effect deformation loop of the base class with
 * body forces, lambda times the negative gradient of the infiltration image,
 * in place of the pressure on the tumour surface.
 *
 * K is never assembled. Its element matrices V (g_j . D g_i) are computed once
 * per cell together with D, and every product gathers, node by node, the
 * contributions of the node's cells in ascending cell order. The
 * rasterisation of the nodal values splits the image into slabs of slices,
 * each voxel gathering its cells in ascending cell order too, so products and
 * images carry the same bits for any number of worker threads.
 *
 * A plain class, created with new and destroyed through the base's virtual
 * destructor. Set up with the setters, call ComputeInfiltration, then the
 * inherited Update for the body-force deformation.
 *
 * The members live in files by concern: TumorEdemaInfiltrationGenerator.cxx
 * (mesh, time loop, body forces), TumorEdemaInfiltrationOperators.cxx
 * (element tensors, mass, products), TumorEdemaInfiltrationTimeStep.cxx (the
 * solvers of one step) and TumorEdemaInfiltrationRasterization.cxx.
 */
class TumorEdemaInfiltrationGenerator : public TumorMassEffectGenerator
{
public:
  using TensorImageType = itk::Image<DiffusionTensor, 3>;
  using TensorMatrixType = vnl_matrix_fixed<float, 3, 3>;

  TumorEdemaInfiltrationGenerator();
  ~TumorEdemaInfiltrationGenerator() override;

  TumorEdemaInfiltrationGenerator(const TumorEdemaInfiltrationGenerator &) = delete;
  TumorEdemaInfiltrationGenerator & operator=(const TumorEdemaInfiltrationGenerator &) = delete;
  TumorEdemaInfiltrationGenerator(TumorEdemaInfiltrationGenerator &&) = delete;
  TumorEdemaInfiltrationGenerator & operator=(TumorEdemaInfiltrationGenerator &&) = delete;

  /** The diffusion tensors that steer the migration. */
  void SetDTImage(TensorImageType * image) { m_DTImage = image; }
  /** With `release`, ComputeInfiltration lets go of the DT image as soon as
   * it has the elements' diffusion tensors, its only use of it: a caller that
   * hands over its last reference frees the tensors' memory there, before the
   * time steps and the rasterisation. SetDTImage again before computing
   * again. Off by default. */
  void SetReleaseDTImage(bool release) { m_ReleaseDTImage = release; }
  /** Length dt of one time step (default 0.1). */
  void   SetTimeStep(double dt) { m_TimeStep = dt; }
  double GetTimeStep() const { return m_TimeStep; }
  /** Number of time steps (default 10). A negative count raises zel::Exception. */
  void SetInfiltrationIterations(int iterations);
  int  GetInfiltrationIterations() const { return m_InfiltrationIterations; }
  /** Time of the early snapshot (default 1.0). */
  void   SetEarlyTime(double time) { m_EarlyTime = time; }
  double GetEarlyTime() const { return m_EarlyTime; }
  /** Body-force coefficient (default 5.0); decays by 0.95 per deformation iteration. */
  void   SetLambda(double lambda) { m_Lambda = lambda; }
  double GetLambda() const { return m_Lambda; }

  /** With `prepare`, ComputeInfiltration tetrahedralises, right after the
   * working mesh, the mesh of the body-force deformation's set-up too (the
   * same points with the next jitter), beside the time steps; the set-up then
   * takes it. The random draws keep their order as long as nothing else draws
   * between ComputeInfiltration and Update and the labels and the initial
   * mesh stay as they are (otherwise the set-up tetrahedralises anew, with
   * later draws). Off by default. */
  void SetPrepareDeformationMesh(bool prepare) { m_PrepareDeformationMesh = prepare; }

  /** The final infiltration image after the snapshot at the first time step
   * start at or after the early time. */
  FloatImageType::Pointer ComputeInfiltration();
  /** The snapshot, null when the early time was never reached. */
  FloatImageType::Pointer GetEarlyInfiltrationImage() const { return m_EarlyInfiltrationImage; }

  /** Slot 1: m_Mesh from the initial mesh's points plus the tumour voxels
   * whose indices are all multiples of 4; the latter (or the points they merge
   * with) become the fixed nodes, held at full infiltration. */
  void GenerateMesh() override;
  /** Slot 3: body forces -lambda V grad(infiltration) / 4 at the nodes of
   * every cell of m_Mesh; lambda then decays by 0.95. */
  void ComputeForces(vnl_matrix<float> & forces) override;

protected:
  // The diffusion operators work on the working mesh m_Mesh and need, in this
  // order, the element tensors, the lumped mass and the diagonal of K.

  /** D of one cell of m_Mesh: the tensor at the cell's centroid and the
   * majority label of its four vertices (the smallest label on a tie), plus
   * 1e-5 on the diagonal; the zero matrix for a cell without four points. */
  TensorMatrixType ComputeElementDiffusionTensor(unsigned cellId);
  /** m_ElementTensors for every cell, and with them the element stiffness
   * matrices the products use. */
  void ComputeElementDiffusionTensors();
  /** m_LumpedMass: a quarter of the volume of every cell at each point it
   * lists, at least 1e-10. */
  void ComputeLumpedMass();
  /** m_DiffusionDiagonal: K_ii + 1e-10. */
  void ComputeDiffusionDiagonal();

  /** K u. */
  vnl_vector<float> ProductDiffusion(const vnl_vector<float> & u);
  /** (K - diag K) u. */
  vnl_vector<float> ProductDiffusionNoDiagonal(const vnl_vector<float> & u);
  /** x + dt M^-1 K x, clamped to [0, 1]. */
  vnl_vector<float> ImplicitDiffusion(const vnl_vector<float> & x);
  /** Up to 5 damped Jacobi sweeps for (M + dt K) x = M b from x = b; the
   * result is finite, within [0, 1] and 1 at the fixed nodes. */
  vnl_vector<float> JacobiDiffusion(const vnl_vector<float> & b);
  /** One GMRES cycle for ImplicitDiffusion(x) = b from x0 with at most m - 1
   * Krylov directions; `appliedStart`, when given, is ImplicitDiffusion(x0). */
  vnl_vector<float> SolveGMRES(const vnl_vector<float> & x0,
                               const vnl_vector<float> & b,
                               unsigned                  m,
                               const vnl_vector<float> * appliedStart = nullptr);
  /** Advances m_Infiltration by one time step. */
  void UpdateInfiltration();

  /** The nodal values m_Infiltration as a voxel image on the label grid,
   * tumour voxels 1, smoothed with a Gaussian of variance 4 mm^2. The raster
   * value and weight images keep the values before smoothing. */
  FloatImageType::Pointer RasterizeInfiltration();

  double                     m_Lambda { 5.0 };
  int32_t                    m_InfiltrationIterations { 10 };
  double                     m_TimeStep { 0.1 };
  FloatImageType::Pointer    m_InfiltrationImage;
  FloatImageType::Pointer    m_EarlyInfiltrationImage;
  double                     m_EarlyTime { 1.0 };
  TensorImageType::Pointer   m_DTImage;
  bool                       m_ReleaseDTImage { false };
  vnl_vector<float>          m_Infiltration;
  DynArray<double>           m_LumpedMass;
  DynArray<double>           m_DiffusionDiagonal;
  DynArray<int32_t>          m_FixedNodes;
  double                     m_GrowthRate { 0.2 };
  DynArray<TensorMatrixType> m_ElementTensors;
  FloatImageType::Pointer    m_RasterValueImage;
  FloatImageType::Pointer    m_RasterWeightImage;

private:
  enum class DiffusionProductKind
  {
    Full,
    NoDiagonal
  };
  vnl_vector<float> ComputeDiffusionProduct(const vnl_vector<float> & u, DiffusionProductKind kind);
  /** m_Mesh, checked to exist with element data; 'caller' names the operation. */
  const LinearTetrahedralMesh & GetDiffusionMesh(const char * caller) const;
  /** Raises zel::Exception unless the per-cell and per-node data of the
   * operators match the working mesh. */
  void CheckDiffusionData(const char * caller, bool needDiagonal) const;
  /** x_f = 1 at every fixed node. */
  void HoldFixedNodes(vnl_vector<float> & x) const;

  using LabelFunctionType = itk::NearestNeighborInterpolateImageFunction<LabelImageType, double>;
  LabelFunctionType::Pointer m_LabelFunction;

  /** Per cell of m_Mesh: whether its centroid lies inside the infiltration
   * image, its volume and the gradient there (mm^-1). The same in every
   * deformation iteration, so computed once per mesh and image. */
  struct BodyForceCell
  {
    bool   Inside;
    double Volume;
    double Gradient[3];
  };
  void                       ComputeBodyForceCells();
  std::vector<BodyForceCell> m_BodyForceCells;
  uint64_t                   m_BodyForceCellsMesh { 0 };
  const FloatImageType *     m_BodyForceCellsImage { nullptr };
  itk::ModifiedTimeType      m_BodyForceCellsImageTime { 0 };
  /** The inputs of the working mesh's points: the initial mesh's coordinates,
   * the tumour core's sample positions, the grid's extent and the merge
   * tolerance. */
  struct MeshPointsKey
  {
    std::vector<double> Initial;
    std::vector<double> Samples;
    double              Extent[3] { 0.0, 0.0, 0.0 };
    double              Tolerance { 0.0 };
    bool                operator==(const MeshPointsKey & other) const
    {
      return Initial == other.Initial && Samples == other.Samples && Extent[0] == other.Extent[0] &&
             Extent[1] == other.Extent[1] && Extent[2] == other.Extent[2] && Tolerance == other.Tolerance;
    }
  };
  /** The merged points of the last GenerateMesh (the Delaunay input, never
   * changed by it), their fixed nodes and what they were made of. */
  vtkSmartPointer<vtkPoints> m_MeshPoints;
  DynArray<int32_t>          m_MeshPointsFixedNodes;
  MeshPointsKey              m_MeshPointsKey;

  /** Starts the tetrahedralisation of the next mesh of m_MeshPoints: the
   * jitter drawn now, the rest on a thread of its own (deferred to
   * GenerateMesh when the toolkit runs one thread). */
  void PrepareNextMesh();
  bool                                              m_PrepareDeformationMesh { false };
  std::future<vtkSmartPointer<vtkUnstructuredGrid>> m_PreparedGrid;
  /** What the prepared grid was made from: the points, the brain map (and its
   * modification time) and the tetrahedraliser. */
  vtkPoints *            m_PreparedGridPoints { nullptr };
  const FloatImageType * m_PreparedGridMap { nullptr };
  itk::ModifiedTimeType  m_PreparedGridMapTime { 0 };
  bool                   m_PreparedGridQHull { true };

  /** Counts the working meshes built, so that per-mesh caches notice a new one. */
  uint64_t m_MeshGeneration { 0 };

  /** The element matrices V (g_j . D g_i) of the cells, as the products read
   * them: node by node, each row with the points it multiplies. */
  DiffusionGatherPlan m_DiffusionPlan;
};

#endif
