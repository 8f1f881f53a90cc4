// The exact kernels of the generators and filters side by side with the pieces
// they replace, on the standard phantom (160 x 192 x 160 voxels of 1 mm, seed 1,
// its tumour seed marked as label 5), generated in memory once:
//   DistanceMap/{Toolkit,Flat}         the signed distance map of the brain mask
//   DistanceMaps3/{Toolkit,Flat}       the brain, CSF and tumour maps of a label image
//                                      (the toolkit's filters run side by side, as before)
//   InverseField/{Toolkit,Scalar,Flat}  the iterative inverse of a mass-effect push
//                                      (100 iterations, stop at 0.001 mm; the filter with
//                                      its trial sums in scalars or, as it runs, in vectors)
//   EnhancementStep/{Full,Changing}    one explicit Euler step of the contrast enhancement
//   EnhancementSteps/{Changing,Blocked}  40 steps of the changing voxels, one step at a
//                                      time or blocked in time (rounds of a few steps)
//   MeshElementInverses/{Serial,Workers}  the 4x4 inverses of the cells of the Delaunay
//                                      mesh of the phantom's mesh points, on one thread
//                                      or on the mesh workers (MeshElementData: the whole
//                                      element data of that mesh)
//   DiffusionProduct/{Cells,Plan}      the infiltration's products K u and (K - diag K) u on
//                                      that mesh, gathered cell by cell or from the node-by-node
//                                      term lists
//   GaussianSmoothing/{Toolkit,Flat}   the discrete Gaussian (4 mm^2) of the brain map
//   SplinePrefilters/{OneByOne,SideBySide}  cubic-spline coefficients of the three maps
//   SplineGradients/{Toolkit,Shared}   linear-weight gradients of the three maps' cubic
//                                      splines at the 64^3 central points, shifted off the
//                                      grid, one spline at a time or all three together
//   SeedSmoothing/{Toolkit,Flat}       the discrete Gaussian (4 mm^2) of the tumour mask's bytes
//   ProbabilityWarp/{Toolkit,Flat}     the linear warp of the five classes by the push
//                                      (the warp filter image by image, or one shared pass)
//   LabelWarp/{Toolkit,Flat}           the nearest-neighbour warp of the labels by the push
// Every pair computes the same bits (the tests prove it); read the ratio of the
// two times. Threads follow the toolkit's setting (ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS).
#include "common/ConcurrentTasks.h"
#include "common/Log.h"
#include "common/MersenneTwister.h"
#include "enhancement/ContrastEnhancementFilter.h"
#include "filters/BSplineGradientEvaluator.h"
#include "filters/InverseDisplacementFieldImageFilter.h"
#include "filters/SeparableGaussianImageFilter.h"
#include "filters/SignedDistanceMapImageFilter.h"
#include "infiltration/DiffusionGatherPlan.h"
#include "mesh/DelaunayTetrahedralize.h"
#include "mesh/LinearTetrahedralMesh.h"
#include "mesh/MeshWorkers.h"
#include "phantom/AnatomyRasterizer.h"
#include "phantom/BrainAnatomyModel.h"
#include "phantom/DiffusionTensorModel.h"
#include "dataset/LatticeTetrahedralMeshWriter.h"
#include "dataset/PhantomGrid.h"
#include "dataset/TumorSeedPlacer.h"
#include "phantom/VesselTreeModel.h"
#include "simulation/ImageWarping.h"
#include "simulation/ProbabilityUpdate.h"

#include <benchmark/benchmark.h>
#include <itkBSplineInterpolateImageFunction.h>
#include <itkDiscreteGaussianImageFilter.h>
#include <itkIterativeInverseDisplacementFieldImageFilter.h>
#include <itkMultiThreaderBase.h>
#include <itkSignedDanielssonDistanceMapImageFilter.h>
#include <vnl/algo/vnl_svd.h>
#include <vtkIdList.h>
#include <vtkPoints.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{

using LabelImageType = itk::Image<unsigned char, 3>;
using FloatImageType = itk::Image<float, 3>;
using FieldType = InverseDisplacementFieldImageFilter::FieldType;
using ProbabilityList = ContrastEnhancementFilter::ProbabilityList;

/** The standard phantom's labels and derived images. */
struct Phantom
{
  // Set by the constructor and then edited in place: voxels of the placed seed are overwritten
  // with 5 before the masks, the push and the vessels are derived from this image.
  LabelImageType::Pointer              Labels;
  // Bytes of 0 or 1 on the grid of Labels. The masks overlap: a tumour voxel is also set in the
  // brain mask.
  std::vector<LabelImageType::Pointer> Masks; // brain, CSF, tumour
  // Same order as Masks, each one smoothed with a variance of 0.25, so Maps[0] belongs to
  // Masks[0].
  std::vector<FloatImageType::Pointer> Maps;  // their smoothed distance maps
  // One displacement vector per voxel. It is exactly zero wherever the label is 0.
  FieldType::Pointer                   Push;
  ProbabilityList                      Probabilities; // white, gray, CSF, edema, tumour
  FloatImageType::Pointer              Vessel;
  // Shared by all mesh benchmarks. Those that pass a grid to LinearTetrahedralMesh deep-copy this
  // one first, so the shared cells stay as they were built.
  vtkSmartPointer<vtkUnstructuredGrid> Mesh;

