/*
 * Checks a signed distance map filter against ITK's SignedDanielssonDistanceMapImageFilter, bit
 * for bit. Masks come from a phantom's labels or from a predicate on voxel indices; two helpers
 * compute the map with either filter under the same settings, and a third counts the differing
 * voxels, which must be none. Further tests run several masks through the static ComputeMaps under
 * different thread counts and check which masks it refuses. The thread default is global to the
 * process and is restored after use.
 */
#include "filters/SignedDistanceMapImageFilter.h"

#include "../support/SmallPhantomLabels.h"

#include <gtest/gtest.h>
#include <itkMultiThreaderBase.h>
#include <itkSignedDanielssonDistanceMapImageFilter.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

using MaskImageType = SignedDistanceMapImageFilter::InputImageType;
using MapImageType = SignedDistanceMapImageFilter::OutputImageType;

// The reference map. Squared distances are switched off so that the result holds plain distances,
// in millimetres or in voxels depending on useImageSpacing.
MapImageType::Pointer
ToolkitMap(const MaskImageType * mask, bool insideIsPositive, bool useImageSpacing)
{
  using ReferenceType = itk::SignedDanielssonDistanceMapImageFilter<MaskImageType, MapImageType>;
  auto reference = ReferenceType::New();
  reference->SetInput(mask);
  reference->SetInsideIsPositive(insideIsPositive);
  reference->SetSquaredDistance(false);
  reference->SetUseImageSpacing(useImageSpacing);
  reference->Update();
  return reference->GetDistanceMap();
}

MapImageType::Pointer
FlatMap(const MaskImageType * mask, bool insideIsPositive, bool useImageSpacing)
{
  auto filter = SignedDistanceMapImageFilter::New();
  filter->SetInput(mask);
  filter->SetInsideIsPositive(insideIsPositive);
  filter->SetUseImageSpacing(useImageSpacing);
  filter->Update();
  return filter->GetOutput();
}

/** Number of voxels whose bits differ (so -0 and +0 differ too). */
std::size_t
CountBitDifferences(const MapImageType * a, const MapImageType * b)
{
  // Spacing and origin are compared too, so a map with the right values on the wrong grid also
  // fails.
  EXPECT_EQ(a->GetBufferedRegion(), b->GetBufferedRegion());
  EXPECT_EQ(a->GetSpacing(), b->GetSpacing());
  EXPECT_EQ(a->GetOrigin(), b->GetOrigin());
  const std::size_t n = a->GetBufferedRegion().GetNumberOfPixels();
  std::size_t       differences = 0;
  for (std::size_t i = 0; i < n; ++i)
  {
    differences += std::memcmp(a->GetBufferPointer() + i, b->GetBufferPointer() + i, sizeof(float)) != 0;
  }
  return differences;
}

// Builds a 0/1 mask by asking the predicate about each voxel. The region starts at index 0, so the
// predicate sees plain voxel indices and not millimetres: the same predicate with another spacing
// gives the same voxels but another shape in space.
MaskImageType::Pointer
MakeMask(long                                          nx,
         long                                          ny,
         long                                          nz,
         const std::function<bool(long, long, long)> & inside,
         const MaskImageType::SpacingType &            spacing)
{
  auto                      mask = MaskImageType::New();
  MaskImageType::RegionType region;
  region.SetSize({ { static_cast<itk::SizeValueType>(nx),
                     static_cast<itk::SizeValueType>(ny),
                     static_cast<itk::SizeValueType>(nz) } });
  mask->SetRegions(region);
  mask->SetSpacing(spacing);
  mask->Allocate();
  for (long z = 0; z < nz; ++z)
  {
    for (long y = 0; y < ny; ++y)
    {
      for (long x = 0; x < nx; ++x)
      {
        mask->SetPixel({ { x, y, z } }, inside(x, y, z) ? 1 : 0);
      }
    }
  }
  return mask;
}

// Both ends of the range belong to it: 3 to 3 selects one label, 1 to 255 everything but 0. The
// loop goes by buffer offset, so the labels have to be buffered whole for the two images to line
// up.
MaskImageType::Pointer
LabelRangeMask(const MaskImageType * labels, unsigned char lowest, unsigned char highest)
{
  auto mask = MaskImageType::New();
  mask->CopyInformation(labels);
  mask->SetRegions(labels->GetLargestPossibleRegion());
  mask->Allocate();
  const std::size_t n = labels->GetBufferedRegion().GetNumberOfPixels();
  for (std::size_t i = 0; i < n; ++i)
  {
    const unsigned char label = labels->GetBufferPointer()[i];
    mask->GetBufferPointer()[i] = label >= lowest && label <= highest ? 1 : 0;
  }
  return mask;
}

