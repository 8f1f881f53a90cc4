#ifndef quellix_tests_infiltration_InfiltrationTestHelpers_h
#define quellix_tests_infiltration_InfiltrationTestHelpers_h

// Fixtures of the infiltration tests: a harness that opens the generator's
// operators, small label and tensor images, and thread-count control.

#include "infiltration/TumorEdemaInfiltrationGenerator.h"

#include "../mesh/TetrahedralLattice.h"
#include "common/Exception.h"

#include <gtest/gtest.h>
#include <itkImageRegionIteratorWithIndex.h>
#include <itkMultiThreaderBase.h>

#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <string>

namespace quellix_test
{

/** Opens the generator's operators and state to the tests. */
class InfiltrationHarness : public TumorEdemaInfiltrationGenerator
{
public:
  using TumorEdemaInfiltrationGenerator::ComputeDiffusionDiagonal;
  using TumorEdemaInfiltrationGenerator::ComputeElementDiffusionTensor;
  using TumorEdemaInfiltrationGenerator::ComputeElementDiffusionTensors;
  using TumorEdemaInfiltrationGenerator::ComputeLumpedMass;
  using TumorEdemaInfiltrationGenerator::ImplicitDiffusion;
  using TumorEdemaInfiltrationGenerator::JacobiDiffusion;
  using TumorEdemaInfiltrationGenerator::m_DiffusionDiagonal;
  using TumorEdemaInfiltrationGenerator::m_ElementTensors;
  using TumorEdemaInfiltrationGenerator::m_FixedNodes;
  using TumorEdemaInfiltrationGenerator::m_GrowthRate;
  using TumorEdemaInfiltrationGenerator::m_Infiltration;
  using TumorEdemaInfiltrationGenerator::m_InfiltrationImage;
  using TumorEdemaInfiltrationGenerator::m_LumpedMass;
  using TumorEdemaInfiltrationGenerator::m_Mesh;
  using TumorEdemaInfiltrationGenerator::m_RasterValueImage;
  using TumorEdemaInfiltrationGenerator::m_RasterWeightImage;
  using TumorEdemaInfiltrationGenerator::ProductDiffusion;
  using TumorEdemaInfiltrationGenerator::ProductDiffusionNoDiagonal;
  using TumorEdemaInfiltrationGenerator::RasterizeInfiltration;
  using TumorEdemaInfiltrationGenerator::SolveGMRES;
  using TumorEdemaInfiltrationGenerator::UpdateInfiltration;

  /** Makes the grid the working mesh. */
  void SetWorkingMesh(vtkUnstructuredGrid * grid)
  {
    delete m_Mesh;
    m_Mesh = new LinearTetrahedralMesh;
    m_Mesh->SetVTKMesh(grid);
  }
  /** The label image alone, without the distance maps SetLabelImage derives. */
  void SetLabelsOnly(LabelImageType * labels) { m_LabelImage = labels; }
  /** Element tensors, lumped mass and diagonal, in the order the time loop needs them. */
  void Prepare()
  {
    this->ComputeElementDiffusionTensors();
    this->ComputeLumpedMass();
    this->ComputeDiffusionDiagonal();
  }
  unsigned                      Points() const { return static_cast<unsigned>(m_Mesh->GetNumberOfPoints()); }
  const LinearTetrahedralMesh & Mesh() const { return *m_Mesh; }
};

using LabelImage = itk::Image<unsigned char, 3>;
using FloatImageType = TumorMassEffectGenerator::FloatImageType;
using TensorImage = itk::Image<DiffusionTensor, 3>;


inline TensorImage::Pointer
MakeConstantTensorImage(const std::array<unsigned, 3> & size, const DiffusionTensor & tensor)
{
  return MakeImage<TensorImage>(size, { 1, 1, 1 }, { 0, 0, 0 }, [&](const TensorImage::IndexType &) { return tensor; });
}

/** A positive-definite tensor from the six components Dxx, Dxy, Dxz, Dyy, Dyz, Dzz. */
inline DiffusionTensor
MakeTensor(double xx, double xy, double xz, double yy, double yz, double zz)
{
  DiffusionTensor t;
  const double    c[6] = { xx, xy, xz, yy, yz, zz };
  for (unsigned k = 0; k < 6; ++k)
  {
    t.SetComponent(k, c[k]);
  }
  return t;
}

inline vnl_vector<float>
RandomVector(unsigned size, unsigned seed, float low = 0.0f, float high = 1.0f)
{
  std::mt19937                          generator(seed);
  std::uniform_real_distribution<float> value(low, high);
  vnl_vector<float>                     v(size);
  for (unsigned i = 0; i < size; ++i)
  {
    v[i] = value(generator);
  }
  return v;
}

/** Runs f with the toolkit's global default thread count set to n, and restores it. */
template<class F>
auto
WithThreads(unsigned n, F f)
{
  const unsigned saved = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(n);
  auto result = f();
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(saved);
  return result;
}

/** The message of a zel::Exception raised by f (the text after the location line). */
template<class F>
std::string
ExceptionMessage(F f)
{
  try
  {
    f();
  }
  catch (const zel::Exception & e)
  {
    const std::string text = e.what();
    const auto        lineBreak = text.find('\n');
    return lineBreak == std::string::npos ? text : text.substr(lineBreak + 1);
  }
  return "(no exception)";
}

inline bool
SameBits(const vnl_vector<float> & a, const vnl_vector<float> & b)
{
  return a.size() == b.size() &&
         std::equal(
           a.begin(), a.end(), b.begin(), [](float x, float y) { return std::memcmp(&x, &y, sizeof(float)) == 0; });
}

} // namespace quellix_test

#endif