  // The steps depend on each other in this order: the labels feed the seed placer, the seed
  // changes the labels, and only then are the masks, distance maps, push and probabilities
  // computed from them. All random input is seeded with fixed values, so runs can be compared.
  Phantom()
  {
    // The log is a single shared instance, so this setting stays in force for the benchmarks that
    // run afterwards.
    Log::GetInstance()->SetEchoFlag(false);
    PhantomGrid grid;
    PhantomGrid::FromPreset("standard", grid);
    const auto &               size = grid.GetSize();
    // The anatomy spans from the first to the last grid point, hence size - 1: with 160 voxels
    // along x the last index is 159.
    const BrainAnatomyModel    anatomy(1, grid.GetPoint(0, 0, 0), grid.GetPoint(size[0] - 1, size[1] - 1, size[2] - 1));
    const DiffusionTensorModel tensors(anatomy);
    AnatomyRasterizer          rasterizer(grid, anatomy, tensors);
    rasterizer.Run();
    Labels = rasterizer.GetLabels();

    auto seed = TumorSeedPlacer::New();
    seed->SetLabelImage(Labels);
    seed->SetRadius(10.0);
    seed->SetClearance(2.0);
    seed->SetRandomSeed(1);
    seed->Update();
    const Vec3            centre = seed->GetCentre();
    const std::size_t     voxels = grid.GetNumberOfVoxels();
    unsigned char *       label = Labels->GetBufferPointer();
    const unsigned char * mark = seed->GetOutput()->GetBufferPointer();
    // The mark replaces whatever tissue label the voxel had. It has to come before the mask loop
    // below, because the third mask selects exactly label 5.
    for (std::size_t i = 0; i < voxels; ++i)
    {
      if (mark[i] != 0)
      {
        label[i] = 5;
      }
    }

    // Both ends of a range are included. Label 3 sets masks 0 and 1, label 5 sets masks 0 and 2,
    // and label 0 sets none. The order here fixes the meaning of the indices of Masks and Maps.
    const std::pair<unsigned char, unsigned char> ranges[] = { { 1, 255 }, { 3, 3 }, { 5, 5 } };
    for (const auto & range : ranges)
    {
      auto mask = LabelImageType::New();
      mask->CopyInformation(Labels);
      mask->SetRegions(Labels->GetLargestPossibleRegion());
      mask->Allocate();
      for (std::size_t i = 0; i < voxels; ++i)
      {
        mask->GetBufferPointer()[i] = label[i] >= range.first && label[i] <= range.second ? 1 : 0;
      }
      Masks.push_back(mask);
    }
    for (const FloatImageType::Pointer & distance :
         SignedDistanceMapImageFilter::ComputeMaps({ Masks[0], Masks[1], Masks[2] }))
    {
      auto gaussian = itk::DiscreteGaussianImageFilter<FloatImageType, FloatImageType>::New();
      gaussian->SetInput(distance);
      gaussian->SetVariance(0.25);
      gaussian->Update();
      // The smart pointer in Maps keeps the image alive after its filter is destroyed at the end
      // of this pass.
      Maps.push_back(gaussian->GetOutput());
    }

    // The push of the tumour: radial, up to about 5 mm, fading over some 15 mm, in the brain.
    Push = FieldType::New();
    Push->CopyInformation(Labels);
    Push->SetRegions(Labels->GetLargestPossibleRegion());
    Push->Allocate();
    // The order of appending is the order of the classes: the voxel loop below fills indices 0 to
    // 4 as white, gray, CSF, edema and tumour.
    Probabilities.Clear();
    for (unsigned k = 0; k < 5; ++k)
    {
      auto image = FloatImageType::New();
      image->CopyInformation(Labels);
      image->SetRegions(Labels->GetLargestPossibleRegion());
      image->Allocate();
      Probabilities.Append(image);
    }
    const VesselTreeModel         vessels(anatomy);
    const LabelImageType::Pointer vesselBytes = vessels.Rasterize(grid, Labels);
    Vessel = FloatImageType::New();
    Vessel->CopyInformation(Labels);
    Vessel->SetRegions(Labels->GetLargestPossibleRegion());
    Vessel->Allocate();
    const unsigned char * white = rasterizer.GetWhite()->GetBufferPointer();
    const unsigned char * gray = rasterizer.GetGray()->GetBufferPointer();
    const unsigned char * csf = rasterizer.GetCsf()->GetBufferPointer();
    // One pass fills the push, the five class images and the vessel image, since all of them need
    // the same voxel's label, tissue bytes or distance to the seed centre.
    for (std::size_t i = 0; i < voxels; ++i)
    {
      // The buffer runs fastest along x, then y, then z. With 160 x 192 voxels in a slice, i =
      // 30881 gives x = 30881 % 160 = 1, y = 193 % 192 = 1 and z = 30881 / 30720 = 1.
      const long             x = static_cast<long>(i % size[0]);
      const long             y = static_cast<long>((i / size[0]) % size[1]);
      const long             z = static_cast<long>(i / (size[0] * size[1]));
      const Vec3             p = grid.GetPoint(x, y, z);
      const double           d[3] = { p.x - centre.x, p.y - centre.y, p.z - centre.z };
      const double           r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      // The factor a multiplies the offset d, so the push has length a * r. The floor of 10 in the
      // divisor avoids a division by zero at the centre and lets the push grow from zero there:
      // about 2.4 mm at r = 5, the peak of about 4.0 mm at r = 10, then 2.1 mm at r = 20. The
      // Gaussian has a standard deviation of 15 mm (225 is its square).
      const double           a = label[i] != 0 ? 5.0 * std::exp(-r * r / (2.0 * 225.0)) / std::max(r, 10.0) : 0.0;
      FieldType::PixelType & v = Push->GetBufferPointer()[i];
      for (unsigned k = 0; k < 3; ++k)
      {
        v[k] = static_cast<float>(a * d[k]);
      }
      // Tumour and edema exclude each other: a voxel with label 5 is all tumour, and the edema
      // shell takes only other labelled voxels closer than 20 mm to the centre.
      const double tumour = label[i] == 5 ? 1.0 : 0.0;
      const double edema = label[i] != 0 && label[i] != 5 && r < 20.0 ? 0.8 : 0.0;
      // What tumour and edema leave over is shared among the three tissues. The division by 255
      // turns their bytes into fractions: in the edema shell a voxel with a white byte of 255 gets
      // white 0.2 beside edema 0.8. In the tumour the factor is zero, so all three tissues vanish.
      const double healthy = (1.0 - tumour - edema) / 255.0;
      Probabilities[0]->GetBufferPointer()[i] = static_cast<float>(healthy * white[i]);
      Probabilities[1]->GetBufferPointer()[i] = static_cast<float>(healthy * gray[i]);
      Probabilities[2]->GetBufferPointer()[i] = static_cast<float>(healthy * csf[i]);
      Probabilities[3]->GetBufferPointer()[i] = static_cast<float>(edema);
      Probabilities[4]->GetBufferPointer()[i] = static_cast<float>(tumour);
      Vessel->GetBufferPointer()[i] = static_cast<float>(vesselBytes->GetBufferPointer()[i] / 255.0);
    }

    auto lattice = LatticeTetrahedralMeshWriter::New();
    lattice->SetLabelImage(rasterizer.GetLabels());
    // Four voxel widths between nodes, which is 4 mm on the standard grid of 1 mm voxels.
    lattice->SetNodeSpacing(4.0 * grid.GetSpacing());
    lattice->Update();
    auto points = vtkSmartPointer<vtkPoints>::New();
    // Only the node positions of the lattice are taken over. Its own cells are dropped, and the
    // Delaunay step below connects the points anew.
    points->DeepCopy(lattice->GetMesh()->GetPoints());
    Mesh = DelaunayTetrahedralize(points);
  }
};

