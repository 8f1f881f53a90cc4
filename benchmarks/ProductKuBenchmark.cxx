// Time of one stiffness product K u on a lattice mesh of about 100,000
// tetrahedra, with one thread and with all threads of the machine.

#include "masseffect/TumorMassEffectGenerator.h"

#include "../tests/mesh/TetrahedralLattice.h"
#include "mesh/MeshWorkers.h"

#include <benchmark/benchmark.h>
#include <itkMultiThreaderBase.h>

#include <random>

namespace
{

// Sets the product up without a label image or a call to Update: the constructor installs the
// mesh, then the node labels, and calls ComputeElementLabels last.
class ProductKuFixture : public TumorMassEffectGenerator
{
public:
  explicit ProductKuFixture(vtkUnstructuredGrid * grid)
  {
    m_CurrentMesh = new LinearTetrahedralMesh;
    m_CurrentMesh->SetVTKMesh(grid);
    const unsigned n = static_cast<unsigned>(grid->GetNumberOfPoints());
    // Mostly brain tissue, with some stiff, CSF and tumour nodes.
    m_NodeLabels.Initialize(n, 1);
    for (unsigned p = 0; p < n; ++p)
    {
      const unsigned char labels[] = { 1, 2, 1, 1, 2, 4, 1, 2, 1, 1, 3, 2, 1, 5 };
      m_NodeLabels[p] = labels[(7 * p) % 14];
    }
    this->ComputeElementLabels();
  }
  std::size_t
  Cells() const
  {
    return m_CurrentMesh->GetNumberOfCells();
  }
  std::size_t
  Points() const
  {
    return m_CurrentMesh->GetNumberOfPoints();
  }
};

// Read during static initialisation, before a run changes the default; it supplies the second Arg
// below and the value each run restores at its end.
const unsigned MachineThreads = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();

void
BM_ProductKu(benchmark::State & state)
{
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(static_cast<unsigned>(state.range(0)));
  // Static, so both thread counts share one grid: 25 x 25 x 27 cubes of six tetrahedra give
  // 101,250 cells on 26 x 26 x 28 = 18,928 points.
  static auto      grid = quellix_test::MakeTetrahedralLattice(25, 25, 27, 1.0);
  ProductKuFixture fixture(grid);

  // The fixed seed gives each run the same vector, so the input does not add to the difference
  // between thread counts.
  std::mt19937                          generator(1U);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  vnl_vector<float>                     u(static_cast<unsigned>(3 * fixture.Points()));
  for (float & x : u)
    x = value(generator);

  for (auto _ : state)
  {
    benchmark::DoNotOptimize(fixture.ProductKu(u).data_block());
  }
  // Items are tetrahedra, so the reported rate is tetrahedra per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * fixture.Cells()));
  state.counters["cells"] = static_cast<double>(fixture.Cells());
  state.counters["workers"] = GetNumberOfMeshWorkers();
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(MachineThreads);
}

} // namespace

// Wall time, because the default CPU time covers the main thread alone and would miss the work of
// others.
BENCHMARK(BM_ProductKu)->ArgName("threads")->Arg(1)->Arg(MachineThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
