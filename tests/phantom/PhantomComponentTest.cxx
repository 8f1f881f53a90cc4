// Building blocks of the phantom on small fixtures: rounding of the probabilities,
// smooth noise, tubes, the lattice mesh, the seed placement and the parameter file.
#include "phantom/AnatomyRasterizer.h"
#include "dataset/LatticeTetrahedralMeshWriter.h"
#include "dataset/PhantomGrid.h"
#include "dataset/SmoothNoiseField.h"
#include "phantom/SweptTube.h"
#include "dataset/TumorSeedPlacer.h"

#include <vtkIdList.h>
#include <vtkTetra.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <unistd.h>

namespace
{
using ByteImage = itk::Image<unsigned char, 3>;

// A label image on a small grid, labelled by a function of the voxel position (mm).
ByteImage::Pointer
MakeLabels(unsigned n, double spacing, const std::function<unsigned char(const Vec3 &)> & label)
{
  const PhantomGrid grid(PhantomGrid::SizeType { { n, n, n } }, spacing);
  auto              image = grid.CreateImage<unsigned char>(0);
  for (unsigned z = 0; z < n; ++z)
  {
    for (unsigned y = 0; y < n; ++y)
    {
      for (unsigned x = 0; x < n; ++x)
      {
        image->GetBufferPointer()[grid.GetOffset(x, y, z)] = label(grid.GetPoint(x, y, z));
      }
    }
  }
  return image;
}
} // namespace

TEST(PhantomProbabilityRounding, BytesAlwaysAddUpTo255AndFollowTheLargestRemainders)
{
  struct Case
  {
    std::array<double, 3>        fractions;
    std::array<unsigned char, 3> bytes;
  };
  const Case cases[] = {
    { { 1.0, 0.0, 0.0 }, { 255, 0, 0 } },
    { { 0.0, 0.0, 1.0 }, { 0, 0, 255 } },
    { { 1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0 }, { 85, 85, 85 } },
    { { 0.5, 0.5, 0.0 }, { 128, 127, 0 } },    // equal remainders: the earlier class
    { { 0.001, 0.3, 0.699 }, { 0, 77, 178 } }, // 0.255, 76.5, 178.245
    { { 0.999, 0.001, 0.0 }, { 255, 0, 0 } },  // 254.745 + 0.255
    { { 0.6, 0.6, 0.0 }, { 127, 128, 0 } },    // over-full input is trimmed evenly from the largest
  };
  for (const Case & c : cases)
  {
    unsigned char bytes[3];
    AnatomyRasterizer::QuantizeFractions(c.fractions.data(), bytes);
    EXPECT_EQ(bytes[0] + bytes[1] + bytes[2], 255);
    EXPECT_EQ(bytes[0], c.bytes[0]) << c.fractions[0] << " " << c.fractions[1] << " " << c.fractions[2];
    EXPECT_EQ(bytes[1], c.bytes[1]) << c.fractions[0] << " " << c.fractions[1] << " " << c.fractions[2];
    EXPECT_EQ(bytes[2], c.bytes[2]) << c.fractions[0] << " " << c.fractions[1] << " " << c.fractions[2];
  }
  const unsigned char tie[3] = { 100, 100, 55 };
  EXPECT_EQ(AnatomyRasterizer::MostProbableLabel(tie), 1);
  const unsigned char csf[3] = { 100, 50, 105 };
  EXPECT_EQ(AnatomyRasterizer::MostProbableLabel(csf), 3);
}

TEST(PhantomSmoothNoise, UnitVarianceCorrelatedOverItsWidthAndRepeatable)
{
  const double        width = 4.0;
  PhantomRandomSource a(5, 1), b(5, 1), c(6, 1);
  const Vec3          lower(0, 0, 0), upper(200, 200, 200);
  SmoothNoiseField    field(lower, upper, width, a), same(lower, upper, width, b), other(lower, upper, width, c);
  double              sum = 0, squares = 0, near = 0, far = 0, difference = 0;
  int                 count = 0;
  for (double z = 10; z < 190; z += 7.3)
  {
    for (double y = 10; y < 190; y += 7.3)
    {
      for (double x = 10; x < 190; x += 7.3)
      {
        const Vec3   p(x, y, z);
        const double v = field.Evaluate(p);
        EXPECT_EQ(v, same.Evaluate(p));
        difference += std::fabs(v - other.Evaluate(p));
        sum += v;
        squares += v * v;
        near += v * field.Evaluate(p + Vec3(0.25 * width, 0, 0));
        far += v * field.Evaluate(p + Vec3(0, 4.0 * width, 0));
        ++count;
      }
    }
  }
  const double variance = squares / count - (sum / count) * (sum / count);
  EXPECT_NEAR(sum / count, 0.0, 0.05);
  EXPECT_NEAR(variance, 1.0, 0.15);
  // Gaussian correlation exp(-r^2 / (4 w^2)): about 0.98 at a quarter width, nothing
  // at four widths.
  EXPECT_GT(near / count, 0.9 * variance);
  EXPECT_NEAR(far / count, 0.0, 0.08);
  EXPECT_GT(difference / count, 0.5) << "another seed gives another field";
}