// The phantom is built on the first call and kept until the program ends. Every benchmark that
// needs it calls this before its timing loop, so the long construction is never part of a measured
// time, whichever benchmark happens to run first.
const Phantom &
SharedPhantom()
{
  static const Phantom phantom;
  return phantom;
}

// Called after the timing loop. It reads the toolkit's thread setting at that moment, so each row
// of the report tells how many threads its time belongs to.
void
SetCounters(benchmark::State & state)
{
  state.counters["threads"] = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
}

// The conventions are set explicitly: negative inside the mask, plain rather than squared
// distances, measured in the units of the voxel spacing. The returned pointer holds the map after
// the local filter is gone.
FloatImageType::Pointer
ToolkitDistance(const LabelImageType * mask)
{
  auto filter = itk::SignedDanielssonDistanceMapImageFilter<LabelImageType, FloatImageType>::New();
  filter->SetInput(mask);
  filter->SetInsideIsPositive(false);
  filter->SetSquaredDistance(false);
  filter->SetUseImageSpacing(true);
  filter->Update();
  return filter->GetDistanceMap();
}

void
BM_DistanceMap_Toolkit(benchmark::State & state)
{
  const Phantom & phantom = SharedPhantom();
  for (auto _ : state)
  {
    // The temporary pointer is released at the end of this statement, so freeing the map is part
    // of the measured time. DoNotOptimize keeps the compiler from dropping a result that nobody
    // reads.
    benchmark::DoNotOptimize(ToolkitDistance(phantom.Masks[0]).GetPointer());
  }
  SetCounters(state);
}

void
BM_DistanceMap_Flat(benchmark::State & state)
{
  const Phantom & phantom = SharedPhantom();
  for (auto _ : state)
  {
    auto filter = SignedDistanceMapImageFilter::New();
    filter->SetInput(phantom.Masks[0]);
    filter->Update();
    benchmark::DoNotOptimize(filter->GetOutput());
  }
  SetCounters(state);
}

void
BM_DistanceMaps3_Toolkit(benchmark::State & state)
{
  const Phantom & phantom = SharedPhantom();
  for (auto _ : state)
  {
    // The vector has its full size before the tasks start, and each task assigns its own element,
    // so no lock is needed and no element moves while the tasks run.
    std::vector<FloatImageType::Pointer> maps(3);
    std::vector<std::function<void()>>   tasks;
    for (unsigned k = 0; k < 3; ++k)
    {
      // The index k is captured by value because the loop variable changes before the task runs.
      // The captured reference to maps relies on RunConcurrently returning only when all tasks
      // have ended.
      tasks.push_back([&, k] { maps[k] = ToolkitDistance(phantom.Masks[k]); });
    }
    RunConcurrently(tasks);
    benchmark::DoNotOptimize(maps.data());
  }
  SetCounters(state);
}

