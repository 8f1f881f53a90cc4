// One mass-effect deformation iteration on a realistic grid: a ball-shaped
// brain of radius 70 mm on 80^3 voxels of 2 mm with a tumour ball of radius
// 10 mm, and a lattice mesh of 4 mm (69,000 points, 384,000 tetrahedra),
// with the driver's materials, kappa 100 and pressure 2 kPa.
//
// BM_MassEffectUpdate times Update. BM_MassEffectStages runs the same steps
// one by one and reports the seconds of each as counters. Both report how the
// forward displacement meets the tumour: its largest length, the mean radial
// component and the share of outward voxels in the 10 mm shell around it, and
// the mean radial component in 4 mm rings from the tumour centre
// (radial_r<inner radius>).
// The thread count follows ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS.

#include "masseffect/TumorMassEffectGenerator.h"

#include "../tests/masseffect/MassEffectFixtures.h"
#include "common/MersenneTwister.h"

#include <benchmark/benchmark.h>
#include <itkImageRegionConstIteratorWithIndex.h>
#include <itkMultiThreaderBase.h>

#include <chrono>
#include <string>

namespace
{

using Field = TumorMassEffectGenerator::DisplacementFieldType;

const std::array<double, 3> Center = { 79, 79, 79 };
constexpr double            TumorRadius = 10.0;

quellix_test::LabelImage::Pointer
Labels()
{
  static quellix_test::LabelImage::Pointer labels =
    quellix_test::MakeLabelImage(80, 2.0, quellix_test::BallBrain(Center, 70.0, { 89, 79, 79 }, TumorRadius));
  return labels;
}

class Stages : public quellix_test::GeneratorHarness
{
public:
  using TumorMassEffectGenerator::m_DeformationField;
  using TumorMassEffectGenerator::m_Forces;
  using TumorMassEffectGenerator::m_InverseDeformationField;
};

void
SetUp(TumorMassEffectGenerator & generator)
{
  MersenneTwister::GetGlobalInstance()->Seed(87584359);
  generator.SetBrainElasticity(0.000694, 0.4);
  generator.SetStiffTissueElasticity(0.2, 0.4);
  generator.SetKappa(100);
  generator.SetInitialMesh(quellix_test::MakeTetrahedralLattice(40, 40, 40, 4.0, { 0.5, 0.5, 0.5 }));
  generator.SetInitialPressure(0.002);
  generator.SetNumberOfIterations(1);
}

void
ReportDisplacement(benchmark::State & state, const Field * forward)
{
  double   largest = 0.0, radial = 0.0;
  unsigned shell = 0, outward = 0;
  // Mean radial displacement in 4 mm shells from the tumour centre outwards.
  double                                        profile[6] = {}, profileCount[6] = {};
  itk::ImageRegionConstIteratorWithIndex<Field> it(forward, forward->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    double r[3];
    for (unsigned d = 0; d < 3; ++d)
      r[d] = it.GetIndex()[d] * 2.0 - (d == 0 ? 89.0 : 79.0);
    const double distance = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    largest = std::max(largest, static_cast<double>(it.Get().GetNorm()));
    const unsigned ring = static_cast<unsigned>(distance / 4.0);
    if (ring < 6)
    {
      profile[ring] += (it.Get()[0] * r[0] + it.Get()[1] * r[1] + it.Get()[2] * r[2]) / std::max(distance, 1e-9);
      ++profileCount[ring];
    }
    if (distance < TumorRadius || distance > TumorRadius + 10.0)
      continue;
    const double component = (it.Get()[0] * r[0] + it.Get()[1] * r[1] + it.Get()[2] * r[2]) / distance;
    radial += component;
    outward += component > 0.0;
    ++shell;
  }
  state.counters["max_mm"] = largest;
  state.counters["shell_radial_mm"] = radial / shell;
  state.counters["shell_outward"] = static_cast<double>(outward) / shell;
  for (unsigned ring = 0; ring < 6; ++ring)
  {
    state.counters["radial_r" + std::to_string(4 * ring)] = profile[ring] / std::max(1.0, profileCount[ring]);
  }
  state.counters["threads"] = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
}

void
BM_MassEffectUpdate(benchmark::State & state)
{
  for (auto _ : state)
  {
    state.PauseTiming();
    auto generator = std::make_unique<TumorMassEffectGenerator>();
    SetUp(*generator);
    generator->SetLabelImage(Labels());
    state.ResumeTiming();
    generator->Update();
    state.PauseTiming();
    ReportDisplacement(state, generator->GetInverseDeformationField());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MassEffectUpdate)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void
BM_MassEffectStages(benchmark::State & state)
{
  using Clock = std::chrono::steady_clock;
  for (auto _ : state)
  {
    Stages generator;
    SetUp(generator);
    auto lap = Clock::now();
    auto mark = [&](const char * name)
    {
      const auto now = Clock::now();
      state.counters[name] = std::chrono::duration<double>(now - lap).count();
      lap = now;
    };
    generator.SetLabelImage(Labels());
    mark("s_brain_map");
    generator.GenerateMesh();
    mark("s_generate_mesh");
    generator.SetCurrentGrid(generator.m_Mesh->GetVTKMesh());
    generator.ComputeTumorCenters();
    mark("s_centres");
    generator.ComputeBoundaryConditions();
    mark("s_boundary");
    auto work = generator.CreateDisplacementImage();
    generator.m_DeformationField = generator.CreateDisplacementImage();
    generator.m_InverseDeformationField = generator.CreateDisplacementImage();
    generator.ComputeForces(generator.m_Forces);
    mark("s_forces");
    generator.SolveDisplacementJacobi();
    mark("s_jacobi");
    generator.RefineDisplacementGMRES();
    mark("s_gmres");
    generator.RasterizeDisplacement(work);
    mark("s_rasterise");
    generator.MoveMesh();
    mark("s_move_mesh");
    generator.UpdateDeformationFields(generator.m_DeformationField, generator.m_InverseDeformationField, work);
    mark("s_fields");
    state.counters["points"] = generator.Points();
    state.counters["cells"] = generator.m_CurrentMesh->GetNumberOfCells();
    ReportDisplacement(state, generator.m_InverseDeformationField);
  }
}
BENCHMARK(BM_MassEffectStages)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
