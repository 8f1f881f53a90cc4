// The vector blur on a displacement field of the size of the program's data sets (160 x 192 x 160),
// with the mass-effect stage's settings (radius 7, variance 4): the one-dimensional passes against
// the direct (2r+1)^3 box sum, on one worker and on all of them.
//
//   VectorBlurBenchmark --benchmark_filter=Separable     (fast)
//   VectorBlurBenchmark                                  (the direct box on one worker takes about a minute)

#include "filters/VectorBlurImageFilter.h"

#include <benchmark/benchmark.h>
#include <itkImage.h>
#include <itkMultiThreaderBase.h>
#include <itkVector.h>

#include <random>

namespace
{
using FieldType = itk::Image<itk::Vector<float, 3>, 3>;
using BlurType = VectorBlurImageFilter<FieldType, FieldType>;

const FieldType *
Field()
{
  static FieldType::Pointer field = []
  {
    auto                  f = FieldType::New();
    FieldType::RegionType region;
    region.SetSize({ { 160, 192, 160 } });
    f->SetRegions(region);
    f->Allocate();
    std::mt19937                          generator(5);
    std::uniform_real_distribution<float> uniform(-2.0f, 2.0f);
    const itk::SizeValueType              count = region.GetNumberOfPixels();
    for (itk::SizeValueType i = 0; i < count; ++i)
    {
      for (unsigned c = 0; c < 3; ++c)
      {
        f->GetBufferPointer()[i][c] = uniform(generator);
      }
    }
    return f;
  }();
  return field;
}

void
BM_VectorBlur(benchmark::State & state)
{
  const bool     separable = state.range(0) != 0;
  const unsigned radius = static_cast<unsigned>(state.range(1));
  const unsigned workUnits =
    state.range(2) ? static_cast<unsigned>(state.range(2)) : itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  const FieldType * field = Field();
  for (auto _ : state)
  {
    auto blur = BlurType::New();
    blur->SetInput(field);
    blur->SetRadius({ { radius, radius, radius } });
    blur->SetVariance(4.0);
    blur->SetSeparableKernel(separable);
    blur->SetNumberOfWorkUnits(workUnits);
    blur->Update();
    benchmark::DoNotOptimize(blur->GetOutput()->GetBufferPointer());
  }
  state.counters["workers"] = workUnits;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(field->GetBufferedRegion().GetNumberOfPixels()));
}

// Arguments: separable (1) or direct (0), radius, workers (0: the toolkit's default).
BENCHMARK(BM_VectorBlur)
  ->Name("Separable")
  ->Args({ 1, 7, 1 })
  ->Args({ 1, 7, 0 })
  ->Args({ 1, 5, 1 })
  ->Unit(benchmark::kMillisecond)
  ->UseRealTime();
BENCHMARK(BM_VectorBlur)
  ->Name("Direct")
  ->Args({ 0, 7, 1 })
  ->Args({ 0, 7, 0 })
  ->Args({ 0, 5, 1 })
  ->Unit(benchmark::kMillisecond)
  ->UseRealTime()
  ->Iterations(1);
} // namespace

BENCHMARK_MAIN();