void
BM_DistanceMaps3_Flat(benchmark::State & state)
{
  const Phantom & phantom = SharedPhantom();
  for (auto _ : state)
  {
    auto maps = SignedDistanceMapImageFilter::ComputeMaps({ phantom.Masks[0], phantom.Masks[1], phantom.Masks[2] });
    benchmark::DoNotOptimize(maps.data());
  }
  SetCounters(state);
}

void
BM_InverseField_Toolkit(benchmark::State & state)
{
  const Phantom & phantom = SharedPhantom();
  for (auto _ : state)
  {
    // A new filter is made in each iteration because the toolkit's pipeline skips an Update when
    // neither the input nor the settings have changed. A filter reused across iterations would
    // measure almost nothing after the first.
    auto filter = itk::IterativeInverseDisplacementFieldImageFilter<FieldType, FieldType>::New();
    filter->SetInput(phantom.Push);
    filter->SetNumberOfIterations(100);
    filter->SetStopValue(0.001);
    filter->Update();
    benchmark::DoNotOptimize(filter->GetOutput());
  }
  SetCounters(state);
}

// The common body of the Scalar and Flat variants. Only the wide flag differs between them, so the
// ratio of their times shows the effect of the vector code alone.
void
InverseField(benchmark::State & state, bool wide)
{
  const Phantom & phantom = SharedPhantom();
  for (auto _ : state)
  {
    auto filter = InverseDisplacementFieldImageFilter::New();
    filter->SetInput(phantom.Push);
    // The iteration limit and the stop value must equal those of the toolkit variant above,
    // otherwise the filters would do different amounts of work and their times could not be
    // compared.
    filter->SetNumberOfIterations(100);
    filter->SetStopValue(0.001);
    filter->SetWideVectors(wide);
    filter->Update();
    benchmark::DoNotOptimize(filter->GetOutput());
  }
  SetCounters(state);
}

void
BM_InverseField_Scalar(benchmark::State & state)
{
  InverseField(state, false);
}

void
BM_InverseField_Flat(benchmark::State & state)
{
  InverseField(state, true);
}

/** The filter's steps opened to the benchmark. */
class SteppingFilter : public ContrastEnhancementFilter
{
public:
  using Self = SteppingFilter;
  using Pointer = itk::SmartPointer<Self>;
  using ContrastEnhancementFilter::ComputeChangingRuns;
  using ContrastEnhancementFilter::Initialize;
  using ContrastEnhancementFilter::Iterate;
  using ContrastEnhancementFilter::IterateChangingRuns;
  using ContrastEnhancementFilter::IterateChangingRunsBlocked;

  // The class needs its own Self, Pointer and New: the inherited New would return a plain
  // ContrastEnhancementFilter, on which the steps opened above cannot be called.
  itkNewMacro(Self)
};

SteppingFilter::Pointer
InitializedEnhancement()
{
  const Phantom & phantom = SharedPhantom();
  // The global generator is shared by the whole process, so it is reset before each set-up. Any
  // number drawn from it during Initialize is then the same in every variant, no matter which
  // benchmarks ran before.
  MersenneTwister::GetGlobalInstance()->Seed(87584359);
  auto filter = SteppingFilter::New();
  filter->SetInputProbabilities(phantom.Probabilities);
  filter->SetVesselProbability(phantom.Vessel);
  filter->Initialize();
  return filter;
}

// The filter is set up once and keeps its state, so each iteration continues from the previous
// step rather than repeating the same one. The set-up is not timed.
void
BM_EnhancementStep_Full(benchmark::State & state)
{
  auto filter = InitializedEnhancement();
  for (auto _ : state)
  {
    filter->Iterate();
  }
  SetCounters(state);
}

void
BM_EnhancementStep_Changing(benchmark::State & state)
{
  auto filter = InitializedEnhancement();
  // The runs are computed before the first step that walks them. This and one step called with
  // true are done before the clock starts, and the timed steps all pass false.
  filter->ComputeChangingRuns();
  filter->IterateChangingRuns(true);
  for (auto _ : state)
  {
    filter->IterateChangingRuns(false);
  }
  SetCounters(state);
}

// Shared by the two variants below so that one iteration of either advances the solution by the
// same 40 steps.
constexpr int EnhancementSteps = 40;

void
BM_EnhancementSteps_Changing(benchmark::State & state)
{
  auto filter = InitializedEnhancement();
  filter->ComputeChangingRuns();
  filter->IterateChangingRuns(true);
  // The Blocked variant makes the same two preparatory calls, so both start their timed steps from
  // the same state. A change to the preparation here has to be made there as well.
  filter->IterateChangingRuns(true);
  for (auto _ : state)
  {
    for (int i = 0; i < EnhancementSteps; ++i)
    {
      filter->IterateChangingRuns(false);
    }
  }
  SetCounters(state);
}