MaskImageType::SpacingType
Spacing(double x, double y, double z)
{
  MaskImageType::SpacingType spacing;
  spacing[0] = x;
  spacing[1] = y;
  spacing[2] = z;
  return spacing;
}

} // namespace

// The brain, CSF and tumour masks of the small phantom, on its own 2 mm grid
// (exact integer ordering), on an anisotropic non-power-of-two grid (the
// double evaluation), with distances in voxels and with the sign turned.
TEST(SignedDistanceMapImageFilter, EqualsTheToolkitMapOnPhantomMasksBitForBit)
{
  const MaskImageType::Pointer                  labels = quellix_test::SmallPhantomLabelsWithTumour();
  const std::pair<unsigned char, unsigned char> ranges[] = { { 1, 255 }, { 3, 3 }, { 5, 5 } };
  for (const auto & range : ranges)
  {
    const MaskImageType::Pointer mask = LabelRangeMask(labels, range.first, range.second);
    // to_string promotes the unsigned char to int, so the name reads "1..255" and not as two raw
    // characters.
    const std::string            name = std::to_string(range.first) + ".." + std::to_string(range.second);
    EXPECT_EQ(CountBitDifferences(FlatMap(mask, false, true), ToolkitMap(mask, false, true)), 0u) << name;
    // The variants with turned sign, voxel distances and another grid run on the widest mask
    // alone. The spacing is changed in place, so that comparison has to come last; the ones before
    // it need the phantom's own grid.
    if (range.first == 1)
    {
      EXPECT_EQ(CountBitDifferences(FlatMap(mask, true, false), ToolkitMap(mask, true, false)), 0u) << name;
      mask->SetSpacing(Spacing(0.9, 1.3, 2.1));
      EXPECT_EQ(CountBitDifferences(FlatMap(mask, false, true), ToolkitMap(mask, false, true)), 0u) << name;
    }
  }
}

// One named mask: the name goes into the failure message, and Inside receives voxel indices, as
// MakeMask passes them.
struct EdgeMask
{
  const char *                          Name;
  long                                  Size[3];
  MaskImageType::SpacingType            Spacing;
  std::function<bool(long, long, long)> Inside;
};

// Shapes where a distance sweep has little to go on: no inside or no outside at all, a single
// voxel, contact with faces and corners, axes one or two voxels long. For the empty and full masks
// there is no boundary to measure to, so the expected result is whatever the toolkit returns.
TEST(SignedDistanceMapImageFilter, EqualsTheToolkitMapOnEdgeMasks)
{
  const auto                  unit = Spacing(1, 1, 1);
  // The predicates count in voxels. In the anisotropic ball, at x = 5 and y = 4, z = 4 gives 4 * 1
  // = 4 < 12 and is inside, while z = 5 gives 4 * 4 = 16 and is outside, so the ball is three
  // slices thick. The flat slice is a quarter disc around the corner: x = z = 2 gives 8 and is
  // inside, x = 3 gives 9 and is not.
  const std::vector<EdgeMask> cases = {
    { "empty", { 9, 7, 6 }, unit, [](long, long, long) { return false; } },
    { "full", { 9, 7, 6 }, unit, [](long, long, long) { return true; } },
    { "one voxel", { 9, 7, 6 }, unit, [](long x, long y, long z) { return x == 4 && y == 3 && z == 2; } },
    { "one corner voxel", { 9, 7, 6 }, unit, [](long x, long y, long z) { return x + y + z == 0; } },
    { "slab on a face", { 9, 7, 6 }, unit, [](long x, long, long) { return x <= 2; } },
    { "block in a corner", { 9, 7, 6 }, unit, [](long x, long y, long z) { return x >= 5 && y >= 4 && z >= 3; } },
    { "everything but one voxel",
      { 9, 7, 6 },
      unit,
      [](long x, long y, long z) { return x != 3 || y != 3 || z != 3; } },
    { "one row", { 12, 1, 1 }, unit, [](long x, long, long) { return x == 5; } },
    { "flat slice", { 7, 1, 5 }, unit, [](long x, long, long z) { return x * x + z * z < 9; } },
    { "two voxels thick", { 6, 2, 5 }, unit, [](long x, long y, long z) { return x > y + z; } },
    { "anisotropic ball",
      { 11, 9, 8 },
      Spacing(0.7, 1.25, 3.0),
      [](long x, long y, long z) { return (x - 5) * (x - 5) + (y - 4) * (y - 4) + 4 * (z - 3) * (z - 3) < 12; } },
    // Axes too long for vectors packed in one word, then too long for 16-bit components.
    { "long thin bar, 16-bit components",
      { 400, 3, 2 },
      unit,
      [](long x, long y, long z) { return (x > 40 && x < 60) || (x > 350 && y + z > 1) || x == 200; } },
    { "long thin bar, 32-bit components",
      { 11000, 3, 2 },
      unit,
      [](long x, long y, long z) { return (x > 40 && x < 60) || (x > 10500 && y + z > 1) || x == 7000; } },
    { "isotropic half-millimetre",
      { 10, 8, 7 },
      Spacing(0.5, 0.5, 0.5),
      [](long x, long y, long z) { return (x - 4) * (x - 4) + (y - 3) * (y - 3) + (z - 3) * (z - 3) < 10; } },
  };
  for (const EdgeMask & edge : cases)
  {
    const MaskImageType::Pointer mask = MakeMask(edge.Size[0], edge.Size[1], edge.Size[2], edge.Inside, edge.Spacing);
    for (bool insideIsPositive : { false, true })
    {
      EXPECT_EQ(CountBitDifferences(FlatMap(mask, insideIsPositive, true), ToolkitMap(mask, insideIsPositive, true)),
                0u)
        << edge.Name << (insideIsPositive ? ", inside positive" : "");
    }
  }
}