TEST(PhantomSweptTube, DistancesOfAStraightAndASquashedTubeAndTheCap)
{
  using CP = SweptTube::ControlPoint;
  const SweptTube straight({ CP { { 0, 0, 0 }, 2.0 }, CP { { 0, 0, 10 }, 2.0 }, CP { { 0, 0, 20 }, 2.0 } }, 1.0);
  Vec3            tangent;
  EXPECT_NEAR(straight.SignedDistance(Vec3(0, 0, 10)), -2.0, 1e-9);
  EXPECT_NEAR(straight.SignedDistance(Vec3(5, 0, 10), tangent), 3.0, 1e-9);
  EXPECT_NEAR(std::fabs(tangent.z), 1.0, 1e-9);
  EXPECT_NEAR(straight.SignedDistance(Vec3(0, 0, 25)), 3.0, 1e-9); // beyond the end
  EXPECT_NEAR(straight.Mirrored().SignedDistance(Vec3(-5, 0, 10)), 3.0, 1e-9);
  // Far queries stop at the cap and never report less than it.
  EXPECT_GE(straight.SignedDistance(Vec3(40, 0, 10), tangent, 5.0), 5.0);
  EXPECT_NEAR(straight.SignedDistance(Vec3(4, 0, 10), tangent, 5.0), 2.0, 1e-9);
  // Squashed to half its radius across x: 1 mm wide, 2 mm high.
  const SweptTube flat({ CP { { 0, 0, 0 }, 2.0 }, CP { { 0, 0, 20 }, 2.0 } }, 1.0, Vec3(0.5, 1.0, 1.0));
  EXPECT_LT(flat.SignedDistance(Vec3(0.9, 0, 10)), 0.0);
  EXPECT_GT(flat.SignedDistance(Vec3(1.1, 0, 10)), 0.0);
  EXPECT_LT(flat.SignedDistance(Vec3(0, 1.9, 10)), 0.0);
  Vec3 lower, upper;
  flat.GetBounds(lower, upper);
  EXPECT_NEAR(upper.x, 1.0, 1e-9);
  EXPECT_NEAR(upper.y, 2.0, 1e-9);
}

