// Cost of the contrast enhancement on a head-sized grid (80 x 96 x 80): one explicit Euler
// step, the seed sampling alone, and a whole run with the default 400 steps, with 1, 2 and
// all threads (threads = 0 stands for the toolkit's default, all processors).
#include "common/Log.h"
#include "common/MersenneTwister.h"
#include "enhancement/ContrastEnhancementFilter.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace
{

using ImageType = ContrastEnhancementFilter::ProbabilityImageType;
using ProbabilityList = ContrastEnhancementFilter::ProbabilityList;

// The centres and radii in Head are literals fitted to this grid (40, 48, 40 is its middle), so a
// new size needs new numbers there.
constexpr unsigned Nx = 80, Ny = 96, Nz = 80;

/** An ellipsoidal brain with a tumour ball, an edema shell and vessels scattered through it. */
struct Head
{
  // Order of the maps: 0 to 2 share the healthy part, 3 is edema and 4 is tumour.
  ProbabilityList    inputs;
  ImageType::Pointer vessel;

  // Inside the ellipsoid the five maps add up to 1 at each voxel, apart from float rounding;
  // outside it they all stay 0.
  Head()
  {
    for (unsigned k = 0; k < 5; ++k)
      inputs.Append(NewImage());
    vessel = NewImage();
    // A local generator with a fixed seed gives the same vessels in each process and leaves the
    // global generator untouched.
    MersenneTwister random;
    random.Seed(1234);
    for (unsigned z = 0; z < Nz; ++z)
      for (unsigned y = 0; y < Ny; ++y)
        for (unsigned x = 0; x < Nx; ++x)
        {
          const ImageType::IndexType index = { { x, y, z } };
          const double               bx = (x - 40.0) / 36, by = (y - 48.0) / 44, bz = (z - 40.0) / 36;
          // Skipped voxels keep the zeros of NewImage and use up no random numbers.
          if (bx * bx + by * by + bz * bz > 1)
            continue;
          const double r = std::sqrt((x - 52.0) * (x - 52.0) + (y - 40.0) * (y - 40.0) + (z - 44.0) * (z - 44.0));
          // The tumour falls linearly from 1 to 0 between radius 12 and 14 while the edema fills
          // the rest. At r = 13 both are 0.5 and healthy is 0; at r = 16 edema is 1; from r = 20
          // on, healthy is 1 and splits into 0.5, 0.4 and 0.1.
          const double tumour = r < 12 ? 1.0 : (r < 14 ? (14 - r) / 2 : 0.0);
          const double edema = r < 12 ? 0.0 : (r < 20 ? 1 - tumour : 0.0);
          const double healthy = 1 - tumour - edema;
          inputs[0]->SetPixel(index, float(0.5 * healthy));
          inputs[1]->SetPixel(index, float(0.4 * healthy));
          inputs[2]->SetPixel(index, float(0.1 * healthy));
          inputs[3]->SetPixel(index, float(edema));
          inputs[4]->SetPixel(index, float(tumour));
          // The first draw decides whether the voxel holds a vessel, and a second, made only then,
          // gives its value.
          vessel->SetPixel(index, random.RandomUniform() < 0.05 ? float(random.RandomUniform()) : 0.0f);
        }
  }
  static ImageType::Pointer NewImage()
  {
    auto                  image = ImageType::New();
    ImageType::RegionType region;
    region.SetSize({ { Nx, Ny, Nz } });
    image->SetRegions(region);
    const double spacing[3] = { 1.0, 1.0, 1.0 };
    image->SetSpacing(spacing);
    image->Allocate();
    // Allocate leaves the buffer uninitialised, and the constructor does not write the voxels
    // outside the brain.
    image->FillBuffer(0.0f);
    return image;
  }
};

const Head &
SharedHead()
{
  static const Head head;
  return head;
}

// Makes the two stages of a run callable from outside, so that a single step can be timed. Self
// and Pointer are declared anew because itkNewMacro builds on them; with the inherited names New
// would create the base class.
class SteppingFilter : public ContrastEnhancementFilter
{
public:
  using Self = SteppingFilter;
  using Pointer = itk::SmartPointer<Self>;
  using ContrastEnhancementFilter::Initialize;
  using ContrastEnhancementFilter::Iterate;

  itkNewMacro(Self)
};

unsigned
ThreadsFor(const benchmark::State & state)
{
  // Initialised on the first call, which both benchmarks make before they change the global
  // setting. Later calls with 0 therefore still get the original default.
  static const unsigned all = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  return state.range(0) == 0 ? all : static_cast<unsigned>(state.range(0));
}

void
SilenceLog()
{
  Log::GetInstance()->SetEchoFlag(false);
}

void
BM_Iterate(benchmark::State & state)
{
  SilenceLog();
  const unsigned saved = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  const unsigned threads = ThreadsFor(state);
  // Set before the filter is created, so that a thread count taken at construction is already the
  // wanted one.
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
  MersenneTwister::GetGlobalInstance()->Seed(87584359);
  auto filter = SteppingFilter::New();
  filter->SetInputProbabilities(SharedHead().inputs);
  filter->SetVesselProbability(SharedHead().vessel);
  // Kept out of the timed loop. The loop then advances one and the same filter, each step starting
  // from the result of the last.
  filter->Initialize();
  for (auto _ : state)
  {
    filter->Iterate();
  }
  state.counters["threads"] = threads;
  // A step covers 80 x 96 x 80 = 614,400 voxels, so 10 ms per step shows as about 61 million
  // voxels/s.
  state.counters["voxels/s"] = benchmark::Counter(double(Nx) * Ny * Nz, benchmark::Counter::kIsIterationInvariantRate);
  // The setting is global to the process; without this the next benchmark would inherit it.
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(saved);
}
BENCHMARK(BM_Iterate)->Arg(1)->Arg(2)->Arg(0)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

/** A whole run with range(1) Euler steps (400 by default; 0 times the seed sampling alone). */
void
BM_Update(benchmark::State & state)
{
  SilenceLog();
  const unsigned saved = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  const unsigned threads = ThreadsFor(state);
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
  for (auto _ : state)
  {
    // Seeded again for each run, so that all runs start from the same random state whatever ran
    // before.
    MersenneTwister::GetGlobalInstance()->Seed(87584359);
    auto filter = ContrastEnhancementFilter::New();
    filter->SetMaximumIterations(static_cast<int>(state.range(1)));
    filter->SetInputProbabilities(SharedHead().inputs);
    filter->SetVesselProbability(SharedHead().vessel);
    filter->Update();
    benchmark::DoNotOptimize(filter->GetOutputProbabilities().GetSize());
  }
  state.counters["threads"] = threads;
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(saved);
}
// The rows with 0 steps are the base line: subtracting them from the 400-step rows with the same
// thread count leaves roughly the cost of the steps.
BENCHMARK(BM_Update)
  ->Args({ 1, 0 })
  ->Args({ 0, 0 })
  ->Args({ 1, 400 })
  ->Args({ 2, 400 })
  ->Args({ 0, 400 })
  ->ArgNames({ "threads", "steps" })
  ->Unit(benchmark::kMillisecond)
  ->UseRealTime()
  ->Iterations(2);

} // namespace

BENCHMARK_MAIN();