// Several masks at once, their sweeps sharing the threads, give the maps of
// one mask at a time, for any number of threads.
TEST(SignedDistanceMapImageFilter, MapsOfSeveralMasksDoNotDependOnTheThreads)
{
  // The three masks share one grid but differ in shape: a region cut off by an oblique plane, part
  // of a cylinder along y, and a single layer at y = 8.
  const auto                   unit = Spacing(1, 1, 1);
  const MaskImageType::Pointer a = MakeMask(
    20, 17, 15, [](long x, long y, long z) { return x + 2 * y < z + 20; }, unit);
  const MaskImageType::Pointer b = MakeMask(
    20, 17, 15, [](long x, long, long z) { return (x - 9) * (x - 9) + z * z < 30; }, unit);
  const MaskImageType::Pointer c = MakeMask(
    20, 17, 15, [](long, long y, long) { return y == 8; }, unit);
  // The list holds raw pointers, so a, b and c must stay alive until the last comparison below.
  const std::vector<const MaskImageType *>        masks = { a, b, c };
  const unsigned                                  saved = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  // Indexed by run first and by mask second: runs[1][2] is the map of c computed with two threads.
  std::vector<std::vector<MapImageType::Pointer>> runs;
  for (unsigned threads : { 1u, 2u, 5u })
  {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
    runs.push_back(SignedDistanceMapImageFilter::ComputeMaps(masks));
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(saved);
  for (std::size_t k = 0; k < masks.size(); ++k)
  {
    // ComputeMaps takes no sign or spacing argument, so its maps are held against the toolkit's
    // with outside positive and distances in millimetres. They must come back in the order of the
    // masks, since run[k] is compared with masks[k].
    const MapImageType::Pointer reference = ToolkitMap(masks[k], false, true);
    for (const auto & run : runs)
    {
      EXPECT_EQ(CountBitDifferences(run[k], reference), 0u) << "mask " << k;
    }
  }
}

TEST(SignedDistanceMapImageFilter, RejectsAMaskNotHeldWhole)
{
  const MaskImageType::Pointer mask = MakeMask(
    6, 6, 6, [](long x, long, long) { return x > 2; }, Spacing(1, 1, 1));
  // Narrowing the buffered region to 3 of 6 voxels along x changes the bookkeeping and not the
  // memory. The mask then claims to hold less than its largest region, and a filter working on the
  // raw buffer has to refuse it. A null mask must end in the same kind of exception and not in a
  // crash.
  MaskImageType::RegionType part = mask->GetLargestPossibleRegion();
  part.SetSize(0, 3);
  mask->SetBufferedRegion(part);
  EXPECT_THROW(SignedDistanceMapImageFilter::ComputeMaps({ mask.GetPointer() }), itk::ExceptionObject);
  EXPECT_THROW(SignedDistanceMapImageFilter::ComputeMaps({ nullptr }), itk::ExceptionObject);
}
