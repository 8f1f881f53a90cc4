// Tumour seed outlines and the best-fit placement where no white matter holds the whole ball.
#include "dataset/PhantomGrid.h"
#include "dataset/TumorSeedPlacer.h"
#include "dataset/TumorSeedShape.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
/** A 2 mm grid with white matter in a slab |z| < half (mm) within |x - 30| < 26,
 * |y| < 20, gray matter elsewhere; the midline is x = 30. */
TumorSeedPlacer::LabelImageType::Pointer
SlabLabels(const PhantomGrid & grid, double half, unsigned char white = 1)
{
  auto labels = grid.CreateImage<unsigned char>(2);
  const auto & n = grid.GetSize();
  for (unsigned z = 0; z < n[2]; ++z)
    for (unsigned y = 0; y < n[1]; ++y)
      for (unsigned x = 0; x < n[0]; ++x)
      {
        const Vec3 p = grid.GetPoint(x, y, z);
        const bool inside = std::fabs(p.x - 30.0) < 26.0 && std::fabs(p.y) < 20.0 && std::fabs(p.z) < half;
        labels->GetBufferPointer()[grid.GetOffset(x, y, z)] = inside ? white : 2;
      }
  return labels;
}

unsigned
Count(const TumorSeedPlacer::LabelImageType * image)
{
  unsigned count = 0;
  for (std::size_t i = 0; i < image->GetLargestPossibleRegion().GetNumberOfPixels(); ++i)
  {
    count += image->GetBufferPointer()[i] != 0;
  }
  return count;
}
} // namespace

TEST(TumorSeedShape, LobulatedOutlineIsReproducibleIrregularAndBounded)
{
  const TumorSeedShape ball(TumorSeedShape::Ball, 10.0, 0, 5);
  const TumorSeedShape a(TumorSeedShape::Lobulated, 10.0, 0, 5);
  const TumorSeedShape b(TumorSeedShape::Lobulated, 10.0, 0, 5);
  const TumorSeedShape other(TumorSeedShape::Lobulated, 10.0, 0, 6);
  double lowest = 1e9, highest = 0.0, differs = 0.0;
  for (int i = 0; i < 200; ++i)
  {
    const double z = 1.0 - (2.0 * i + 1.0) / 200.0, phi = 2.4 * i, s = std::sqrt(1.0 - z * z);
    const Vec3   u(s * std::cos(phi), s * std::sin(phi), z);
    EXPECT_EQ(ball.RadiusAlong(u), 10.0);
    EXPECT_EQ(a.RadiusAlong(u), b.RadiusAlong(u));
    lowest = std::min(lowest, a.RadiusAlong(u));
    highest = std::max(highest, a.RadiusAlong(u));
    differs = std::max(differs, std::fabs(a.RadiusAlong(u) - other.RadiusAlong(u)));
    EXPECT_TRUE(a.ContainsMain(u * (a.RadiusAlong(u) - 0.01)));
    EXPECT_FALSE(a.ContainsMain(u * (a.RadiusAlong(u) + 0.01)));
  }
  EXPECT_GE(lowest, 6.0);            // bounded below at 0.6 R
  EXPECT_GT(highest - lowest, 3.0);  // lobes, not a ball
  EXPECT_LE(highest, a.GetOuterRadius());
  EXPECT_GT(differs, 1.0);           // another seed, another outline
}

TEST(TumorSeedPlacer, ThinWhiteMatterGetsTheBestFitAndNoWhiteMatterFails)
{
  const PhantomGrid grid(PhantomGrid::SizeType{ { 64, 32, 32 } }, 2.0);
  // A white-matter slab 12 mm thick: no 10 mm ball with 2 mm clearance fits, and
  // the deepest white matter is the slab's middle plane.
  for (const uint32_t seed : { 1u, 2u })
  {
    auto placer = TumorSeedPlacer::New();
    placer->SetLabelImage(SlabLabels(grid, 6.0));
    placer->SetRadius(10.0);
    placer->SetMidline(30.0);
    placer->SetRandomSeed(seed);
    placer->Update();
    EXPECT_EQ(placer->GetPlacement().rfind("best fit, ", 0), 0u) << placer->GetPlacement();
    EXPECT_LE(std::fabs(placer->GetCentre().z), 2.0);
    EXPECT_GE(std::fabs(placer->GetCentre().x - 30.0), 10.0);
    // The whole ball is written, reaching into the gray matter around the slab.
    unsigned ball = 0, gray = 0;
    const auto & n = grid.GetSize();
    for (unsigned z = 0; z < n[2]; ++z)
      for (unsigned y = 0; y < n[1]; ++y)
        for (unsigned x = 0; x < n[0]; ++x)
        {
          const Vec3 d = grid.GetPoint(x, y, z) - placer->GetCentre();
          const bool in = d.Dot(d) <= 100.0;
          ball += in;
          gray += in && placer->GetOutput()->GetBufferPointer()[grid.GetOffset(x, y, z)] &&
                  placer->GetLabelImage()->GetBufferPointer()[grid.GetOffset(x, y, z)] == 2;
        }
    EXPECT_EQ(Count(placer->GetOutput()), ball);
    EXPECT_GT(gray, 0u);
  }

  // A lobulated seed with nodules keeps to the brain (here all of the image but
  // the CSF below z = -10) and places every nodule that finds brain.
  auto labels = SlabLabels(grid, 6.0);
  for (unsigned z = 0; z < 32; ++z)
    for (unsigned y = 0; y < 32; ++y)
      for (unsigned x = 0; x < 64; ++x)
        if (grid.GetPoint(x, y, z).z < -10.0)
          labels->GetBufferPointer()[grid.GetOffset(x, y, z)] = 3;
  auto shaped = TumorSeedPlacer::New();
  shaped->SetLabelImage(labels);
  shaped->SetRadius(8.0);
  shaped->SetMidline(30.0);
  shaped->SetShape(TumorSeedShape::Lobulated);
  shaped->SetNodules(2);
  shaped->Update();
  EXPECT_EQ(shaped->GetPlacedNodules(), 2u);
  for (std::size_t i = 0; i < labels->GetLargestPossibleRegion().GetNumberOfPixels(); ++i)
  {
    if (shaped->GetOutput()->GetBufferPointer()[i])
    {
      ASSERT_NE(labels->GetBufferPointer()[i], 3) << "seed voxel " << i << " in CSF";
    }
  }

  auto none = TumorSeedPlacer::New();
  none->SetLabelImage(SlabLabels(grid, 6.0, 2));
  none->SetMidline(30.0);
  try
  {
    none->Update();
    FAIL() << "a brain without white matter got a seed";
  }
  catch (const itk::ExceptionObject & e)
  {
    EXPECT_NE(std::string(e.GetDescription()).find("no white matter"), std::string::npos) << e.GetDescription();
  }
}