void
BM_EnhancementSteps_Blocked(benchmark::State & state)
{
  auto filter = InitializedEnhancement();
  filter->ComputeChangingRuns();
  filter->IterateChangingRuns(true);
  filter->IterateChangingRuns(true);
  for (auto _ : state)
  {
    // One call covers all 40 steps, where the variant above makes 40 calls.
    filter->IterateChangingRunsBlocked(EnhancementSteps);
  }
  SetCounters(state);
}

/** The position matrices of the phantom mesh's cells, as the mesh forms them. */
const std::vector<vnl_matrix<float>> &
CellPositions()
{
  // Built once, on the first call, and reused by the Serial and Workers variants.
  // ComputeElementInverses asks for it before its loop, so gathering the positions is not timed.
  static const std::vector<vnl_matrix<float>> positions = []
  {
    const Phantom &                phantom = SharedPhantom();
    std::vector<vnl_matrix<float>> result;
    auto                           ids = vtkSmartPointer<vtkIdList>::New();
    for (vtkIdType c = 0; c < phantom.Mesh->GetNumberOfCells(); ++c)
    {
      phantom.Mesh->GetCellPoints(c, ids);
      // Column k holds vertex k as (x, y, z, 1). Multiplying the inverse by a point (x, y, z, 1)
      // therefore gives the four linear weights of the vertices at that point. The loop reads
      // exactly four ids, so each cell has to be a tetrahedron.
      vnl_matrix<float> position(4, 4);
      for (int k = 0; k < 4; ++k)
      {
        // The pointer may refer to a buffer that the next GetPoint call overwrites, so the
        // coordinates are copied out before the following vertex is fetched.
        const double * x = phantom.Mesh->GetPoint(ids->GetId(k));
        for (int r = 0; r < 3; ++r)
        {
          position(r, k) = static_cast<float>(x[r]);
        }
        position(3, k) = 1.0f;
      }
      result.push_back(position);
    }
    return result;
  }();
  return positions;
}

void
ComputeElementInverses(benchmark::State & state, bool onWorkers)
{
  const std::vector<vnl_matrix<float>> & positions = CellPositions();
  // One slot per cell is allocated up front. Each range of cells writes only its own slots, so the
  // workers can share the vector without a lock.
  std::vector<vnl_matrix<float>>         inverses(positions.size(), vnl_matrix<float>(4, 4, 0.0f));
  const auto                             invert = [&](std::size_t begin, std::size_t end)
  {
    for (std::size_t c = begin; c < end; ++c)
    {
      // For a regular matrix the pseudo-inverse is the ordinary inverse. Going through the
      // singular value decomposition also yields a result for a cell whose matrix is singular.
      inverses[c] = vnl_svd<float>(positions[c]).pinverse();
    }
  };
  for (auto _ : state)
  {
    if (onWorkers)
    {
      // The same function object does the work in both branches. Only the splitting of the
      // half-open range from begin to end is left to the workers here.
      ExecuteOnMeshWorkers(positions.size(), invert);
    }
    else
    {
      invert(0, positions.size());
    }
    benchmark::DoNotOptimize(inverses.data());
  }
  // A label, not a counter: the CSV report needs the same counters in every row.
  state.SetLabel(std::to_string(positions.size()) + " cells");
  SetCounters(state);
}

void
BM_MeshElementInverses_Serial(benchmark::State & state)
{
  ComputeElementInverses(state, false);
}

void
BM_MeshElementInverses_Workers(benchmark::State & state)
{
  ComputeElementInverses(state, true);
}

/** The whole element data of the mesh (orientation, inverses, packing, incidences). */
void
BM_MeshElementData(benchmark::State & state)
{
  const Phantom & phantom = SharedPhantom();
  for (auto _ : state)
  {
    // The copy is taken with the clock stopped. Each iteration hands over a fresh grid, so none
    // starts from one that an earlier SetVTKMesh has already processed.
    state.PauseTiming();
    auto grid = vtkSmartPointer<vtkUnstructuredGrid>::New();
    grid->DeepCopy(phantom.Mesh);
    state.ResumeTiming();
    // Declared after the clock resumes, so building the mesh object and destroying it at the end
    // of the iteration are both counted.
    LinearTetrahedralMesh mesh;
    mesh.SetVTKMesh(grid);
    benchmark::DoNotOptimize(mesh.GetNumberOfCells());
  }
  state.SetLabel(std::to_string(phantom.Mesh->GetNumberOfCells()) + " cells");
  SetCounters(state);
}

/** The element data of the phantom's Delaunay mesh with element matrices of
 * the infiltration's kind (symmetric, rows summing to zero) and nodal values. */
