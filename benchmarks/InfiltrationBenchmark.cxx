// Time of the infiltration kernels on a lattice mesh of about 100,000
// tetrahedra over mixed tissue: one diffusion product K u, one time step
// (Jacobi sweeps and two GMRES cycles), one rasterisation of the nodal values
// and the element tensors, with one thread and with all threads.

#include "infiltration/TumorEdemaInfiltrationGenerator.h"

#include "../tests/mesh/TetrahedralLattice.h"
#include "mesh/MeshWorkers.h"

#include <benchmark/benchmark.h>
#include <itkImageRegionIteratorWithIndex.h>
#include <itkMultiThreaderBase.h>

#include <random>

namespace
{

// Derives from the generator to fill its inputs directly, without a full simulation, and to
// publish the kernels for timing through using declarations.
class InfiltrationFixture : public TumorEdemaInfiltrationGenerator
{
public:
  InfiltrationFixture()
  {
    // 25 x 25 x 27 cubes of 2 mm on a 1 mm grid: 101,250 tetrahedra.
    static auto grid = quellix_test::MakeTetrahedralLattice(25, 25, 27, 2.0, { 2, 2, 2 });
    // Each fixture gets its own mesh object, while the lattice beneath it is static and made only
    // once.
    m_Mesh = new LinearTetrahedralMesh;
    m_Mesh->SetVTKMesh(grid);

    LabelImageType::RegionType region;
    // The cubes span 50 x 50 x 54 mm, so this 1 mm grid is 6 voxels longer on each axis.
    region.SetSize({ { 56, 56, 60 } });
    auto labels = LabelImageType::New();
    labels->SetRegions(region);
    labels->Allocate();
    auto tensors = TensorImageType::New();
    tensors->SetRegions(region);
    tensors->Allocate();
    itk::ImageRegionIteratorWithIndex<LabelImageType> l(labels, region);
    for (; !l.IsAtEnd(); ++l)
    {
      const auto & i = l.GetIndex();
      const double r =
        std::sqrt((i[0] - 27.0) * (i[0] - 27.0) + (i[1] - 27.0) * (i[1] - 27.0) + (i[2] - 29.0) * (i[2] - 29.0));
      // Indexing by the coordinate sum changes the label along all three axes. Over eight voxels
      // label 1 comes up four times, 2 twice, and 3 and 4 once each.
      const unsigned char ring[] = { 1, 1, 2, 1, 3, 1, 2, 4 };
      // A ball of label 5 sits in the middle and label 0 lies beyond radius 28. Voxel (27, 27, 40)
      // has r = 11 and sum 94, so 94 % 8 = 6 picks label 2.
      l.Set(r < 6.0 ? 5 : (r > 28.0 ? 0 : ring[(i[0] + i[1] + i[2]) % 8]));
      DiffusionTensor t;
      // This component and the last one drift slowly with position, so the tensors differ across
      // the grid.
      t.SetComponent(0, 0.4 + 0.001 * i[0]);
      t.SetComponent(1, 0.05);
      t.SetComponent(3, 0.2);
      t.SetComponent(5, 0.15 + 0.001 * i[2]);
      tensors->SetPixel(i, t);
    }
    m_LabelImage = labels;
    this->SetDTImage(tensors);
    this->SetTimeStep(0.1);

    // Runs once the mesh, labels, tensors and time step are set. The element tensors come first,
    // ahead of the diagonal of the diffusion matrix.
    this->ComputeElementDiffusionTensors();
    this->ComputeLumpedMass();
    this->ComputeDiffusionDiagonal();

    // The fixed seed gives each fixture the same nodal values, so runs with different thread
    // counts work on the same input.
    std::mt19937                          generator(1U);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    // One value per mesh point; the loop below then overwrites each entry.
    m_Infiltration.set_size(static_cast<unsigned>(this->Points()));
    for (float & x : m_Infiltration)
      x = value(generator);
    // Fixes nodes 0, 97, 194 and so on, so that the kernels also meet constrained nodes.
    for (unsigned p = 0; p < this->Points(); p += 97)
      m_FixedNodes.Append(static_cast<int32_t>(p));
  }

  using TumorEdemaInfiltrationGenerator::ComputeElementDiffusionTensors;
  using TumorEdemaInfiltrationGenerator::m_Infiltration;
  using TumorEdemaInfiltrationGenerator::ProductDiffusion;
  using TumorEdemaInfiltrationGenerator::RasterizeInfiltration;
  using TumorEdemaInfiltrationGenerator::UpdateInfiltration;

  std::size_t Cells() const { return m_Mesh->GetNumberOfCells(); }
  std::size_t Points() const { return m_Mesh->GetNumberOfPoints(); }
};

// Read during static initialisation, before a benchmark can change the setting. It must stand
// above the BENCHMARK lines, which use it as an argument and are initialised in order of
// appearance.
const unsigned MachineThreads = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();

// Shared frame of the four benchmarks: sets the thread count, builds a fixture outside the timed
// loop, runs the body on it and restores the machine's setting.
template<class Body>
void
RunWithThreads(benchmark::State & state, Body body)
{
  // Comes before the fixture, so its preparation runs under the same thread count as the kernel.
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(static_cast<unsigned>(state.range(0)));
  InfiltrationFixture fixture;
  for (auto _ : state)
  {
    body(fixture);
  }
  // Throughput is counted in tetrahedra, about 100,000 for each pass.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * fixture.Cells()));
  state.counters["cells"] = static_cast<double>(fixture.Cells());
  // Shows the worker count the mesh code reports, which need not equal the argument, and has to be
  // read before the setting is restored.
  state.counters["workers"] = GetNumberOfMeshWorkers();
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(MachineThreads);
}

void
BM_ProductDiffusion(benchmark::State & state)
{
  RunWithThreads(state,
                 [](InfiltrationFixture & f)
                 { benchmark::DoNotOptimize(f.ProductDiffusion(f.m_Infiltration).data_block()); });
}

void
BM_UpdateInfiltration(benchmark::State & state)
{
  RunWithThreads(state,
                 [](InfiltrationFixture & f)
                 {
                   // Changes the nodal values in place, so each pass continues from the previous
                   // time step and not from the random start.
                   f.UpdateInfiltration();
                   benchmark::DoNotOptimize(f.m_Infiltration.data_block());
                 });
}

void
BM_RasterizeInfiltration(benchmark::State & state)
{
  RunWithThreads(state,
                 [](InfiltrationFixture & f) { benchmark::DoNotOptimize(f.RasterizeInfiltration().GetPointer()); });
}

void
BM_ElementDiffusionTensors(benchmark::State & state)
{
  RunWithThreads(state, [](InfiltrationFixture & f) { f.ComputeElementDiffusionTensors(); });
}

} // namespace

// On a machine with 8 threads this registers threads:1 and threads:8.
BENCHMARK(BM_ProductDiffusion)
  ->ArgName("threads")
  ->Arg(1)
  ->Arg(MachineThreads)
  ->Unit(benchmark::kMillisecond)
  ->UseRealTime();
BENCHMARK(BM_UpdateInfiltration)
  ->ArgName("threads")
  ->Arg(1)
  ->Arg(MachineThreads)
  ->Unit(benchmark::kMillisecond)
  ->UseRealTime();
BENCHMARK(BM_RasterizeInfiltration)
  ->ArgName("threads")
  ->Arg(1)
  ->Arg(MachineThreads)
  ->Unit(benchmark::kMillisecond)
  ->UseRealTime();
// Measured with one thread only, unlike the three kernels above.
BENCHMARK(BM_ElementDiffusionTensors)->ArgName("threads")->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
