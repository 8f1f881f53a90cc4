#ifndef quellix_tests_masseffect_MassEffectFixtures_h
#define quellix_tests_masseffect_MassEffectFixtures_h

// Small label images and meshes for the mass-effect generator's tests and
// benchmarks: a ball-shaped brain with a tumour, lattice meshes, and a
// harness that opens the generator's state.

#include "../mesh/TetrahedralLattice.h"
#include "common/Log.h"
#include "masseffect/TumorMassEffectGenerator.h"

#include <itkImageRegionIteratorWithIndex.h>

#include <array>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace quellix_test
{

using LabelImage = itk::Image<unsigned char, 3>;

/** A label image of n^3 voxels whose label at each voxel centre is f(position). */
inline LabelImage::Pointer
MakeLabelImage(unsigned                                                     n,
               double                                                       spacing,
               const std::function<unsigned char(double, double, double)> & f,
               const std::array<double, 3> &                                origin = { 0, 0, 0 })
{
  return MakeImageOfPositions<LabelImage>({ n, n, n }, spacing, origin, f);
}

inline double
Distance(double x, double y, double z, const std::array<double, 3> & c)
{
  return std::sqrt((x - c[0]) * (x - c[0]) + (y - c[1]) * (y - c[1]) + (z - c[2]) * (z - c[2]));
}

/** A brain ball (white matter, gray rim) with a tumour ball inside. */
inline std::function<unsigned char(double, double, double)>
BallBrain(const std::array<double, 3> & center,
          double                        brainRadius,
          const std::array<double, 3> & tumor,
          double                        tumorRadius)
{
  return [=](double x, double y, double z) -> unsigned char
  {
    if (tumorRadius > 0 && Distance(x, y, z, tumor) <= tumorRadius)
      return 5;
    const double r = Distance(x, y, z, center);
    if (r > brainRadius)
      return 0;
    return r > brainRadius - 3.0 ? 2 : 1;
  };
}

/** Opens the generator's state to the tests. */
class GeneratorHarness : public TumorMassEffectGenerator
{
public:
  using TumorMassEffectGenerator::CreateDisplacementImage;
  using TumorMassEffectGenerator::GetLabelDistanceMap;
  using TumorMassEffectGenerator::ReleaseLabelDistanceMaps;
  using TumorMassEffectGenerator::m_ClipRasterRows;
  using TumorMassEffectGenerator::m_CurrentMesh;
  using TumorMassEffectGenerator::m_Displacement;
  using TumorMassEffectGenerator::m_ElementLabels;
  using TumorMassEffectGenerator::m_Mesh;
  using TumorMassEffectGenerator::m_NodeLabels;
  using TumorMassEffectGenerator::m_NodeTypes;
  using TumorMassEffectGenerator::m_RasterWeights;
  using TumorMassEffectGenerator::m_SurfaceTriangles;
  using TumorMassEffectGenerator::m_TumorCenters;

  /** Makes the grid the current mesh (shared, element data computed). */
  void SetCurrentGrid(vtkUnstructuredGrid * grid)
  {
    delete m_CurrentMesh;
    m_CurrentMesh = new LinearTetrahedralMesh;
    m_CurrentMesh->SetVTKMesh(grid);
  }
  /** GenerateMesh, then the current mesh on its grid, centres and boundary conditions. */
  void SetUpMeshes()
  {
    GenerateMesh();
    SetCurrentGrid(m_Mesh->GetVTKMesh());
    ComputeTumorCenters();
    ComputeBoundaryConditions();
  }
  unsigned Points() const { return static_cast<unsigned>(m_CurrentMesh->GetNumberOfPoints()); }
};

/** Sends the log to a file for the lifetime of the object and reads it back. */
class LogCapture
{
public:
  explicit LogCapture(const std::string & fileName)
    : m_FileName(fileName)
  {
    Log::GetInstance()->SetOutputFileName(m_FileName.c_str());
    Log::GetInstance()->SetEchoFlag(false);
  }
  ~LogCapture() { Log::GetInstance()->SetEchoFlag(true); }
  std::string Text() const
  {
    std::ifstream     in(m_FileName);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

private:
  std::string m_FileName;
};

} // namespace quellix_test

#endif