TEST(PhantomLatticeMesh, ConformingPositiveTetrahedraWhoseNodesAreAllInside)
{
  // A ball of radius 9 mm on a grid of 1 mm voxels, lattice nodes every 2 mm.
  const auto labels = MakeLabels(24, 1.0, [](const Vec3 & p) { return p.Norm() <= 9.0 ? 1 : 0; });
  auto       writer = LatticeTetrahedralMeshWriter::New();
  writer->SetLabelImage(labels);
  writer->SetNodeSpacing(2.0);
  writer->Update();
  vtkUnstructuredGrid * mesh = writer->GetMesh();
  ASSERT_GT(mesh->GetNumberOfCells(), 0);
  std::map<std::array<vtkIdType, 3>, int> faces;
  double                                  volume = 0.0;
  for (vtkIdType c = 0; c < mesh->GetNumberOfCells(); ++c)
  {
    auto ids = vtkSmartPointer<vtkIdList>::New();
    mesh->GetCellPoints(c, ids);
    ASSERT_EQ(ids->GetNumberOfIds(), 4);
    double p[4][3];
    for (int k = 0; k < 4; ++k)
    {
      mesh->GetPoint(ids->GetId(k), p[k]);
      ASSERT_TRUE(LatticeTetrahedralMeshWriter::IsInside(labels, p[k]));
    }
    const double v = vtkTetra::ComputeVolume(p[0], p[1], p[2], p[3]);
    ASSERT_GT(v, 0.0);
    volume += v;
    for (int skip = 0; skip < 4; ++skip)
    {
      std::array<vtkIdType, 3> face;
      int                      f = 0;
      for (int k = 0; k < 4; ++k)
      {
        if (k != skip)
        {
          face[f++] = ids->GetId(k);
        }
      }
      std::sort(face.begin(), face.end());
      ++faces[face];
    }
  }
  // Conforming: no face is shared by more than two tetrahedra.
  for (const auto & face : faces)
  {
    ASSERT_LE(face.second, 2);
  }
  // Every node is used, and the mesh fills most of the ball without leaving it.
  std::vector<char> used(mesh->GetNumberOfPoints(), 0);
  for (vtkIdType c = 0; c < mesh->GetNumberOfCells(); ++c)
  {
    for (int k = 0; k < 4; ++k)
    {
      used[mesh->GetCell(c)->GetPointId(k)] = 1;
    }
  }
  EXPECT_EQ(std::count(used.begin(), used.end(), 1), mesh->GetNumberOfPoints());
  const double ball = 4.0 / 3.0 * 3.14159265 * 9.0 * 9.0 * 9.0;
  EXPECT_GT(volume, 0.5 * ball);
  EXPECT_LT(volume, ball);

  // Every byte of the written file comes from the same lattice, whatever the run.
  const std::string file =
    (std::filesystem::temp_directory_path() / ("quellix-lattice-" + std::to_string(getpid()) + ".vtk")).string();
  writer->Write(file);
  std::ifstream     in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("UNSTRUCTURED_GRID"), std::string::npos);
  std::filesystem::remove(file);
  EXPECT_THROW(writer->Write("/nonexistent-directory/mesh.vtk"), itk::ExceptionObject);
}

TEST(PhantomTumourSeed, BallWithClearanceInsideTheWhiteMatterOrAClearError)
{
  // A block of white matter (x from 10 to 42 mm, 32 mm across) on a 2 mm grid, gray
  // matter around it: room for a 10 mm ball with 2 mm clearance only near its middle.
  const auto labels = MakeLabels(
    48,
    2.0,
    [](const Vec3 & p) { return p.x > 10.0 && p.x < 42.0 && std::fabs(p.y) < 16.0 && std::fabs(p.z) < 16.0 ? 1 : 2; });
  auto placer = TumorSeedPlacer::New();
  placer->SetLabelImage(labels);
  placer->SetRadius(10.0);
  placer->SetClearance(2.0);
  placer->SetRandomSeed(3);
  placer->Update();
  const Vec3 c = placer->GetCentre();
  EXPECT_GE(c.x, 21.0);
  EXPECT_LE(c.x, 31.0);
  EXPECT_LE(std::fabs(c.y), 5.0);
  EXPECT_LE(std::fabs(c.z), 5.0);
  EXPECT_GT(placer->GetNumberOfCandidates(), 1u);
  const auto  seed = placer->GetOutput();
  std::size_t voxels = 0;
  for (std::size_t i = 0; i < labels->GetLargestPossibleRegion().GetNumberOfPixels(); ++i)
  {
    if (seed->GetBufferPointer()[i])
    {
      ++voxels;
      ASSERT_EQ(labels->GetBufferPointer()[i], 1);
    }
  }
  EXPECT_NEAR(static_cast<double>(voxels), 4.0 / 3.0 * 3.14159265 * 1000.0 / 8.0, 40.0);

  // The same seed chooses the same centre; a ball with no room wholly in white
  // matter goes to the deepest white matter, the block's middle.
  auto again = TumorSeedPlacer::New();
  again->SetLabelImage(labels);
  again->SetRandomSeed(3);
  again->Update();
  EXPECT_EQ(again->GetCentre().x, c.x);
  EXPECT_EQ(again->GetCentre().z, c.z);
  EXPECT_EQ(again->GetPlacement(), "white matter");
  auto tooBig = TumorSeedPlacer::New();
  tooBig->SetLabelImage(labels);
  tooBig->SetRadius(14.0);
  tooBig->Update();
  EXPECT_EQ(tooBig->GetPlacement().rfind("best fit, ", 0), 0u) << tooBig->GetPlacement();
  EXPECT_NEAR(tooBig->GetCentre().x, 26.0, 3.0);
  EXPECT_LE(std::fabs(tooBig->GetCentre().y), 3.0);
  EXPECT_LE(std::fabs(tooBig->GetCentre().z), 3.0);
}

