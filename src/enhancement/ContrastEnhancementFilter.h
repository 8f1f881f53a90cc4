#ifndef quellix_enhancement_ContrastEnhancementFilter_h
#define quellix_enhancement_ContrastEnhancementFilter_h

#include "common/DynArray.h"
#include "common/ToolkitObjectMacros.h"

#include <itkImage.h>
#include <itkMultiThreaderBase.h>
#include <itkObject.h>

#include <utility>
#include <vector>

/** Density at distance d of a half-normal distribution of variance v. Distances a
 * little below zero (down to -0.5, the rounding of a smoothed distance map) count
 * as their absolute value; further below the density is 0. */
double HalfNormalDensity(double v, double d);

/** \class ContrastEnhancementFilter
 * \brief Splits the tumour class into its non-enhancing and its gadolinium-enhancing
 * part, and adds the enhancing vessels.
 *
 * The enhancing fraction c of each voxel is the steady pattern of a reaction-diffusion
 * process on the voxel grid: logistic growth in a set of growth seeds, linear decay in
 * a set of decay seeds, diffusion inside the tumour and the vessels. The seeds are
 * drawn by Metropolis sampling, according to the mode: 0 ("ring") grows near the
 * tumour boundary and decays near its deepest point, the necrotic core; 1 ("uniform")
 * grows anywhere in the tumour in proportion to its probability; 2 ("none") decays
 * there instead. In every mode 2000 further growth seeds come from the vessels.
 *
 * Inputs, by index: 0..2 white matter, gray matter and CSF (healthy tissue, where no
 * growth seed survives), 3 edema, 4 tumour; any further input only widens the brain
 * mask. Outputs: 0..3 copies of inputs 0..3, 4 the non-enhancing tumour p_T (1 - c),
 * 5 the enhancement (p_V + p_T) c, and an all-zero image for each input beyond 4.
 * All images share the grid of input 0. Random numbers come from the process-wide
 * generator, drawn on the calling thread in a fixed order; only the explicit Euler
 * steps run on worker threads, and their result does not depend on the thread count.
 *
 * The members live in files by concern: ContrastEnhancementFilter.cxx (settings, the
 * run, input checks, outputs), ContrastEnhancementSeeds.cxx (the seed chains of the
 * three modes) and ContrastEnhancementEulerSteps.cxx (the explicit Euler steps).
 */
class ContrastEnhancementFilter : public itk::Object
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(ContrastEnhancementFilter);

  using Self = ContrastEnhancementFilter;
  using Superclass = itk::Object;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  // Deliberately no type macro: the filter reports the base class name in its errors.
  // clang-format off
  itkNewMacro(Self)
  using ProbabilityImageType = itk::Image<float, 3>;
  // clang-format on
  using ProbabilityImagePointer = ProbabilityImageType::Pointer;
  using ProbabilityList = DynArray<ProbabilityImagePointer>;
  using MaskImageType = itk::Image<unsigned char, 3>;
  using RegionType = ProbabilityImageType::RegionType;

  /** Seeds each Metropolis chain places, and vessel seeds. */
  static constexpr unsigned NumberOfSeeds = 2000;
  /** Length of each Metropolis chain. */
  static constexpr unsigned NumberOfChainIterations = 1000000;
  /** Chain steps discarded before seeds are placed. */
  static constexpr unsigned NumberOfBurnInIterations = 500;
  /** Voxel draws allowed to find the growth chain's start and the vessel seeds. */
  static constexpr unsigned MaximumNumberOfDraws = 1000000;

  zelSetMacro(Mode, int);
  zelGetConstMacro(Mode, int);
  zelSetMacro(MaximumIterations, int);
  zelGetConstMacro(MaximumIterations, int);
  zelSetMacro(TimeStep, double);
  zelGetConstMacro(TimeStep, double);
  zelSetMacro(GrowCoefficient, double);
  zelGetConstMacro(GrowCoefficient, double);
  zelSetMacro(DeathCoefficient, double);
  zelGetConstMacro(DeathCoefficient, double);
  /** Steps only the voxels that can change (on, the default): interior voxels
   * with a diffusion coefficient at themselves or a face neighbour, or a seed.
   * Every other voxel keeps its value bit for bit in a full step, so both give
   * the same result; off steps the whole volume. */
  zelSetMacro(RestrictToChangingVoxels, bool);
  zelGetConstMacro(RestrictToChangingVoxels, bool);
  /** Steps the rows in vectors of eight floats where the processor has them
   * (on, the default); off keeps vectors of four. Both perform the same
   * operations on every voxel and give the same bits. */
  zelSetMacro(WideVectors, bool);
  zelGetConstMacro(WideVectors, bool);

  void SetVesselProbability(ProbabilityImageType * vesselProbability);

  /** Keeps a copy of the list (the images are shared) and marks the outputs stale. */
  void SetInputProbabilities(ProbabilityList inputProbabilities);

  /** Samples the seeds, runs the reaction-diffusion steps and builds the outputs. */
  void Update();

  /** The outputs, computed first when the inputs changed since the last run. */
  ProbabilityList GetOutputProbabilities();

  /** Where decay acts; kept after a run. */
  const MaskImageType * GetDeathMask() const { return m_DeathMask; }
  /** Per-voxel diffusion coefficient; kept after a run. */
  const ProbabilityImageType * GetDiffusionCoefficients() const { return m_DiffusionCoefficients; }