struct DiffusionProblem
{
  LinearTetrahedralMesh mesh;
  // One 4x4 matrix per cell, stored row by row: entry (i, j) of cell c is at 16 * c + 4 * i + j.
  std::vector<float>    Stiffness;
  // One value per mesh point, so its size is also the size of the product vector.
  std::vector<float>    Input;
  DiffusionProblem()
  {
    auto grid = vtkSmartPointer<vtkUnstructuredGrid>::New();
    grid->DeepCopy(SharedPhantom().Mesh);
    mesh.SetVTKMesh(grid);
    // A local generator with its own seed leaves the global one untouched, and the matrices and
    // nodal values are the same in each run.
    MersenneTwister random;
    random.Seed(7);
    Stiffness.assign(16 * mesh.GetNumberOfCells(), 0.0f);
    for (std::size_t c = 0; c < mesh.GetNumberOfCells(); ++c)
    {
      float * k = &Stiffness[16 * c];
      // Only the pairs above the diagonal are drawn, and each value is mirrored: i = 1, j = 2
      // fills entries 6 and 9. This makes the matrix symmetric.
      for (unsigned i = 0; i < 4; ++i)
        for (unsigned j = i + 1; j < 4; ++j)
          k[4 * i + j] = k[4 * j + i] = -static_cast<float>(random.RandomUniform());
      // The diagonal entries sit at 5 * i and start at zero. Each one takes the negated sum of the
      // rest of its row: off-diagonals of -0.2, -0.3 and -0.5 give 1.0. The rows then sum to zero
      // up to rounding, so equal nodal values give a product of about zero. This must run after
      // all off-diagonals are set.
      for (unsigned i = 0; i < 4; ++i)
        for (unsigned j = 0; j < 4; ++j)
          if (j != i)
            k[5 * i] -= k[4 * i + j];
    }
    Input.resize(mesh.GetNumberOfPoints());
    for (float & x : Input)
      x = static_cast<float>(random.RandomUniform());
  }
};

const DiffusionProblem &
SharedDiffusionProblem()
{
  static const DiffusionProblem problem;
  return problem;
}

/** Ten products with and ten without the diagonal, as in half a time step. */
void
RunDiffusionProducts(benchmark::State & state, bool plan)
{
  const DiffusionProblem & problem = SharedDiffusionProblem();
  DiffusionGatherPlan      gatherPlan;
  // The plan is built before the loop, so its cost is not in the measured time. It is built for
  // the Cells variant too, which does not use it.
  gatherPlan.Build(problem.mesh, problem.Stiffness.data());
  std::vector<float> output(problem.Input.size());
  for (auto _ : state)
  {
    for (int k = 0; k < 20; ++k)
    {
      // Even k takes the full product and odd k the one without the diagonal, which gives ten of
      // each. The reported time is for all twenty together.
      const bool withDiagonal = k % 2 == 0;
      // The range is split over mesh points, not over cells, because the output has one entry per
      // point. Both variants receive the same kind of range and fill the same vector.
      ExecuteOnMeshWorkers(output.size(),
                           [&](std::size_t begin, std::size_t end)
                           {
                             if (plan)
                               gatherPlan.Multiply(problem.Input.data(), output.data(), withDiagonal, begin, end);
                             else
                               GatherDiffusionProductByCells(problem.mesh, problem.Stiffness.data(),
                                                             problem.Input.data(), output.data(), withDiagonal,
                                                             begin, end);
                           });
    }
    benchmark::DoNotOptimize(output.data());
  }
  state.SetLabel(std::to_string(problem.mesh.GetNumberOfPoints()) + " points");
  SetCounters(state);
}

void
BM_DiffusionProduct_Cells(benchmark::State & state)
{
  RunDiffusionProducts(state, false);
}

void
BM_DiffusionProduct_Plan(benchmark::State & state)
{
  RunDiffusionProducts(state, true);
}

/** The infiltration's smoothing (4 mm^2) of the brain distance map. */
void
BM_GaussianSmoothing_Toolkit(benchmark::State & state)
{
  const Phantom & phantom = SharedPhantom();
  for (auto _ : state)
  {
    auto filter = itk::DiscreteGaussianImageFilter<FloatImageType, FloatImageType>::New();
    filter->SetInput(phantom.Maps[0]);
    // A variance of 4 mm^2 is a standard deviation of 2 mm, or two voxels on this grid. The Flat
    // variant must use the same value.
    filter->SetVariance(4.0);
    filter->Update();
    benchmark::DoNotOptimize(filter->GetOutput());
  }
  SetCounters(state);
}

void
BM_GaussianSmoothing_Flat(benchmark::State & state)
{
  const Phantom & phantom = SharedPhantom();
  for (auto _ : state)
  {
    auto filter = SeparableGaussianImageFilter::New();
    filter->SetInput(phantom.Maps[0]);
    filter->SetVariance(4.0);
    filter->Update();
    benchmark::DoNotOptimize(filter->GetOutput());
  }
  SetCounters(state);
}

using SplineType = itk::BSplineInterpolateImageFunction<FloatImageType, double, double>;

void
BM_SplinePrefilters_OneByOne(benchmark::State & state)
{
  const Phantom & phantom = SharedPhantom();
  for (auto _ : state)
  {
    for (const FloatImageType::Pointer & map : phantom.Maps)
    {
      auto spline = SplineType::New();
      // The order has to be set before the image: SetInputImage computes the coefficients at once,
      // with the order in force at that moment.
      spline->SetSplineOrder(3);
      spline->SetInputImage(map);
      benchmark::DoNotOptimize(spline.GetPointer());
    }
  }
  SetCounters(state);
}

