// Pieces of the importer on small fixtures: the intracranial volume estimated from a
// brain, the mid-sagittal plane and the falx, option values and data set names.
#include "dataset/PhantomGrid.h"
#include "importer/IntracranialVolume.h"
#include "importer/MapTensorSynthesizer.h"
#include "importer/MidSagittalPlane.h"
#include "importer/RealImageTextures.h"
#include "importer/TissueMapImporter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace
{
using ByteImage = itk::Image<unsigned char, 3>;

// A 1 mm label image centred on the origin, labelled by a function of the position.
ByteImage::Pointer
MakeLabels(unsigned n, const std::function<unsigned char(double, double, double)> & label)
{
  auto image = ByteImage::New();
  image->SetRegions(ByteImage::RegionType(itk::Size<3> { { n, n, n } }));
  ByteImage::PointType origin;
  origin.Fill(-static_cast<double>(n / 2));
  image->SetOrigin(origin);
  image->Allocate();
  for (unsigned z = 0; z < n; ++z)
    for (unsigned y = 0; y < n; ++y)
      for (unsigned x = 0; x < n; ++x)
      {
        image->GetBufferPointer()[x + n * (y + n * z)] = label(origin[0] + x, origin[1] + y, origin[2] + z);
      }
  return image;
}

TEST(ImporterIntracranialVolume, ClosesFissuresLeavesTwoMillimetresOverTheBrainAndFillsVentricles)
{
  // Two half-balls of brain (radius 20 mm) split by a 4 mm fissure, with a hollow
  // ventricle of 5 mm radius inside the left one.
  const auto brain = MakeLabels(64,
                                [](double x, double y, double z)
                                {
                                  const double r = std::sqrt(x * x + y * y + z * z);
                                  const double v = std::sqrt((x - 10) * (x - 10) + y * y + z * z);
                                  return r <= 20.0 && std::fabs(x) > 2.0 && v > 5.0 ? 1 : 0;
                                });
  const auto volume = IntracranialVolume::FromBrain(brain);
  const auto at = [&](long x, long y, long z) { return volume->GetPixel({ { x + 32, y + 32, z + 32 } }); };
  EXPECT_EQ(at(10, 0, 0), 1); // the ventricle is filled
  EXPECT_EQ(at(0, 0, 15), 1); // the fissure is bridged
  for (const long side : { -1, 1 })
  {
    // A layer over the brain of about two millimetres (on a curved surface the
    // voxel sphere of the dilation takes up to one voxel of it).
    EXPECT_EQ(at(21 * side, 0, 0), 1);
    EXPECT_EQ(at(23 * side, 0, 0), 0);
  }
  const auto distance = IntracranialVolume::SignedDistance(volume);
  EXPECT_LT(distance->GetPixel({ { 32, 32, 32 } }), -15.0f);
  EXPECT_GT(distance->GetPixel({ { 32, 32, 63 } }), 5.0f);
}

TEST(ImporterMidSagittalPlane, FindsTheMirrorPlaneSnapsToZeroAndMarksTheFissureOnly)
{
  // Hemispheres (labels 1 and 2) mirrored about x = c, with CSF in the fissure and a
  // midline ventricle (CSF under the brain bridge) that must not become falx.
  for (const double c : { 6.0, 0.0 })
  {
    SCOPED_TRACE(c);
    auto         labels = MakeLabels(64,
                             [c](double x, double y, double z)
                             {
                               const double u = x - c;
                               const double r = std::sqrt(u * u + y * y + z * z);
                               if (r > 24.0)
                               {
                                 return 0;
                               }
                               if (std::fabs(u) <= 1.0 && z > 4.0)
                               {
                                 return 3; // the interhemispheric fissure
                               }
                               if (std::fabs(u) <= 1.0 && z < -4.0 && z > -10.0)
                               {
                                 return 3; // a ventricle under the bridge
                               }
                               return r > 20.0 ? 3 : (r > 16.0 ? 2 : 1);
                             });
    bool         snapped = true;
    const double plane = MidSagittalPlane::Find(labels, snapped);
    EXPECT_NEAR(plane, c, 0.5);
    EXPECT_EQ(snapped, c == 0.0);
    const std::size_t marked = MidSagittalPlane::MarkFalx(labels, plane);
    EXPECT_GT(marked, 300u);
    const long column = std::lround(plane) + 32;
    EXPECT_EQ(labels->GetPixel({ { column, 32, 32 + 10 } }), 4);     // in the fissure
    EXPECT_EQ(labels->GetPixel({ { column, 32, 32 - 7 } }), 3);      // the ventricle stays CSF
    EXPECT_EQ(labels->GetPixel({ { column + 1, 32, 32 + 10 } }), 3); // one voxel thick
  }
}

TEST(ImporterMapTensors, WhiteMatterTensorsRunAlongATractAndGrayMatterIsIsotropic)
{
  // A white-matter tract of 5 mm radius along y, gray matter around it.
  const PhantomGrid grid(PhantomGrid::SizeType { { 40, 40, 40 } }, 1.0);
  auto              white = grid.CreateImage<unsigned char>(0), gray = grid.CreateImage<unsigned char>(0);
  auto              csf = grid.CreateImage<unsigned char>(0), labels = grid.CreateImage<unsigned char>(2);
  for (unsigned z = 0; z < 40; ++z)
    for (unsigned y = 0; y < 40; ++y)
      for (unsigned x = 0; x < 40; ++x)
      {
        const Vec3        p = grid.GetPoint(x, y, z);
        const bool        tract = std::sqrt(p.x * p.x + p.z * p.z) <= 5.0;
        const std::size_t o = grid.GetOffset(x, y, z);
        white->GetBufferPointer()[o] = tract ? 255 : 0;
        gray->GetBufferPointer()[o] = tract ? 0 : 255;
        labels->GetBufferPointer()[o] = tract ? 1 : 2;
      }
  const auto        stacked = MapTensorSynthesizer::Synthesize(grid, white, gray, csf, labels, 1);
  const std::size_t voxels = grid.GetNumberOfVoxels();
  const auto        component = [&](std::size_t o, unsigned c) { return stacked->GetBufferPointer()[o + c * voxels]; };
  for (const unsigned x : { 20u, 22u })
  {
    const std::size_t o = grid.GetOffset(x, 10, 20);
    // Dyy is the largest diagonal element and the off-diagonal ones nearly vanish.
    EXPECT_GT(component(o, 3), 1.5 * component(o, 0));
    EXPECT_GT(component(o, 3), 1.5 * component(o, 5));
    EXPECT_LT(std::fabs(component(o, 1)), 0.05 * component(o, 3));
    EXPECT_LT(std::fabs(component(o, 4)), 0.05 * component(o, 3));
  }
  const std::size_t outside = grid.GetOffset(2, 10, 2);
  EXPECT_FLOAT_EQ(component(outside, 0), component(outside, 3));
  EXPECT_FLOAT_EQ(component(outside, 3), component(outside, 5));
  EXPECT_EQ(component(outside, 1), 0.0f);
  EXPECT_NEAR(component(outside, 0), 0.8e-3, 0.1e-3);
}

TEST(ImporterRealTextures, ClassTexturesFollowTheRealImageAndTheBackgroundIsScaled)
{
  // Left half white matter (real intensity 100 or 120 in alternate slices), right
  // half gray matter (60), a background column at the edge (label 0, 200).
  const PhantomGrid grid(PhantomGrid::SizeType { { 20, 8, 8 } }, 1.0);
  auto              labels = grid.CreateImage<unsigned char>(0);
  auto              real = grid.CreateImage<float>(0.0f);
  for (unsigned z = 0; z < 8; ++z)
    for (unsigned y = 0; y < 8; ++y)
      for (unsigned x = 0; x < 20; ++x)
      {
        const std::size_t o = grid.GetOffset(x, y, z);
        labels->GetBufferPointer()[o] = x == 0 ? 0 : (x < 10 ? 1 : 2);
        real->GetBufferPointer()[o] = x == 0 ? 200.0f : (x < 10 ? (z % 2 ? 120.0f : 100.0f) : 60.0f);
      }
  const RealImageTextures textures(real, labels, false);
  auto                    white = grid.CreateImage<float>(0.0f);
  textures.Apply(TissueTextureSynthesizer::White, white);
  const double base = TissueTextureSynthesizer::T1Intensity(TissueTextureSynthesizer::White);
  EXPECT_NEAR(white->GetPixel({ { 5, 4, 1 } }), base * 120.0 / 110.0, 0.125);
  EXPECT_NEAR(white->GetPixel({ { 5, 4, 2 } }), base * 100.0 / 110.0, 0.125);
  // Next to the class its local mean, far from it the class intensity itself.
  EXPECT_NEAR(white->GetPixel({ { 11, 4, 2 } }), base, 0.03 * base);
  auto background = grid.CreateImage<float>(0.0f);
  textures.ApplyBackground(background);
  EXPECT_NEAR(background->GetPixel({ { 0, 4, 4 } }), 200.0 * RealImageTextures::BrightLevel / 110.0, 0.125);
  EXPECT_EQ(background->GetPixel({ { 5, 4, 4 } }), 0.0f);
}

TEST(ImporterOptionValues, TensorOrdersAndDataSetNames)
{
  TissueMapImporter::TensorOrder order;
  ASSERT_TRUE(TissueMapImporter::ParseTensorOrder("xx,yy,zz,xy,xz,yz", order));
  EXPECT_EQ(order, (TissueMapImporter::TensorOrder { { 0, 3, 5, 1, 2, 4 } }));
  ASSERT_TRUE(TissueMapImporter::ParseTensorOrder("XX,YX,ZX,YY,ZY,ZZ", order));
  EXPECT_EQ(order, (TissueMapImporter::TensorOrder { { 0, 1, 2, 3, 4, 5 } }));
  for (const char * bad : { "", "xx,yy,zz,xy,xz", "xx,yy,zz,xy,xz,yz,", "xx,xx,zz,xy,xz,yz", "xx,yy,zz,xy,xz,ab" })
  {
    EXPECT_FALSE(TissueMapImporter::ParseTensorOrder(bad, order)) << bad;
  }
  EXPECT_EQ(TissueMapImporter::DatasetNameFor("/data/subject-01/"), "subject-01");
  EXPECT_EQ(TissueMapImporter::DatasetNameFor("/data/my case"), "case");
  EXPECT_EQ(TissueMapImporter::DatasetNameFor("relative/s1.v2"), "s1.v2");
}
} // namespace
