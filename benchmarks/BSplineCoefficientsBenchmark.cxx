// Cubic B-spline coefficients of a float volume of the standard phantom's size
// (160 x 192 x 160): the toolkit's decomposition filter (one line after the other)
// against the line-parallel decomposition, which computes the same bits:
//   BSplineCoefficients/Toolkit
//   BSplineCoefficients/LineParallel/<work units>
// Threads of the parallel version: 1, 2, and the toolkit's global setting
// (ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS) as 0.
#include "filters/ParallelBSplineInterpolateImageFunction.h"

#include <benchmark/benchmark.h>
#include <itkBSplineDecompositionImageFilter.h>

#include <cmath>

namespace
{
using ImageType = ParallelBSplineInterpolateImageFunction::ImageType;
using CoefficientImageType = ParallelBSplineInterpolateImageFunction::CoefficientImageType;

/** A smooth field like a distance map: distance to a centre, with a ripple. */
const ImageType *
Volume()
{
  static const ImageType::Pointer image = []()
  {
    auto volume = ImageType::New();
    volume->SetRegions(ImageType::SizeType { { 160, 192, 160 } });
    volume->Allocate();
    float * v = volume->GetBufferPointer();
    for (long z = 0; z < 160; ++z)
      for (long y = 0; y < 192; ++y)
        for (long x = 0; x < 160; ++x)
        {
          const double r = std::sqrt((x - 80.0) * (x - 80.0) + (y - 96.0) * (y - 96.0) + (z - 80.0) * (z - 80.0));
          *v++ = static_cast<float>(r - 60.0 + 2.0 * std::sin(0.3 * x));
        }
    return volume;
  }();
  return image;
}

void
BM_Toolkit(benchmark::State & state)
{
  for (auto _ : state)
  {
    auto filter = itk::BSplineDecompositionImageFilter<ImageType, CoefficientImageType>::New();
    filter->SetSplineOrder(3);
    filter->SetInput(Volume());
    filter->Update();
    benchmark::DoNotOptimize(filter->GetOutput()->GetBufferPointer());
  }
}
BENCHMARK(BM_Toolkit)->Name("BSplineCoefficients/Toolkit")->Unit(benchmark::kMillisecond)->UseRealTime();

void
BM_LineParallel(benchmark::State & state)
{
  for (auto _ : state)
  {
    auto coefficients = ParallelBSplineInterpolateImageFunction::ComputeCoefficients(
      Volume(), 3, static_cast<unsigned>(state.range(0)));
    benchmark::DoNotOptimize(coefficients->GetBufferPointer());
  }
}
BENCHMARK(BM_LineParallel)
  ->Name("BSplineCoefficients/LineParallel")
  ->Arg(1)
  ->Arg(2)
  ->Arg(0)
  ->Unit(benchmark::kMillisecond)
  ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