void
BM_SplinePrefilters_SideBySide(benchmark::State & state)
{
  const Phantom & phantom = SharedPhantom();
  for (auto _ : state)
  {
    std::vector<SplineType::Pointer>   splines;
    std::vector<std::function<void()>> tasks;
    for (const FloatImageType::Pointer & map : phantom.Maps)
    {
      splines.push_back(SplineType::New());
      splines.back()->SetSplineOrder(3);
      // The tasks hold plain pointers to the spline and the image, not references into the vector,
      // because later push_back calls may move its elements. The vector owns the splines until the
      // tasks have run.
      SplineType *           spline = splines.back();
      const FloatImageType * image = map;
      // Only the computation of the coefficients is deferred to the task. Creating the spline and
      // setting its order stay on the calling thread.
      tasks.push_back([spline, image] { spline->SetInputImage(image); });
    }
    RunConcurrently(tasks);
    benchmark::DoNotOptimize(splines.data());
  }
  SetCounters(state);
}

/** The three maps' splines, cubic coefficients, linear weights (as the tensor warp takes them). */
std::vector<ParallelBSplineInterpolateImageFunction::Pointer>
GradientSplines(const Phantom & phantom)
{
  std::vector<ParallelBSplineInterpolateImageFunction::Pointer> splines;
  for (const FloatImageType::Pointer & map : phantom.Maps)
  {
    splines.push_back(ParallelBSplineInterpolateImageFunction::New());
    // The order of these two calls matters. The image is set while the spline still has its
    // default cubic order, so the coefficients are cubic, and the later change to order 1 affects
    // only the interpolation weights. Swapped, the coefficients would be linear as well.
    splines.back()->SetInputImage(map);
    splines.back()->SetSplineOrder(1);
  }
  return splines;
}

// Calls visit for 64 x 64 x 64 = 262144 points. The same index object is reused for all of them,
// so a visitor must not keep a reference to it.
template<typename TVisit>
void
ForGradientPoints(const TVisit & visit)
{
  SplineType::ContinuousIndexType x;
  // Indices 48 to 111 leave 48 voxels free on both sides of the 160 along z and x, and 64 to 127
  // leave 64 on both sides of the 192 along y, so no point comes near the image border.
  for (int k = 48; k < 112; ++k)
  {
    for (int j = 64; j < 128; ++j)
    {
      for (int i = 48; i < 112; ++i)
      {
        // The fractions keep each point between the voxel centres in all three directions: the
        // first one is (48.31, 63.73, 48.45). The weights are therefore never just zero or one.
        x[0] = i + 0.31;
        x[1] = j - 0.27;
        x[2] = k + 0.45;
        visit(x);
      }
    }
  }
}

void
BM_SplineGradients_Toolkit(benchmark::State & state)
{
  const auto splines = GradientSplines(SharedPhantom());
  for (auto _ : state)
  {
    double sum = 0.0;
    ForGradientPoints(
      [&](const SplineType::ContinuousIndexType & x)
      {
        for (const auto & spline : splines)
        {
          // The whole gradient is evaluated, though only its first component enters the sum. The
          // sum makes each evaluation count, so the compiler cannot remove it.
          sum += spline->EvaluateDerivativeAtContinuousIndex(x)[0];
        }
      });
    benchmark::DoNotOptimize(sum);
  }
  SetCounters(state);
}

void
BM_SplineGradients_Shared(benchmark::State & state)
{
  const auto                     splines = GradientSplines(SharedPhantom());
  // The evaluator is made once, outside the timing. Evaluate fills the three gradients in the
  // order in which the splines are listed here.
  const BSplineGradientEvaluator evaluator({ splines[0], splines[1], splines[2] });
  for (auto _ : state)
  {
    double sum = 0.0;
    ForGradientPoints(
      [&](const SplineType::ContinuousIndexType & x)
      {
        BSplineGradientEvaluator::GradientType gradients[3];
        evaluator.Evaluate(x, gradients);
        sum += gradients[0][0] + gradients[1][0] + gradients[2][0];
      });
    benchmark::DoNotOptimize(sum);
  }
  SetCounters(state);
}

/** The probability stage's smoothing of the tumour seed (bytes in, floats out). */
void
BM_SeedSmoothing_Toolkit(benchmark::State & state)
{
  const Phantom & phantom = SharedPhantom();
  for (auto _ : state)
  {
    // The input is bytes but the output type is float, since the smoothed 0 and 1 values lie
    // between the two and would be lost in a byte image.
    auto filter = itk::DiscreteGaussianImageFilter<LabelImageType, FloatImageType>::New();
    filter->SetInput(phantom.Masks[2]);
    filter->SetVariance(4.0);
    filter->SetUseImageSpacing(true);
    filter->Update();
    benchmark::DoNotOptimize(filter->GetOutput());
  }
  SetCounters(state);
}

void
BM_SeedSmoothing_Flat(benchmark::State & state)
{
  const Phantom & phantom = SharedPhantom();
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(ProbabilityUpdate::SmoothedSeed(phantom.Masks[2]));
  }
  SetCounters(state);
}

/** The body-force warp of the probability stage: five classes by one field. */
void
BM_ProbabilityWarp_Toolkit(benchmark::State & state)
{
  const Phantom & phantom = SharedPhantom();
  for (auto _ : state)
  {
    // Each class goes through a complete warp of its own, so the push field is walked five times.
    // The Flat variant passes all five images to a single call.
    for (unsigned k = 0; k < 5; ++k)
    {
      benchmark::DoNotOptimize(
        WarpImage<FloatImageType, itk::LinearInterpolateImageFunction>(phantom.Probabilities[k], phantom.Push));
    }
  }
  SetCounters(state);
}

