// Generation time of the phantom data set and of its costly parts. Run with
// ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=2 to measure the two-core budget.
#include "phantom/AnatomyRasterizer.h"
#include "phantom/BrainPhantomGenerator.h"
#include "dataset/SmoothNoiseField.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
void
GeneratePreset(benchmark::State & state, const char * preset)
{
  const fs::path directory = fs::temp_directory_path() / ("quellix-phantom-benchmark-" + std::to_string(getpid()));
  for (auto _ : state)
  {
    auto generator = BrainPhantomGenerator::New();
    generator->SetPreset(preset);
    generator->SetOutputDirectory(directory.string());
    generator->Update();
  }
  fs::remove_all(directory);
}

void
BM_SmallPhantom(benchmark::State & state)
{
  GeneratePreset(state, "small");
}
BENCHMARK(BM_SmallPhantom)->Unit(benchmark::kMillisecond)->Iterations(3);

void
BM_StandardPhantom(benchmark::State & state)
{
  GeneratePreset(state, "standard");
}
BENCHMARK(BM_StandardPhantom)->Unit(benchmark::kMillisecond)->Iterations(1);

// Sampling of the anatomy, probabilities and tensors alone, standard grid.
void
BM_StandardAnatomySampling(benchmark::State & state)
{
  PhantomGrid grid;
  PhantomGrid::FromPreset("standard", grid);
  const auto &               n = grid.GetSize();
  const BrainAnatomyModel    anatomy(1, grid.GetPoint(0, 0, 0), grid.GetPoint(n[0] - 1, n[1] - 1, n[2] - 1));
  const DiffusionTensorModel tensors(anatomy);
  for (auto _ : state)
  {
    AnatomyRasterizer rasterizer(grid, anatomy, tensors);
    rasterizer.Run();
    benchmark::DoNotOptimize(rasterizer.GetLabels().GetPointer());
  }
}
BENCHMARK(BM_StandardAnatomySampling)->Unit(benchmark::kMillisecond)->Iterations(2);

// Drawing the finest texture grain (2.5 mm) over the whole field of view.
void
BM_FineNoiseLattice(benchmark::State & state)
{
  for (auto _ : state)
  {
    PhantomRandomSource random(1, 1);
    SmoothNoiseField    field(Vec3(-80, -96, -80), Vec3(80, 96, 80), 2.5, random);
    benchmark::DoNotOptimize(field.Evaluate(Vec3(0, 0, 0)));
  }
}
BENCHMARK(BM_FineNoiseLattice)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
