/*
 * Runs the mass-effect generator on small synthetic heads and checks its stages one by one and as
 * a whole. Tests of the whole set up labels, a lattice mesh, materials and pressure, call Update
 * and read the fields, the mesh or the log. Tests of single stages use the harness to install a
 * mesh and a displacement directly, then call the boundary conditions, rasterisation, field update
 * or mesh move alone. The random source, the log and the default thread count are shared by the
 * whole process, so the helpers seed or redirect them and the tests that change the thread count
 * put it back.
 */
#include "masseffect/TumorMassEffectGenerator.h"

#include "MassEffectFixtures.h"
#include "common/Exception.h"
#include "common/MersenneTwister.h"

#include <gtest/gtest.h>
#include <itkBSplineInterpolateImageFunction.h>
#include <itkDiscreteGaussianImageFilter.h>
#include <itkImageRegionConstIteratorWithIndex.h>
#include <itkMultiThreaderBase.h>
#include <itkSignedDanielssonDistanceMapImageFilter.h>
#include <vtkCellType.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace quellix_test;

namespace
{

using Field = TumorMassEffectGenerator::DisplacementFieldType;
using Spline = itk::BSplineInterpolateImageFunction<FloatImage, double, double>;

// The midpoint of the voxel centres, which run from 0 to 46 mm. It falls between voxels, at index
// 11.5 on each axis, so no voxel centre lies exactly on it.
const std::array<double, 3> Center = { 23, 23, 23 };

/** 24^3 voxels of 2 mm: a brain ball of radius 20 mm with a tumour ball at its centre. */
LabelImage::Pointer
StandardLabels(double tumorRadius = 5.0)
{
  // Labels are 5 in the tumour, 2 in the outer 3 mm of the brain, 1 in the rest of it and 0
  // outside. A tumour radius of 0 leaves label 5 out altogether.
  return MakeLabelImage(24, 2.0, BallBrain(Center, 20.0, Center, tumorRadius));
}

/** A 4 mm lattice over the image; its last layer (48.5 mm) lies outside it. */
vtkSmartPointer<vtkUnstructuredGrid>
StandardMesh()
{
  // 12 cells per axis give 13 points per axis, at 0.5, 4.5 and so on up to 48.5 mm.
  return MakeTetrahedralLattice(12, 12, 12, 4.0, { 0.5, 0.5, 0.5 });
}

/** The driver's materials and kappa on the standard fixture. */
void
SetUpStandard(TumorMassEffectGenerator & generator, LabelImage * labels, unsigned iterations, double pressure)
{
  // Mesh building draws from this shared source, so seeding it here gives each generator the same
  // start whatever ran before. Tests that compare runs with each other depend on this.
  MersenneTwister::GetGlobalInstance()->Seed(87584359);
  generator.SetBrainElasticity(0.000694, 0.4);
  generator.SetStiffTissueElasticity(0.2, 0.4);
  generator.SetKappa(100);
  generator.SetLabelImage(labels);
  generator.SetInitialMesh(StandardMesh());
  generator.SetInitialPressure(pressure);
  generator.SetNumberOfIterations(iterations);
}

// Runs f and returns the text of its zel::Exception. The fallback text matches none of the endings
// the tests look for, so a call that fails to throw fails the test. Exceptions of other types pass
// through.
std::string
ExceptionText(const std::function<void()> & f)
{
  try
  {
    f();
  }
  catch (const zel::Exception & e)
  {
    return e.what();
  }
  return "no exception";
}

bool
EndsWith(const std::string & text, const std::string & end)
{
  // The size test must come first: with a shorter text the subtraction would wrap round and
  // compare would throw.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string
TempFile(const char * name)
{
  // The process id keeps parallel test runs apart.
  return std::string(::testing::TempDir()) + "quellix_masseffect_" + std::to_string(getpid()) + "_" + name;
}

// The order is set before the image because SetInputImage computes the spline coefficients for the
// order in force at that moment.
Spline::Pointer
SplineOf(const FloatImage * map)
{
  auto spline = Spline::New();
  spline->SetSplineOrder(3);
  spline->SetInputImage(map);
  return spline;
}

// Inverts position = origin + index * spacing, so 23 mm at 2 mm spacing gives 11.5. It ignores the
// direction matrix and therefore suits the axis-aligned images made here.
Spline::ContinuousIndexType
IndexOf(const itk::ImageBase<3> * image, const double x[3])
{
  Spline::ContinuousIndexType index;
  for (unsigned d = 0; d < 3; ++d)
    index[d] = (x[d] - image->GetOrigin()[d]) / image->GetSpacing()[d];
  return index;
}

// Compares exactly, without a tolerance. A NaN differs from 0 and so makes the field count as not
// zero.
bool
IsZero(const Field * field)
{
  itk::ImageRegionConstIterator<Field> it(field, field->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
    if (it.Get()[0] != 0.0f || it.Get()[1] != 0.0f || it.Get()[2] != 0.0f)
      return false;
  return true;
}

} // namespace

// The checks come in a fixed order, labels before mesh, which is why the second message appears
// only once labels are set. Just the ends of the messages are compared, since other text precedes
// them.
TEST(TumorMassEffectGenerator, UpdateNeedsLabelsAMeshAndLabelsBelowSix)
{
  TumorMassEffectGenerator generator;
  EXPECT_TRUE(EndsWith(ExceptionText([&] { generator.Update(); }), "\nNo label image specified"));
  generator.SetLabelImage(StandardLabels());
  EXPECT_TRUE(EndsWith(ExceptionText([&] { generator.Update(); }), "\nInitial mesh not specified"));

  // A block of label 7 in the white matter, met by mesh points.
  auto                     withSeven = MakeLabelImage(24,
                                  2.0,
                                  [](double x, double y, double z) -> unsigned char
                                  {
                                    const unsigned char l = BallBrain(Center, 20.0, Center, 5.0)(x, y, z);
                                    // The block covers the voxel centres at x = 8, 10 and 12 mm
                                    // with y and z at 22, 24 and 26 mm. The lattice point (8.5,
                                    // 24.5, 24.5) falls in the voxel at (8, 24, 24), so a node
                                    // does meet label 7.
                                    return (l == 1 && x < 14 && y > 20 && y < 28 && z > 20 && z < 28) ? 7 : l;
                                  });
  TumorMassEffectGenerator seven;
  SetUpStandard(seven, withSeven, 1, 0.001);
  EXPECT_TRUE(EndsWith(ExceptionText([&] { seven.Update(); }), "\nUnexpected label value 7"));
}

TEST(TumorMassEffectGenerator, WithoutTumourItWarnsKeepsThePointsInTheImageAndDoesNotDeform)
{
  LogCapture       log(TempFile("no_tumour.log"));
  GeneratorHarness generator;
  SetUpStandard(generator, StandardLabels(0.0), 1, 0.001);
  // The mesh is made by a direct call first, so that m_Mesh can be inspected; after a full Update
  // it is null, as the test with zero iterations shows.
  generator.GenerateMesh();
  EXPECT_NE(log.Text().find(">->->- WARNING: no tumor region detected\n"), std::string::npos);

  // The lattice points with a coordinate of 48.5 mm lie beyond the last voxel
  // (46 mm + half a voxel); every other point is kept, none is added.
  unsigned inside = 0;
  auto     initial = generator.GetInitialMesh();
  for (vtkIdType i = 0; i < initial->GetNumberOfPoints(); ++i)
  {
    const double * x = initial->GetPoint(i);
    // Adds 1 for a point with all three coordinates below 47 mm. The lattice has 13^3 = 2197
    // points, of which 12^3 = 1728 pass, the highest kept coordinate being 44.5 mm.
    inside += x[0] < 47 && x[1] < 47 && x[2] < 47;
  }
  EXPECT_EQ(inside, 12U * 12U * 12U);
  EXPECT_EQ(generator.m_Mesh->GetNumberOfPoints(), inside);

  // The run continues: no surface, no force, no deformation.
  generator.Update();
  EXPECT_EQ(generator.m_SurfaceTriangles.GetSize(), 0U);
  EXPECT_EQ(generator.m_TumorCenters.GetSize(), 0U);
  EXPECT_TRUE(IsZero(generator.GetDeformationField()));
  EXPECT_TRUE(IsZero(generator.GetInverseDeformationField()));
}

// Each iteration multiplies the pressure by 0.95: 1, 0.95, 0.9025 kPa. The second case starts at
// 0.2 kPa and is raised to the floor of 0.5 kPa. GetPressure must still return the value that was
// set, so a second Update would start from the same pressure.
TEST(TumorMassEffectGenerator, PressureDecaysPerIterationWithAFloorAndIsRestored)
{
  struct Case
  {
    double       pressure;
    unsigned     iterations;
    const char * expected;
  };
  const Case cases[] = {
    { 0.001,
      3,
      "  * Deformation iteration 1\n    Computing surface forces with pressure = 1 kPa\n"
      "  * Deformation iteration 2\n    Computing surface forces with pressure = 0.95 kPa\n"
      "  * Deformation iteration 3\n    Computing surface forces with pressure = 0.9025 kPa\n" },
    { 0.0002, 1, "  * Deformation iteration 1\n    Computing surface forces with pressure = 0.5 kPa\n" },
  };
  for (const Case & c : cases)
  {
    // Declared before the generator, so it is destroyed after it and the log stays redirected for
    // the generator's whole life.
    LogCapture               log(TempFile("pressure.log"));
    TumorMassEffectGenerator generator;
    SetUpStandard(generator, StandardLabels(), c.iterations, c.pressure);
    generator.Update();
    // Equality, not a search: a run with a tumour may log nothing beyond these lines, and the log
    // must hold the lines of this case alone although both cases use one file name.
    EXPECT_EQ(log.Text(), c.expected);
    EXPECT_EQ(generator.GetPressure(), c.pressure);
    EXPECT_FALSE(IsZero(generator.GetInverseDeformationField()));
  }
}

namespace
{

/** Records the grid that GenerateMesh makes. */
class RecordingGenerator : public GeneratorHarness
{
public:
  // The base method must run first, because it creates m_Mesh. The smart pointer then holds its
  // own reference to the grid, which keeps it alive after Update has let go of m_Mesh.
  void GenerateMesh() override
  {
    GeneratorHarness::GenerateMesh();
    m_CutMesh = m_Mesh->GetVTKMesh();
  }
  vtkSmartPointer<vtkUnstructuredGrid> m_CutMesh;
};

} // namespace

TEST(TumorMassEffectGenerator, ZeroIterationsLeaveZeroFieldsAndTheCutMesh)
{
  RecordingGenerator generator;
  SetUpStandard(generator, StandardLabels(), 0, 0.001);
  generator.Update();
  ASSERT_TRUE(generator.m_CutMesh);
  // The same object, not an equal copy: without iterations the cut grid itself is handed out as
  // the deformed mesh.
  EXPECT_EQ(generator.GetDeformedMesh(), generator.m_CutMesh.GetPointer());
  EXPECT_EQ(generator.m_Mesh, nullptr);
  EXPECT_TRUE(IsZero(generator.GetDeformationField()));
  EXPECT_TRUE(IsZero(generator.GetInverseDeformationField()));
  EXPECT_EQ(generator.GetDeformationField()->GetLargestPossibleRegion(),
            generator.GetLabelImage()->GetLargestPossibleRegion());

  // The cut mesh: no initial point within 0.5 mm of the tumour, the cavity
  // lined with points on its boundary (tumour distance about 0).
  auto     tumorMap = SplineOf(generator.GetLabelDistanceMap(5, 5));
  unsigned lining = 0;
  for (vtkIdType i = 0; i < generator.m_CutMesh->GetNumberOfPoints(); ++i)
  {
    const double d =
      tumorMap->EvaluateAtContinuousIndex(IndexOf(generator.GetLabelImage(), generator.m_CutMesh->GetPoint(i)));
    // The two ranges overlap, so a point fails once it lies 0.7 mm or more inside the tumour.
    // Points on the cavity wall pass through the second range and are counted as lining.
    EXPECT_TRUE(d > 0.3 || std::abs(d) < 0.7) << "point " << i << " at tumour distance " << d;
    lining += std::abs(d) < 0.7;
  }
  EXPECT_GT(lining, 20U);
}

// The names run against intuition: GetInverseDeformationField returns the forward displacement,
// which points away from the tumour, and GetDeformationField the pull-back one, which points
// towards it.
TEST(TumorMassEffectGenerator, DisplacementsPushAwayFromTheTumour)
{
  TumorMassEffectGenerator generator;
  SetUpStandard(generator, StandardLabels(), 1, 0.002);
  generator.Update();

  // Near the tumour the forward field points outwards, the pull-back field inwards.
  double                                        forward = 0.0, pullBack = 0.0, largest = 0.0;
  // e and d cover fields of the same region, so advancing them together keeps both on the same
  // voxel.
  itk::ImageRegionConstIteratorWithIndex<Field> e(generator.GetInverseDeformationField(),
                                                  generator.GetInverseDeformationField()->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<Field>          d(generator.GetDeformationField(),
                                         generator.GetDeformationField()->GetLargestPossibleRegion());
  for (; !e.IsAtEnd(); ++e, ++d)
  {
    double r[3];
    // The images have origin 0 and 2 mm voxels, so index * 2 is the position in mm.
    for (unsigned k = 0; k < 3; ++k)
      r[k] = e.GetIndex()[k] * 2.0 - Center[k];
    const double distance = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    // Keeps a shell from the tumour surface at 5 mm out to 10 mm, where the push is expected to be
    // clear. The centre is left out as well, so the divisions by distance below never meet 0.
    if (distance < 5.0 || distance > 10.0)
      continue;
    // The dot product with r divided by its length is the radial component: positive outwards,
    // negative inwards. Only the sums are tested, so single voxels may deviate.
    forward += (e.Get()[0] * r[0] + e.Get()[1] * r[1] + e.Get()[2] * r[2]) / distance;
    pullBack += (d.Get()[0] * r[0] + d.Get()[1] * r[1] + d.Get()[2] * r[2]) / distance;
    largest = std::max(largest, static_cast<double>(e.Get().GetNorm()));
  }
  EXPECT_GT(forward, 0.0);
  EXPECT_LT(pullBack, 0.0);
  // The bounds in mm catch both a displacement that is practically absent and one that has blown
  // up.
  EXPECT_GT(largest, 0.1);
  EXPECT_LT(largest, 5.0);
}

// Node types are 0 for free, 1 for sliding on the brain surface, 2 for fixed and 3 for the tumour
// surface. The test recomputes the first three from the distance maps and compares point by point.
TEST(TumorMassEffectGenerator, NodesAreFixedOutsideSlidingOnTheSurfaceFreeAtTheCsf)
{
  // 1 mm voxels: a brain ball of radius 9 about (12, 12, 12) whose top holds a
  // CSF ball reaching through the brain surface.
  const std::array<double, 3> brain = { 12, 12, 12 }, csf = { 12, 12, 20 };
  // The brain reaches up to z = 21 mm and the CSF ball from 17 to 23 mm, so the CSF cuts the brain
  // surface and nodes near the cut meet both rules.
  auto                        labels = MakeLabelImage(24,
                               1.0,
                               [&](double x, double y, double z) -> unsigned char
                               {
                                 if (Distance(x, y, z, csf) <= 3.0)
                                   return 3;
                                 return Distance(x, y, z, brain) <= 9.0 ? 1 : 0;
                               });
  GeneratorHarness            generator;
  generator.SetLabelImage(labels);

  // Points only: a dense shell about the brain surface, the CSF ball's
  // surroundings, and three marked points.
  auto points = vtkSmartPointer<vtkPoints>::New();
  // vtkPoints stores floats by default; doubles keep the positions unrounded, so that the
  // expectations below are evaluated at the same places as the generator's.
  points->SetDataTypeToDouble();
  points->InsertNextPoint(-3, 12, 12); // outside the image
  points->InsertNextPoint(12, 12, 12); // deep inside
  points->InsertNextPoint(1, 1, 1);    // in the image, outside the brain
  // A fixed seed makes the cloud the same in each run, so the count thresholds below do not vary
  // from run to run.
  std::mt19937                           random(5);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int i = 0; i < 4000; ++i)
  {
    double       v[3] = { unit(random), unit(random), unit(random) };
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // r lies between 7.5 and 10.5 mm, within 1.5 mm of the brain surface at 9. Odd points subtract
    // 5, which gives 2.5 to 5.5 mm about the CSF ball of radius 3.
    const double r = 7.5 + 3.0 * (unit(random) + 1.0) / 2.0;
    const auto & c = i % 2 ? csf : brain;
    const double radius = i % 2 ? r - 5.0 : r;
    points->InsertNextPoint(
      c[0] + radius * v[0] / length, c[1] + radius * v[1] / length, c[2] + radius * v[2] / length);
  }
  auto grid = vtkSmartPointer<vtkUnstructuredGrid>::New();
  grid->SetPoints(points);
  // The grid has points but no cells, which is enough here because node types depend on positions
  // and labels alone.
  generator.SetCurrentGrid(grid);
  generator.ComputeBoundaryConditions();

  EXPECT_EQ(generator.m_NodeTypes[0], 2);
  EXPECT_EQ(generator.m_NodeTypes[1], 0);
  EXPECT_EQ(generator.m_NodeTypes[2], 2);
  // A point outside the image has no voxel to read and gets label 0.
  EXPECT_EQ(generator.m_NodeLabels[0], 0);
  EXPECT_EQ(generator.m_NodeLabels[1], 1);

  // Every point against the rules on the smoothed distance maps.
  auto     brainMap = SplineOf(generator.GetBrainDistanceMap());
  auto     csfMap = SplineOf(generator.GetLabelDistanceMap(3, 3));
  unsigned counts[4] = {}, freedAtCsf = 0;
  for (unsigned p = 0; p < generator.Points(); ++p)
  {
    const double * x = points->GetPoint(p);
    const auto     index = IndexOf(labels, x);
    // Stays 2 for a point outside the image, where no map can be evaluated.
    int            expected = 2;
    if (brainMap->IsInsideBuffer(index))
    {
      LabelImage::IndexType voxel;
      // Rounds to the nearest voxel, so index 3.6 gives 4. The inside test accepts indices from
      // -0.5 up to half a voxel past the last, hence the result stays in the image.
      for (unsigned d = 0; d < 3; ++d)
        voxel[d] = static_cast<long>(std::floor(index[d] + 0.5));
      const unsigned char label = labels->GetPixel(voxel);
      EXPECT_EQ(generator.m_NodeLabels[p], label) << "point " << p;
      const double d = brainMap->EvaluateAtContinuousIndex(index);
      // CSF is free wherever it lies. Elsewhere the brain distance decides: above 0.5 mm fixed,
      // within 0.5 mm sliding, deeper inside free.
      expected = label == 3 ? 0 : (d > 0.5 ? 2 : (std::abs(d) <= 0.5 ? 1 : 0));
      // The CSF boundary overrides the brain rule: a node 0.2 mm outside the brain would slide,
      // but at 0.4 mm from the CSF it becomes free.
      if (label != 3 && std::abs(csfMap->EvaluateAtContinuousIndex(index)) <= 0.5)
      {
        // Counts just the nodes whose type the rule changes, so the check below shows that the
        // override mattered and did not merely confirm free nodes.
        freedAtCsf += expected != 0;
        expected = 0;
      }
    }
    EXPECT_EQ(generator.m_NodeTypes[p], expected) << "point " << p;
    ++counts[generator.m_NodeTypes[p]];
  }
  EXPECT_GT(counts[1], 100U);
  EXPECT_GT(counts[2], 100U);
  EXPECT_GT(freedAtCsf, 5U) << "surface or outside points freed by the CSF boundary";
  EXPECT_EQ(counts[3], 0U) << "no tumour, no tumour surface";
  EXPECT_EQ(generator.m_SurfaceTriangles.GetSize(), 0U);

  // A point on label 7 fails.
  labels->SetPixel({ { 12, 12, 12 } }, 7);
  EXPECT_TRUE(EndsWith(ExceptionText([&] { generator.ComputeBoundaryConditions(); }), "\nUnexpected label value 7"));
}

// The two balls are well apart: the large one ends at x = 19.5 mm and the small one starts at 29
// mm. The small centre is listed first here, so the order of the result must come from the size.
TEST(TumorMassEffectGenerator, TwoTumoursGiveTwoCentresLargestFirstAndOutwardTriangles)
{
  const std::array<double, 3> small = { 33, 23, 23 }, large = { 13, 23, 23 };
  auto                        labels = MakeLabelImage(24,
                               2.0,
                               [&](double x, double y, double z) -> unsigned char
                               {
                                 if (Distance(x, y, z, small) <= 4.0 || Distance(x, y, z, large) <= 6.5)
                                   return 5;
                                 return Distance(x, y, z, Center) <= 20.0 ? 1 : 0;
                               });
  GeneratorHarness            generator;
  SetUpStandard(generator, labels, 1, 0.001);
  generator.SetUpMeshes();

  // The centroids of the voxels of each ball, the larger first.
  double                                             sums[2][3] = {};
  unsigned                                           counts[2] = {};
  itk::ImageRegionConstIteratorWithIndex<LabelImage> it(labels, labels->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    if (it.Get() != 5)
      continue;
    // The plane x = 23 mm separates the balls, so 0 is the large one and 1 the small one, the same
    // order in which the generator should list its centres.
    const unsigned b = it.GetIndex()[0] * 2.0 < 23 ? 0 : 1;
    for (unsigned d = 0; d < 3; ++d)
      sums[b][d] += it.GetIndex()[d] * 2.0;
    ++counts[b];
  }
  // Guards the comparison below, which pairs centre b with sum b and makes sense only if ball 0
  // really has more voxels.
  ASSERT_GT(counts[0], counts[1]);
  ASSERT_EQ(generator.m_TumorCenters.GetSize(), 2U);
  for (unsigned b = 0; b < 2; ++b)
    for (unsigned d = 0; d < 3; ++d)
      EXPECT_NEAR(generator.m_TumorCenters[b][d], sums[b][d] / counts[b], 1e-4) << b << " " << d;

  // Each triangle faces away from its nearer centre; both tumours have a surface.
  unsigned     perTumour[2] = {};
  const auto & mesh = *generator.m_CurrentMesh;
  for (unsigned t = 0; t < generator.m_SurfaceTriangles.GetSize(); ++t)
  {
    const auto & ids = generator.m_SurfaceTriangles[t].PointIds;
    double       p[3][3], centroid[3];
    for (unsigned k = 0; k < 3; ++k)
    {
      // A triangle may use tumour surface nodes only.
      EXPECT_EQ(generator.m_NodeTypes[ids[k]], 3);
      std::memcpy(p[k], mesh.GetPointCoordinates(ids[k]), sizeof(p[k]));
    }
    for (unsigned d = 0; d < 3; ++d)
      centroid[d] = (p[0][d] + p[1][d] + p[2][d]) / 3.0;
    // The cross product of the edges from corner 0 to corners 1 and 2. Its direction follows the
    // order of PointIds, so swapping two ids turns the normal round.
    const double n[3] = { (p[1][1] - p[0][1]) * (p[2][2] - p[0][2]) - (p[1][2] - p[0][2]) * (p[2][1] - p[0][1]),
                          (p[1][2] - p[0][2]) * (p[2][0] - p[0][0]) - (p[1][0] - p[0][0]) * (p[2][2] - p[0][2]),
                          (p[1][0] - p[0][0]) * (p[2][1] - p[0][1]) - (p[1][1] - p[0][1]) * (p[2][0] - p[0][0]) };
    double       distances[2];
    for (unsigned b = 0; b < 2; ++b)
    {
      const auto & c = generator.m_TumorCenters[b];
      distances[b] = Distance(centroid[0], centroid[1], centroid[2], { c[0], c[1], c[2] });
    }
    // A triangle is assigned by distance to the nearer centre, since it carries no tumour number
    // that this test could use.
    const unsigned b = distances[1] < distances[0] ? 1 : 0;
    const auto &   c = generator.m_TumorCenters[b];
    // The dot product is positive when the normal points away from the centre; 0 is accepted,
    // which covers a triangle without area.
    EXPECT_GE((centroid[0] - c[0]) * n[0] + (centroid[1] - c[1]) * n[1] + (centroid[2] - c[2]) * n[2], 0.0)
      << "triangle " << t;
    ++perTumour[b];
  }
  EXPECT_GT(perTumour[0], 10U);
  EXPECT_GT(perTumour[1], 10U);
}

// Checks both halves of the cache: the same labels give the same map object, and changed labels
// give a new one.
TEST(TumorMassEffectGenerator, DistanceMapsAreComputedOncePerLabelImage)
{
  auto             labels = StandardLabels();
  GeneratorHarness generator;
  generator.SetLabelImage(labels);
  // The smart pointer keeps this first map alive to the end. A later map therefore cannot reuse
  // its address, and comparing pointers tells reliably whether a new one was made.
  const FloatImage::Pointer tumour = generator.GetLabelDistanceMap(5, 5);
  EXPECT_EQ(generator.GetLabelDistanceMap(5, 5), tumour);
  // The range from 1 to 255 covers all tissue labels, which is the brain, so both calls must share
  // one map.
  EXPECT_EQ(generator.GetLabelDistanceMap(1, 255).GetPointer(), generator.GetBrainDistanceMap());

  // The mesh cut uses a float mask: the same distances as the label mask.
  auto mask = FloatImage::New();
  mask->SetRegions(labels->GetLargestPossibleRegion());
  mask->SetSpacing(labels->GetSpacing());
  mask->SetOrigin(labels->GetOrigin());
  mask->Allocate();
  itk::ImageRegionConstIterator<LabelImage> in(labels, labels->GetLargestPossibleRegion());
  itk::ImageRegionIterator<FloatImage>      out(mask, mask->GetLargestPossibleRegion());
  for (; !in.IsAtEnd(); ++in, ++out)
    out.Set(in.Get() == 5 ? 1.0f : 0.0f);
  auto distance = itk::SignedDanielssonDistanceMapImageFilter<FloatImage, FloatImage>::New();
  distance->SetInput(mask);
  distance->SetSquaredDistance(false);
  distance->SetUseImageSpacing(true);
  // Gives negative distances inside the tumour, the sign convention of the generator's maps.
  distance->SetInsideIsPositive(false);
  auto gaussian = itk::DiscreteGaussianImageFilter<FloatImage, FloatImage>::New();
  gaussian->SetInput(distance->GetOutput());
  // A variance of 0.25 is a standard deviation of 0.5 mm, because the filter measures in physical
  // units by default.
  gaussian->SetVariance(0.25);
  gaussian->Update();
  const std::size_t voxels = labels->GetLargestPossibleRegion().GetNumberOfPixels();
  // Compares bytes: the mask type must not change a single bit, or the mesh cut and the boundary
  // conditions would see different surfaces.
  EXPECT_EQ(std::memcmp(gaussian->GetOutput()->GetBufferPointer(), tumour->GetBufferPointer(), voxels * sizeof(float)),
            0);

  // A changed label image gets new maps.
  labels->Modified();
  const FloatImage::Pointer again = generator.GetLabelDistanceMap(5, 5);
  EXPECT_NE(again, tumour);
  EXPECT_EQ(std::memcmp(again->GetBufferPointer(), tumour->GetBufferPointer(), voxels * sizeof(float)), 0);

  // Labels edited in place, with neither a new image nor a new modification
  // time, get new maps too: the tumour grown by one voxel reaches further.
  LabelImage::IndexType grown = { { 0, 11, 11 } };
  // Walks along x until the next voxel is tumour. On this row the tumour starts at index 10, where
  // the centre is sqrt(9 + 1 + 1) = 3.3 mm away, so the walk stops at index 9.
  while (labels->GetPixel({ { grown[0] + 1, 11, 11 } }) != 5)
  {
    ++grown[0];
  }
  // Writing straight into the buffer leaves the modification time alone, so a cache that compared
  // times would return the old map.
  labels->GetBufferPointer()[labels->ComputeOffset(grown)] = 5;
  const FloatImage::Pointer edited = generator.GetLabelDistanceMap(5, 5);
  // The voxel was outside and is now part of the tumour, so its distance has to fall clearly.
  EXPECT_LT(edited->GetPixel(grown), tumour->GetPixel(grown) - 0.5f);

  // Released maps are made again, the same; the brain map stays.
  const FloatImage * kept = generator.GetBrainDistanceMap();
  generator.ReleaseLabelDistanceMaps();
  EXPECT_EQ(generator.GetBrainDistanceMap(), kept);
  const FloatImage::Pointer remade = generator.GetLabelDistanceMap(5, 5);
  // edited is still held here, so a different pointer proves that the map was computed again.
  EXPECT_NE(remade, edited);
  EXPECT_EQ(std::memcmp(remade->GetBufferPointer(), edited->GetBufferPointer(), voxels * sizeof(float)), 0);

  // The brain map: negative inside (about -20 mm at the centre), positive outside.
  // Voxels of the boundary layer (x = 4 mm on the axis through the centre) are
  // at 0; the approximate propagation underestimates deep inside.
  const FloatImage * brain = generator.GetBrainDistanceMap();
  // Index 1 lies at x = 2 mm, 21 mm from the centre plane and thus outside; index 4 is two voxels
  // of 2 mm further in than the boundary voxel, hence -4.
  EXPECT_NEAR(brain->GetPixel({ { 2, 11, 11 } }), 0.0, 0.05);
  EXPECT_NEAR(brain->GetPixel({ { 4, 11, 11 } }), -4.0, 0.1);
  EXPECT_NEAR(brain->GetPixel({ { 1, 11, 11 } }), 2.0, 0.1);
  EXPECT_LT(brain->GetPixel({ { 11, 11, 11 } }), -14.0);
  EXPECT_GT(brain->GetPixel({ { 1, 1, 1 } }), 10.0);
}

namespace
{

/** Labels 1 on n^3 voxels of 1 mm with the given origin, one background voxel at (1, 1, 1). */
LabelImage::Pointer
RasterLabels(const std::array<double, 3> & origin, unsigned n = 14)
{
  // Everything else is tissue, so a zero in the result comes from the cells or from the one
  // background voxel, never from the head's shape.
  auto labels = MakeLabelImage(
    n, 1.0, [](double, double, double) -> unsigned char { return 1; }, origin);
  labels->SetPixel({ { 1, 1, 1 } }, 0);
  return labels;
}

/** The unit corner tetrahedron scaled by 10 and (two) its mirror across the face x + y + z = 10. */
vtkSmartPointer<vtkUnstructuredGrid>
CornerTetrahedra(bool two)
{
  auto points = vtkSmartPointer<vtkPoints>::New();
  points->SetDataTypeToDouble();
  points->InsertNextPoint(0, 0, 0);
  points->InsertNextPoint(10, 0, 0);
  points->InsertNextPoint(0, 10, 0);
  points->InsertNextPoint(0, 0, 10);
  points->InsertNextPoint(10, 10, 10);
  auto grid = vtkSmartPointer<vtkUnstructuredGrid>::New();
  grid->SetPoints(points);
  // Both cells use points 1, 2 and 3, the face x + y + z = 10, and differ in the fourth corner:
  // the origin or (10, 10, 10). With one cell, point 4 remains in the grid unused.
  const vtkIdType first[4] = { 0, 1, 2, 3 }, second[4] = { 4, 1, 2, 3 };
  grid->InsertNextCell(VTK_TETRA, 4, first);
  if (two)
    grid->InsertNextCell(VTK_TETRA, 4, second);
  return grid;
}

/** A linear displacement, reproduced exactly by the interpolation. */
std::array<double, 3>
Linear(const double x[3])
{
  // At (2, 3, 5) this gives (1.2, -0.6, 2.0).
  return { 0.1 * x[0] + 1.0, -0.2 * x[1], 0.3 * x[2] + 0.5 };
}

// Needs the current grid in place first, since the matrix gets one row per mesh point, in the
// order of the point ids.
void
SetLinearDisplacement(GeneratorHarness & generator)
{
  const unsigned n = generator.Points();
  generator.m_Displacement.set_size(n, 3);
  for (unsigned p = 0; p < n; ++p)
  {
    const auto u = Linear(generator.m_CurrentMesh->GetPointCoordinates(p));
    for (unsigned d = 0; d < 3; ++d)
      generator.m_Displacement(p, d) = static_cast<float>(u[d]);
  }
}

} // namespace

// The four barycentric coordinates of a voxel add up to 1 in each cell, so the weight counts the
// cells that hold it. A cell accepts coordinates down to about -0.01: at x = 10.05 the first is 1
// - 1.005 = -0.005 and counts, at x = 10.2 it is -0.02 and does not.
TEST(TumorMassEffectGenerator, RasterisationAveragesTheCellsThatHoldAVoxel)
{
  struct Case
  {
    const char *          what;
    bool                  twoCells;
    std::array<double, 3> origin;
    LabelImage::IndexType voxel;
    float                 weight; // 0: the voxel stays zero
  };
  const Case cases[] = {
    { "on the shared face: both cells", true, { 0, 0, 0 }, { { 2, 3, 5 } }, 2.0f },
    { "inside the first cell only", true, { 0, 0, 0 }, { { 2, 3, 1 } }, 1.0f },
    { "inside the second cell only", true, { 0, 0, 0 }, { { 5, 5, 5 } }, 1.0f },
    { "0.005 outside the cell", false, { 0.05, 0, 0 }, { { 10, 0, 0 } }, 1.0f },
    { "0.02 outside the cell", false, { 0.2, 0, 0 }, { { 10, 0, 0 } }, 0.0f },
    { "0.02 outside the cell, on another axis", false, { 0, 0, 0.2 }, { { 3, 3, 4 } }, 0.0f },
    { "background inside the cell", false, { 0, 0, 0 }, { { 1, 1, 1 } }, 0.0f },
    { "beyond both cells", true, { 0, 0, 0 }, { { 13, 13, 13 } }, 0.0f },
  };
  for (const Case & c : cases)
  {
    GeneratorHarness generator;
    generator.SetLabelImage(RasterLabels(c.origin));
    generator.SetCurrentGrid(CornerTetrahedra(c.twoCells));
    SetLinearDisplacement(generator);
    auto u = generator.CreateDisplacementImage();
    // The fill value differs from anything expected, so a voxel that the rasterisation leaves
    // untouched shows up, also where the result must be zero.
    u->FillBuffer(itk::Vector<float, 3>(9.0f));
    generator.RasterizeDisplacement(u);

    const auto   value = u->GetPixel(c.voxel);
    const double x[3] = { c.voxel[0] + c.origin[0], c.voxel[1] + c.origin[1], c.voxel[2] + c.origin[2] };
    const auto   expected = Linear(x);
    EXPECT_NEAR(generator.m_RasterWeights->GetPixel(c.voxel), c.weight, 1e-5) << c.what;
    // The mean over two cells equals the value from one, since both reproduce the linear function
    // on their shared face.
    for (unsigned d = 0; d < 3; ++d)
      EXPECT_NEAR(value[d], c.weight > 0 ? expected[d] : 0.0, 1e-5) << c.what << ", component " << d;
  }
}

// Runs one grid and one displacement with several thread counts and once without row clipping. The
// first result is checked against a direct sum over the cells, and the others must match it byte
// for byte.
TEST(TumorMassEffectGenerator, RasterisationIsTheSameForAnyThreadCountAndWithoutRowClipping)
{
  // An irregular lattice reaching beyond the image, plus one flat cell.
  auto                                   labels = StandardLabels();
  auto                                   grid = MakeTetrahedralLattice(9, 8, 10, 5.0, { 1.3, 2.1, 0.4 });
  std::mt19937                           jitter(11);
  std::uniform_real_distribution<double> offset(-1.0, 1.0);
  for (vtkIdType i = 0; i < grid->GetNumberOfPoints(); ++i)
  {
    const double * x = grid->GetPoint(i);
    // Adds up to 1 mm of jitter per axis and shifts the lattice 4 mm in z, which carries its top
    // beyond the image.
    grid->GetPoints()->SetPoint(i, x[0] + offset(jitter), x[1] + offset(jitter), x[2] + offset(jitter) + 4.0);
  }
  const vtkIdType flat[4] = { 0, 1, 10, 11 };
  grid->InsertNextCell(VTK_TETRA, 4, flat);
  // Puts points 1, 10 and 11 on a 5 mm square with point 0, all at one z. The added cell then has
  // no volume, and the rasterisation must cope with it; neighbouring cells that use these points
  // change shape too.
  grid->GetPoints()->SetPoint(11, grid->GetPoint(0)[0] + 5, grid->GetPoint(0)[1] + 5, grid->GetPoint(0)[2]);
  grid->GetPoints()->SetPoint(1, grid->GetPoint(0)[0] + 5, grid->GetPoint(0)[1], grid->GetPoint(0)[2]);
  grid->GetPoints()->SetPoint(10, grid->GetPoint(0)[0], grid->GetPoint(0)[1] + 5, grid->GetPoint(0)[2]);

  std::vector<Field::Pointer> results;
  // The default is global to the process and must be restored after the loop, or later tests would
  // run with another thread count.
  const unsigned              saved = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  // 1 and 2 threads run 2 workers, 8 run 6, 16 run 12; the last run visits
  // every voxel of each cell's box.
  const std::pair<unsigned, bool> runs[] = { { 1, true }, { 2, true }, { 8, true }, { 16, true }, { 2, false } };
  for (const auto & [threads, clip] : runs)
  {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
    GeneratorHarness generator;
    generator.m_ClipRasterRows = clip;
    generator.SetLabelImage(labels);
    generator.SetCurrentGrid(grid);
    // Seeded anew in each run, so all runs rasterise the same displacement.
    std::mt19937                          random(3);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    generator.m_Displacement.set_size(generator.Points(), 3);
    for (unsigned i = 0; i < generator.m_Displacement.size(); ++i)
      generator.m_Displacement.data_block()[i] = value(random);
    results.push_back(generator.CreateDisplacementImage());
    generator.RasterizeDisplacement(results.back());

    // One reference check is enough, because the other runs are compared with this result
    // afterwards.
    if (threads == 1)
    {
      // Against the mean of the interpolations over the containing cells.
      const auto &          mesh = *generator.m_CurrentMesh;
      LabelImage::IndexType probes[] = { { { 11, 11, 11 } }, { { 5, 9, 12 } }, { { 17, 3, 14 } }, { { 20, 20, 8 } } };
      for (const auto & voxel : probes)
      {
        double            sum[3] = {}, weight = 0.0;
        vnl_vector<float> x(3);
        for (unsigned d = 0; d < 3; ++d)
          x[d] = static_cast<float>(voxel[d] * 2.0);
        for (unsigned c = 0; c < mesh.GetNumberOfCells(); ++c)
        {
          const vnl_vector<float> b = mesh.ComputeBarycentricCoordinates(c, x);
          // The same tolerance as the rasterisation: a voxel slightly outside a cell still counts
          // as inside it.
          if (b.min_value() < -0.01f)
            continue;
          // Adds the interpolated displacement and the coordinates themselves. Dividing by their
          // sum gives the mean over the containing cells, so a voxel on a shared face is not
          // counted double.
          for (unsigned k = 0; k < 4; ++k)
          {
            for (unsigned d = 0; d < 3; ++d)
              sum[d] += b[k] * generator.m_Displacement(mesh.GetCellPointIds(c)[k], d);
            weight += b[k];
          }
        }
        // Background voxels and voxels that no cell holds must be zero; the threshold also avoids
        // a division by 0.
        const bool brain = labels->GetPixel(voxel) != 0 && weight >= 1e-20;
        for (unsigned d = 0; d < 3; ++d)
          EXPECT_NEAR(results.back()->GetPixel(voxel)[d], brain ? sum[d] / weight : 0.0, 1e-4);
      }
    }
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(saved);
  EXPECT_FALSE(IsZero(results[0]));
  const std::size_t bytes = results[0]->GetLargestPossibleRegion().GetNumberOfPixels() * sizeof(Field::PixelType);
  // Floating-point sums depend on their order, so equal bytes mean that contributions are added in
  // the same order for any number of workers.
  for (std::size_t t = 1; t < results.size(); ++t)
    EXPECT_EQ(std::memcmp(results[0]->GetBufferPointer(), results[t]->GetBufferPointer(), bytes), 0) << "run " << t;
}

// Covers the two roles of the fields: field accumulates over the increments, while inverse is
// overwritten by each one.
TEST(TumorMassEffectGenerator, FieldsAddTheInversesAndKeepTheLastIncrement)
{
  GeneratorHarness generator;
  generator.SetLabelImage(StandardLabels());
  generator.SetCurrentGrid(StandardMesh());
  const std::size_t voxels = generator.GetLabelImage()->GetLargestPossibleRegion().GetNumberOfPixels();
  const std::size_t bytes = voxels * sizeof(Field::PixelType);

  // A zero displacement: a zero work image, the field unchanged, a zero inverse field.
  generator.m_Displacement.set_size(generator.Points(), 3);
  generator.m_Displacement.fill(0.0f);
  auto work = generator.CreateDisplacementImage();
  work->FillBuffer(itk::Vector<float, 3>(1.0f));
  generator.RasterizeDisplacement(work);
  EXPECT_TRUE(IsZero(work));

  auto                                     field = generator.CreateDisplacementImage();
  auto                                     inverse = generator.CreateDisplacementImage();
  itk::ImageRegionIteratorWithIndex<Field> it(field, field->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    itk::Vector<float, 3> v;
    // A field that varies from voxel to voxel, for example (0.12, 0.01, -0.1) at index (12, 11,
    // 10), so that any shift or resampling would change it.
    for (unsigned d = 0; d < 3; ++d)
      v[d] = 0.01f * it.GetIndex()[d] - 0.1f * d;
    it.Set(v);
  }
  // A value that must disappear, which shows that the update replaces this field instead of adding
  // to it.
  inverse->FillBuffer(itk::Vector<float, 3>(3.0f));
  std::vector<char> before(bytes);
  std::memcpy(before.data(), field->GetBufferPointer(), bytes);
  generator.UpdateDeformationFields(field, inverse, work);
  EXPECT_EQ(std::memcmp(before.data(), field->GetBufferPointer(), bytes), 0);
  EXPECT_TRUE(IsZero(inverse));

  // Two uniform increments: the inverse field holds the (blurred) last one,
  // the field the sum of the inverses, about minus the sum of the shifts.
  field->FillBuffer(itk::Vector<float, 3>(0.0f));
  itk::Vector<float, 3> shift(0.0f);
  shift[0] = 0.6f;
  work->FillBuffer(shift);
  generator.UpdateDeformationFields(field, inverse, work);
  // The second increment runs along y alone. If the inverse field accumulated, the 0.6 of the
  // first one would still be there in x.
  shift[0] = 0.0f;
  shift[1] = 0.4f;
  work->FillBuffer(shift);
  generator.UpdateDeformationFields(field, inverse, work);
  // A voxel well inside the image, where blurring a uniform field changes nothing and the edges
  // have no influence.
  const LabelImage::IndexType inner = { { 12, 11, 10 } };
  for (unsigned d = 0; d < 3; ++d)
  {
    EXPECT_NEAR(inverse->GetPixel(inner)[d], shift[d], 1e-6) << d;
    // The tolerance is wider than for the last increment, because the inverses are computed values
    // and two of them are added.
    EXPECT_NEAR(field->GetPixel(inner)[d], d == 0 ? -0.6 : (d == 1 ? -0.4 : 0.0), 2e-3) << d;
  }
}

TEST(TumorMassEffectGenerator, MovingTheMeshKeepsItsPointsAndTheirOrder)
{
  GeneratorHarness generator;
  generator.SetLabelImage(StandardLabels());
  generator.SetCurrentGrid(StandardMesh());
  const unsigned      n = generator.Points();
  std::vector<double> before(3 * n);
  // Copies all points from the address of the first one, which relies on the coordinates lying in
  // one block of doubles, three per point.
  std::memcpy(before.data(), generator.m_CurrentMesh->GetPointCoordinates(0), before.size() * sizeof(double));
  generator.m_NodeTypes.assign(n, 0);
  // Every third point is fixed and must stay although it has a displacement.
  for (unsigned p = 0; p < n; p += 3)
    generator.m_NodeTypes[p] = 2;
  generator.m_Displacement.set_size(n, 3);
  for (unsigned p = 0; p < n; ++p)
  {
    generator.m_Displacement(p, 0) = 1.5f;
    generator.m_Displacement(p, 1) = 0.0f;
    generator.m_Displacement(p, 2) = -1.0f;
  }

  generator.MoveMesh();
  // The loop below uses the old ids on the new mesh, so the number of points has to match before
  // anything else is compared.
  ASSERT_EQ(generator.Points(), n);
  // The rebuilt mesh jitters every coordinate by at most 0.1 mm.
  unsigned moved = 0, held = 0;
  for (unsigned p = 0; p < n; ++p)
  {
    const double * x = &before[3 * p];
    const double   q[3] = { x[0] + 1.5, x[1], x[2] - 1.0 };
    // The distance is taken at the target, not at the start. The point (24.5, 24.5, 24.5) would go
    // to (26, 24.5, 23.5), 3.4 mm from the centre, and moves; (44.5, 24.5, 24.5) would end about
    // 23 mm away, outside the brain, and stays.
    const double   r = Distance(q[0], q[1], q[2], Center);
    bool           moves;
    if (generator.m_NodeTypes[p] == 2 || r > 21.0)
      moves = false;
    else if (r < 17.0)
      moves = true;
    else
      continue; // within a voxel or two of the brain boundary
    const double * y = generator.m_CurrentMesh->GetPointCoordinates(p);
    // Held points get the tolerance too, since the jitter applies to them as well. The extra 1e-9
    // absorbs rounding.
    for (unsigned d = 0; d < 3; ++d)
      EXPECT_NEAR(y[d], moves ? q[d] : x[d], 0.1 + 1e-9) << "point " << p;
    ++(moves ? moved : held);
  }
  EXPECT_GT(moved, 100U);
  EXPECT_GT(held, 100U);
  EXPECT_GT(generator.m_CurrentMesh->GetNumberOfCells(), 0U);
}

namespace
{

/** What the solvers of one iteration meet: the current mesh's cells and point
 * positions, the node labels, and the element labels left by the solvers of
 * the iteration before. */
struct IterationState
{
  std::vector<std::vector<vtkIdType>> Cells;
  std::vector<double>                 Points;
  std::vector<unsigned char>          NodeLabels;
  std::vector<unsigned char>          ElementLabels;
};

// A std::vector can be compared with == and printed by the test macros.
std::vector<unsigned char>
Copy(const DynArray<unsigned char> & labels)
{
  std::vector<unsigned char> copy;
  for (unsigned i = 0; i < labels.GetSize(); ++i)
    copy.push_back(labels[i]);
  return copy;
}

/** Records the state at the start of every iteration (forces come first). */
class IterationRecorder : public GeneratorHarness
{
public:
  // Takes the snapshot before calling the base method, so it shows the state that the iteration
  // starts from.
  void ComputeForces(vnl_matrix<float> & forces) override
  {
    IterationState        state;
    vtkUnstructuredGrid * grid = m_CurrentMesh->GetVTKMesh();
    auto                  ids = vtkSmartPointer<vtkIdList>::New();
    for (vtkIdType c = 0; c < grid->GetNumberOfCells(); ++c)
    {
      grid->GetCellPoints(c, ids);
      state.Cells.emplace_back(ids->begin(), ids->end());
    }
    // The coordinates are copied because the mesh is replaced when it moves.
    const double * x = m_CurrentMesh->GetPointCoordinates(0);
    state.Points.assign(x, x + 3 * m_CurrentMesh->GetNumberOfPoints());
    state.NodeLabels = Copy(m_NodeLabels);
    // At this point the array still holds what the previous iteration's solvers wrote, and nothing
    // in the first iteration.
    state.ElementLabels = Copy(m_ElementLabels);
    m_States.push_back(state);
    GeneratorHarness::ComputeForces(forces);
  }
  std::vector<IterationState> m_States;
};

/** Per cell the most frequent node label, the smallest on a tie. */
std::vector<unsigned char>
MajorityLabels(const std::vector<std::vector<vtkIdType>> & cells, const std::vector<unsigned char> & nodeLabels)
{
  std::vector<unsigned char> labels;
  for (const auto & cell : cells)
  {
    // One counter for each value an unsigned char can take, so no label can index past the end.
    unsigned count[256] = {};
    for (vtkIdType id : cell)
      ++count[nodeLabels[static_cast<std::size_t>(id)]];
    unsigned best = 0;
    for (unsigned label = 1; label < 256; ++label)
      if (count[label] > count[best])
        best = label;
    labels.push_back(static_cast<unsigned char>(best));
  }
  return labels;
}

} // namespace

// The solvers of every iteration label the cells of the mesh as it stands
// then: after a move the points carry the node labels they were given at the
// start, and the new cells take their majority.
TEST(TumorMassEffectGenerator, ElementLabelsFollowTheMovedMeshFromTheNodeLabels)
{
  IterationRecorder generator;
  // Two iterations are needed, since the first one still runs on the unmoved mesh.
  SetUpStandard(generator, StandardLabels(), 2, 0.004);
  generator.Update();
  ASSERT_EQ(generator.m_States.size(), 2U);
  const IterationState & first = generator.m_States[0];
  const IterationState & moved = generator.m_States[1];

  // The move re-tetrahedralised the mesh so that the labels of the first
  // cells no longer fit: labels kept from the first iteration would be caught.
  const std::vector<unsigned char> firstLabels = MajorityLabels(first.Cells, first.NodeLabels);
  // Uses the new cells with the node labels of the start, which is the rule under test.
  const std::vector<unsigned char> movedLabels = MajorityLabels(moved.Cells, first.NodeLabels);
  ASSERT_NE(first.Cells, moved.Cells);
  // If both lists were equal, stale labels would pass unnoticed, so the test stops here instead of
  // proving nothing.
  ASSERT_NE(firstLabels, movedLabels);

  EXPECT_TRUE(first.ElementLabels.empty());
  // The second iteration starts with the labels of the old cells, and its solvers replace them
  // with those of the moved cells, as the next line checks.
  EXPECT_EQ(moved.ElementLabels, firstLabels);
  EXPECT_EQ(Copy(generator.m_ElementLabels), movedLabels);

  // Node labels stay with the point ids; some moved points now lie in a voxel
  // of another label, which a fresh lookup would give them.
  EXPECT_EQ(moved.NodeLabels, first.NodeLabels);
  const LabelImage * labels = generator.GetLabelImage();
  unsigned           relabelled = 0;
  for (std::size_t p = 0; p < moved.NodeLabels.size(); ++p)
  {
    LabelImage::IndexType       index;
    // Each point takes three consecutive doubles, so point p starts at 3 * p.
    const itk::Point<double, 3> x(&moved.Points[3 * p]);
    // False for a point that has left the image, which has no voxel to compare with.
    if (labels->TransformPhysicalPointToIndex(x, index))
      relabelled += labels->GetPixel(index) != first.NodeLabels[p];
  }
  // Without such a point, keeping the labels and looking them up again would give the same result,
  // and the comparison above would tell nothing.
  EXPECT_GT(relabelled, 0U);
}

// One thread runs the tetrahedralisations alone in the old order; more threads
// compute the boundary conditions' splines and the field updates beside them.
// Both must give the same fields and mesh, bit for bit, and leave the random
// source at the same draw.
TEST(TumorMassEffectGenerator, UpdateIsTheSameWhenTheTetrahedralisationRunsBesideOtherWork)
{
  const unsigned saved = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  // The smart pointers keep the two fields alive after the generator of their run is destroyed at
  // the end of the loop body.
  struct Result
  {
    Field::Pointer      Forward;
    Field::Pointer      Inverse;
    std::vector<double> Points;
    uint32_t            NextDraw;
  };
  std::vector<Result> results;
  auto                labels = StandardLabels();
  for (const unsigned threads : { 1u, 2u, 8u })
  {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
    TumorMassEffectGenerator generator;
    // Reseeds the random source, so each thread count starts from the same draw.
    SetUpStandard(generator, labels, 2, 0.002);
    generator.Update();
    // Takes one number after Update. It agrees between runs if each has left the source in the
    // same state, so a thread that made an extra draw would be noticed.
    Result result{ generator.GetDeformationField(), generator.GetInverseDeformationField(), {},
                   MersenneTwister::GetGlobalInstance()->RandomInteger() };
    vtkUnstructuredGrid * mesh = generator.GetDeformedMesh();
    for (vtkIdType p = 0; p < mesh->GetNumberOfPoints(); ++p)
      for (unsigned d = 0; d < 3; ++d)
        result.Points.push_back(mesh->GetPoint(p)[d]);
    results.push_back(result);
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(saved);
  // Fields that are zero everywhere would agree trivially, so the run must have deformed
  // something.
  ASSERT_FALSE(IsZero(results[0].Inverse));
  const std::size_t bytes = results[0].Forward->GetLargestPossibleRegion().GetNumberOfPixels() * sizeof(Field::PixelType);
  for (std::size_t t = 1; t < results.size(); ++t)
  {
    EXPECT_EQ(std::memcmp(results[0].Forward->GetBufferPointer(), results[t].Forward->GetBufferPointer(), bytes), 0);
    EXPECT_EQ(std::memcmp(results[0].Inverse->GetBufferPointer(), results[t].Inverse->GetBufferPointer(), bytes), 0);
    EXPECT_EQ(results[0].Points, results[t].Points);
    EXPECT_EQ(results[0].NextDraw, results[t].NextDraw);
  }
}