void
BM_ProbabilityWarp_Flat(benchmark::State & state)
{
  const Phantom &                      phantom = SharedPhantom();
  // The list only borrows the images, which the shared phantom keeps alive. It is filled before
  // the loop, so just the warp is timed.
  std::vector<const FloatImageType *> images;
  for (unsigned k = 0; k < 5; ++k)
  {
    images.push_back(phantom.Probabilities[k]);
  }
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(WarpLinearTogether<FloatImageType>(images, phantom.Push));
  }
  SetCounters(state);
}

/** The labels' warp after the mass effect and after the body forces. */
void
BM_LabelWarp_Toolkit(benchmark::State & state)
{
  const Phantom & phantom = SharedPhantom();
  for (auto _ : state)
  {
    // Labels are codes and must not be blended: a value halfway between 3 and 5 would be 4, which
    // is a different label. The nearest neighbour returns only labels that occur in the image.
    benchmark::DoNotOptimize(
      WarpImage<LabelImageType, itk::NearestNeighborInterpolateImageFunction>(phantom.Labels, phantom.Push));
  }
  SetCounters(state);
}

void
BM_LabelWarp_Flat(benchmark::State & state)
{
  const Phantom & phantom = SharedPhantom();
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(WarpLabels<LabelImageType>(phantom.Labels, phantom.Push));
  }
  SetCounters(state);
}

} // namespace

namespace
{
// Each kernel beside the piece it replaces, in wall time (the kernels use worker
// threads); fixed iteration counts keep a run of the whole table short.
const bool registered = []
{
  // This runs during static initialisation, before main, and only records names and functions. The
  // phantom is not built here but when the first selected benchmark asks for it. Wall time is used
  // because the processor time of the main thread would leave out the work of other threads.
  const auto add = [](const char * name, void (*function)(benchmark::State &), int iterations) {
    benchmark::RegisterBenchmark(name, function)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
  };
  // The reported time is per iteration, so the two sides of a pair can be compared even when their
  // iteration counts differ, as with 2 and 4 here.
  add("DistanceMap/Toolkit", BM_DistanceMap_Toolkit, 2);
  add("DistanceMap/Flat", BM_DistanceMap_Flat, 4);
  add("DistanceMaps3/Toolkit", BM_DistanceMaps3_Toolkit, 1);
  add("DistanceMaps3/Flat", BM_DistanceMaps3_Flat, 2);
  add("InverseField/Toolkit", BM_InverseField_Toolkit, 1);
  add("InverseField/Scalar", BM_InverseField_Scalar, 2);
  add("InverseField/Flat", BM_InverseField_Flat, 2);
  // The count matters for the stepping benchmarks, because the filter's state moves on: 20
  // iterations are 20 successive steps. Below, 3 iterations of 40 steps advance the solution by
  // 120.
  add("EnhancementStep/Full", BM_EnhancementStep_Full, 20);
  add("EnhancementStep/Changing", BM_EnhancementStep_Changing, 20);
  add("EnhancementSteps/Changing", BM_EnhancementSteps_Changing, 3);
  add("EnhancementSteps/Blocked", BM_EnhancementSteps_Blocked, 3);
  add("MeshElementInverses/Serial", BM_MeshElementInverses_Serial, 2);
  add("MeshElementInverses/Workers", BM_MeshElementInverses_Workers, 2);
  add("MeshElementData", BM_MeshElementData, 2);
  // Ten iterations of twenty products each, so 200 products in total per variant.
  add("DiffusionProduct/Cells", BM_DiffusionProduct_Cells, 10);
  add("DiffusionProduct/Plan", BM_DiffusionProduct_Plan, 10);
  add("GaussianSmoothing/Toolkit", BM_GaussianSmoothing_Toolkit, 4);
  add("GaussianSmoothing/Flat", BM_GaussianSmoothing_Flat, 4);
  add("SplinePrefilters/OneByOne", BM_SplinePrefilters_OneByOne, 2);
  add("SplinePrefilters/SideBySide", BM_SplinePrefilters_SideBySide, 2);
  add("SplineGradients/Toolkit", BM_SplineGradients_Toolkit, 2);
  add("SplineGradients/Shared", BM_SplineGradients_Shared, 4);
  add("SeedSmoothing/Toolkit", BM_SeedSmoothing_Toolkit, 4);
  add("SeedSmoothing/Flat", BM_SeedSmoothing_Flat, 4);
  add("ProbabilityWarp/Toolkit", BM_ProbabilityWarp_Toolkit, 3);
  add("ProbabilityWarp/Flat", BM_ProbabilityWarp_Flat, 3);
  add("LabelWarp/Toolkit", BM_LabelWarp_Toolkit, 4);
  add("LabelWarp/Flat", BM_LabelWarp_Flat, 4);
  // The value itself carries no information. It gives the variable an initialiser, whose side
  // effect is the registration.
  return true;
}();
} // namespace

// Supplies main, which reads the benchmark library's command-line options and runs the entries
// registered above, or the part of them that a filter option selects.
BENCHMARK_MAIN();
