// The destructive tensor warp on a 160 x 192 x 160 tensor image with a tumour-like radial expansion
// (every voxel of the central ball is reoriented and blended), on 1, 2, 4, 8 workers and on the
// toolkit's default: the thread scaling of the per-voxel loop. The inverse field is given, so the
// time is that of the warp itself.

#include "dti/DTImageDestructiveWarpFilter.h"

#include <benchmark/benchmark.h>
#include <itkMultiThreaderBase.h>

#include <cmath>

namespace
{
using FilterType = DTImageDestructiveWarpFilter;
using TensorImageType = FilterType::TensorImageType;
using FieldType = FilterType::DisplacementFieldType;

// RadialField uses the middle of this grid (80, 96, 80) as literals, so both must change together.
const itk::Size<3> Size { { 160, 192, 160 } };

struct Data
{
  TensorImageType::Pointer Tensors;
  FieldType::Pointer       Field;
  FieldType::Pointer       Inverse;
};

// Radial displacement with a Gaussian fall-off, zero at the centre; sign +1 points outwards and -1
// inwards. Its length at distance d is 12 exp(-d²/1800) d/30, which peaks at d = 30 with 12 x
// 0.607, about 7.3.
FieldType::Pointer
RadialField(double sign)
{
  auto                  field = FieldType::New();
  FieldType::RegionType region;
  region.SetSize(Size);
  field->SetRegions(region);
  field->Allocate();
  FieldType::PixelType * p = field->GetBufferPointer();
  for (unsigned z = 0; z < Size[2]; ++z)
  {
    for (unsigned y = 0; y < Size[1]; ++y)
    {
      // The pointer moves along with x in the innermost loop, which matches the buffer order of
      // the image.
      for (unsigned x = 0; x < Size[0]; ++x, ++p)
      {
        const double d[3] = { x - 80.0, y - 96.0, z - 80.0 };
        const double g = 12.0 * std::exp(-(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) / (2 * 30.0 * 30.0));
        for (unsigned a = 0; a < 3; ++a)
        {
          (*p)[a] = static_cast<float>(sign * g * d[a] / 30.0);
        }
      }
    }
  }
  return field;
}

const Data &
GetData()
{
  // Built once, on the first call, and shared by the runs with different worker counts.
  static Data data = []
  {
    Data d;
    d.Tensors = TensorImageType::New();
    TensorImageType::RegionType region;
    region.SetSize(Size);
    d.Tensors->SetRegions(region);
    d.Tensors->Allocate();
    DiffusionTensor * t = d.Tensors->GetBufferPointer();
    for (itk::SizeValueType i = 0; i < region.GetNumberOfPixels(); ++i)
    {
      // The first component swings between 0.5 and 1.5 along the buffer, so the tensors are not
      // all alike.
      const double c[6] = { 1.0 + 0.5 * std::sin(i * 0.001), 0.1, 0.05, 0.6, 0.02, 0.3 };
      for (unsigned k = 0; k < 6; ++k)
      {
        t[i].SetComponent(k, c[k]);
      }
    }
    // The two fields are exact opposites at each voxel. Handing over the second one spares the
    // filter an inversion that would otherwise count in the time.
    d.Field = RadialField(-1.0);
    d.Inverse = RadialField(1.0);
    return d;
  }();
  return data;
}

void
BM_DestructiveWarp(benchmark::State & state)
{
  // Fetched ahead of the loop, so that building the images is not timed.
  const Data &   data = GetData();
  const unsigned workUnits =
    state.range(0) ? static_cast<unsigned>(state.range(0)) : itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  for (auto _ : state)
  {
    // A new filter for each pass, because an ITK filter whose output is up to date would skip the
    // work on a second Update.
    auto filter = FilterType::New();
    filter->SetInput(data.Tensors);
    filter->SetDeformationField(data.Field);
    filter->SetInverseDeformationField(data.Inverse);
    filter->SetNumberOfWorkUnits(workUnits);
    filter->Update();
    benchmark::DoNotOptimize(filter->GetOutput()->GetBufferPointer());
  }
  state.counters["workers"] = workUnits;
  // One pass counts 160 x 192 x 160 = 4,915,200 voxels.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Size[0] * Size[1] * Size[2]));
}

BENCHMARK(BM_DestructiveWarp)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