protected:
  ContrastEnhancementFilter() = default;
  ~ContrastEnhancementFilter() override = default;

  void PrintSelf(std::ostream & os, itk::Indent indent) const override;

  /** Raises the toolkit's exception when the inputs cannot be used. */
  void CheckInput();
  /** The growth and decay seed masks, sampled from the inputs. */
  void ComputeSeedMasks();
  /** Removes seeds claimed by both masks and growth seeds in healthy tissue. */
  void ClearConflictingSeeds();
  /** Seed masks, random initial concentration, diffusion coefficients. */
  void Initialize();
  /** One explicit Euler step of the reaction-diffusion equation, over the whole volume. */
  void Iterate();
  /** The runs of voxels that can change, row by row, from the coefficients and
   * seed masks; with them, the Euler step of just those voxels. */
  void ComputeChangingRuns();
  /** The Euler step of the changing runs; the other voxels must already hold
   * their value in the next concentration. `clearFaces` clears its faces first
   * (needed while they still hold the random start). */
  void IterateChangingRuns(bool clearFaces);
  /** `steps` Euler steps of the changing runs, blocked in time: rounds of a few steps,
   * each a wavefront over the planes of a slab, one slab per worker. Gives the bits of
   * as many IterateChangingRuns steps, for any thread count; needs the faces of both
   * concentrations at 0 (true after two steps). */
  void IterateChangingRunsBlocked(int steps);
  void ComputeOutputs();

  bool                          m_ModifiedFlag { false };
  ProbabilityList               m_InputProbabilities;
  ProbabilityList               m_OutputProbabilities;
  ProbabilityImagePointer       m_VesselProbability;
  int                           m_MaximumIterations { 400 };
  double                        m_TimeStep { 0.025 };
  int                           m_DilationRadius { 2 };
  MaskImageType::Pointer        m_GrowthMask;
  MaskImageType::Pointer        m_DeathMask;
  ProbabilityImageType::Pointer m_DiffusionCoefficients;
  ProbabilityImageType::Pointer m_Concentration;
  ProbabilityImageType::Pointer m_NextConcentration;
  int                           m_Mode { 0 };
  double                        m_GrowCoefficient { 0.25 };
  double                        m_DeathCoefficient { 0.2 };
  DynArray<RegionType>          m_WorkerRegions;
  bool                          m_RestrictToChangingVoxels { true };
  bool                          m_WideVectors { true };
  /** Changing runs: voxel offsets [begin, end) in one row each, in storage order. */
  std::vector<std::pair<long, long>> m_ChangingRuns;
  /** Run index where each worker's share starts (one more entry than workers). */
  std::vector<std::size_t> m_RunShares;

private:
  static ITK_THREAD_RETURN_FUNCTION_CALL_CONVENTION IterateThreaderCallback(void * arg);
  static ITK_THREAD_RETURN_FUNCTION_CALL_CONVENTION IterateRunsThreaderCallback(void * arg);
  /** The Euler update of the changing runs [first, last). */
  void IterateRuns(std::size_t first, std::size_t last);
  /** The Euler update of the voxels of one worker region that lie off the volume's faces. */
  void IterateRegion(const RegionType & region);
  /** Sets the faces of the next concentration to 0; the interior is rewritten by every step. */
  void                          ClearNextConcentrationFaces();
  ProbabilityImageType::Pointer NewProbabilityImage() const;
  MaskImageType::Pointer        NewMaskImage() const;
};

#endif
