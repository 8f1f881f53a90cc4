/*
 * Checks that images on an importer's reordered grid return to their source grid with their values
 * and physical positions intact. The helpers build a JSON description of both grids, write it to a
 * temporary file and make matching images, which the tests pass through the grid read from that
 * file. Further tests cover resampled data, where sizes differ and values are interpolated, and
 * malformed descriptions, whose errors must name the field. The last test builds the grid from an
 * image instead of a file and checks reordering to RAS voxel order.
 */
#include "export/SourceGrid.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>

namespace
{
using Json = nlohmann::json;
using LabelImageType = SourceGrid::LabelImageType;
using IntensityImageType = SourceGrid::IntensityImageType;

std::string
WriteJson(const std::string & name, const std::string & text)
{
  const std::string path = ::testing::TempDir() + name;
  // The temporary stream closes at the end of this statement, so the text is complete on disk
  // before the caller reads the path. An existing file of the same name is replaced.
  std::ofstream(path) << text;
  return path;
}

/** A source grid whose index axes the importer permuted by p and reversed by f,
 * keeping every voxel's physical position: source direction column p[i] is
 * -e_i where f[i] is set, +e_i otherwise. */
Json
PermutedGrid(const std::array<int, 3> & p, const std::array<bool, 3> & f)
{
  // Sizes, spacings and origins differ on all three axes, so a mixed-up axis changes a number that
  // the tests compare.
  const std::array<unsigned, 3> n = { { 5, 4, 3 } };
  const std::array<double, 3>   spacing = { { 1.0, 2.0, 3.0 } };
  const std::array<double, 3>   origin = { { 10.0, -20.0, 30.0 } };
  double                        d[3][3] = { { 0, 0, 0 }, { 0, 0, 0 }, { 0, 0, 0 } };
  for (int i = 0; i < 3; ++i)
  {
    // Row i is a world axis and column p[i] the source axis that runs along it. Written axis i
    // therefore points along +e_i, and the written image needs no direction of its own.
    d[i][p[i]] = f[i] ? -1.0 : 1.0;
  }
  // Written origin: the physical position of the source voxel at written index 0.
  std::array<double, 3> s0 {};
  for (int i = 0; i < 3; ++i)
  {
    // On a reversed axis, written index 0 is the last source voxel, hence n - 1.
    s0[p[i]] = f[i] ? n[p[i]] - 1.0 : 0.0;
  }
  Json written = { { "size", Json::array() }, { "spacing", Json::array() }, { "origin", Json::array() } };
  for (int r = 0; r < 3; ++r)
  {
    double x = origin[r];
    for (int c = 0; c < 3; ++c)
    {
      // For p = {2, 0, 1} and f = {true, false, true}, s0 is (0, 3, 2). The written origin becomes
      // 10 - 3 * 2 = 4, then -20, then 30 - 2 * 3 = 24.
      x += d[r][c] * spacing[c] * s0[c];
    }
    // Written axis r takes its size and spacing from source axis p[r]. With p = {2, 0, 1} the size
    // 5 x 4 x 3 becomes 3 x 5 x 4.
    written["size"].push_back(n[p[r]]);
    written["spacing"].push_back(spacing[p[r]]);
    written["origin"].push_back(x);
  }
  // Stored row by row, so element (r, c) is found at 3 * r + c when the test compares directions.
  Json direction = Json::array();
  for (auto & row : d)
    for (double v : row)
      direction.push_back(v);
  return { { "source", { { "size", n }, { "spacing", spacing }, { "origin", origin }, { "direction", direction } } },
           { "written", written },
           { "permutation", p },
           { "flip", f },
           { "resampled", false } };
}

// Takes size, spacing and origin from one grid block and leaves the direction at identity. That
// fits the written grid; for the source block the tests use just the size and the voxels. The
// voxels are unset until the caller fills them.
template<class TImage>
typename TImage::Pointer
MakeImage(const Json & grid)
{
  auto                         image = TImage::New();
  typename TImage::SizeType    size;
  typename TImage::SpacingType spacing;
  typename TImage::PointType   origin;
  for (unsigned a = 0; a < 3; ++a)
  {
    size[a] = grid["size"][a].get<unsigned>();
    spacing[a] = grid["spacing"][a].get<double>();
    origin[a] = grid["origin"][a].get<double>();
  }
  image->SetRegions(size);
  image->SetSpacing(spacing);
  image->SetOrigin(origin);
  image->Allocate();
  return image;
}

TEST(SourceGrid, ReturnsPermutedAndFlippedDataSetsExactlyToTheirSourceGrid)
{
  // The two cyclic orders are each other's inverse and not their own, so applying a permutation in
  // the wrong sense shows up here.
  const std::array<int, 3>  permutations[] = { { { 0, 1, 2 } }, { { 2, 0, 1 } }, { { 1, 2, 0 } }, { { 0, 2, 1 } } };
  const std::array<bool, 3> flips[] = { { { false, false, false } },
                                        { { true, false, true } },
                                        { { true, true, true } } };
  for (const auto & p : permutations)
  {
    for (const auto & f : flips)
    {
      const Json        json = PermutedGrid(p, f);
      const SourceGrid  grid = SourceGrid::Read(WriteJson("source_grid.json", json.dump()));
      const std::string what = json["permutation"].dump() + " " + json["flip"].dump();

      // The source holds a distinct value per voxel; the written image is the importer's reordering.
      auto       source = MakeImage<IntensityImageType>(json["source"]);
      auto       written = MakeImage<IntensityImageType>(json["written"]);
      const auto n = source->GetLargestPossibleRegion().GetSize();
      for (unsigned i = 0; i < n[0] * n[1] * n[2]; ++i)
      {
        // The 60 values run from 100 to 159. None is zero, so a voxel left at zero cannot pass for
        // a copied one.
        source->GetBufferPointer()[i] = static_cast<unsigned short>(100 + i);
      }
      const auto m = written->GetLargestPossibleRegion().GetSize();
      for (itk::IndexValueType z = 0; z < static_cast<itk::IndexValueType>(m[2]); ++z)
        for (itk::IndexValueType y = 0; y < static_cast<itk::IndexValueType>(m[1]); ++y)
          for (itk::IndexValueType x = 0; x < static_cast<itk::IndexValueType>(m[0]); ++x)
          {
            // SourceIndex returns floating-point indices, and the casts below cut off the
            // fraction. A result slightly under a whole number would select the neighbouring
            // voxel.
            const auto          s = grid.SourceIndex({ { double(x), double(y), double(z) } });
            const itk::Index<3> at = {
              { itk::IndexValueType(s[0]), itk::IndexValueType(s[1]), itk::IndexValueType(s[2]) }
            };
            // The written image is filled by means of SourceIndex itself, so the round trip alone
            // would not reveal a wrong mapping. The position check below ties the mapping to the
            // geometry of the written image.
            written->SetPixel({ { x, y, z } }, source->GetPixel(at));
            // Every voxel keeps its physical position.
            itk::Point<double, 3> point;
            written->TransformIndexToPhysicalPoint({ { x, y, z } }, point);
            const auto back = grid.SourcePoint(s);
            for (unsigned a = 0; a < 3; ++a)
            {
              ASSERT_NEAR(back[a], point[a], 1e-9) << what;
            }
          }

      const auto returned = grid.ToSource(written.GetPointer());
      // Must stop the test on a mismatch, because the loop below indexes the returned buffer with
      // the source size.
      ASSERT_EQ(returned->GetLargestPossibleRegion().GetSize(), n) << what;
      for (unsigned i = 0; i < n[0] * n[1] * n[2]; ++i)
      {
        ASSERT_EQ(returned->GetBufferPointer()[i], source->GetBufferPointer()[i]) << what;
      }
      for (unsigned r = 0; r < 3; ++r)
      {
        // Compared without tolerance: the returned image has to carry the source numbers
        // themselves.
        EXPECT_EQ(returned->GetOrigin()[r], json["source"]["origin"][r].get<double>());
        EXPECT_EQ(returned->GetSpacing()[r], json["source"]["spacing"][r].get<double>());
        for (unsigned c = 0; c < 3; ++c)
        {
          EXPECT_EQ(returned->GetDirection()(r, c), json["source"]["direction"][3 * r + c].get<double>()) << what;
        }
      }
      // The same for labels; an image of another grid is refused.
      auto labels = MakeImage<LabelImageType>(json["written"]);
      labels->FillBuffer(3);
      EXPECT_EQ(grid.ToSource(labels.GetPointer())->GetPixel({ { 4, 3, 2 } }), 3);
      auto other = MakeImage<LabelImageType>(json["source"]);
      // With the order {0, 1, 2} both grids are 5 x 4 x 3 and the size cannot tell them apart, so
      // the refusal is not tested there.
      if (other->GetLargestPossibleRegion() != labels->GetLargestPossibleRegion())
      {
        EXPECT_THROW(grid.ToSource(other.GetPointer()), itk::ExceptionObject) << what;
      }
    }
  }
}

TEST(SourceGrid, ResampledDataSetsAreResampledBack)
{
  Json json = PermutedGrid({ { 0, 1, 2 } }, { { false, false, false } });
  // Half the resolution on the same origin: 5, 4 and 3 voxels become 3, 2 and 2, rounded up. Such
  // a size is accepted because the resampled flag is set; without it the written size has to match
  // the permuted source size.
  json["written"]["size"] = { 3, 2, 2 };
  json["written"]["spacing"] = { 2.0, 4.0, 6.0 };
  json["resampled"] = true;
  const SourceGrid grid = SourceGrid::Read(WriteJson("resampled.json", json.dump()));
  auto             intensities = MakeImage<IntensityImageType>(json["written"]);
  intensities->FillBuffer(700);
  const auto back = grid.ToSource(intensities.GetPointer());
  EXPECT_EQ(back->GetLargestPossibleRegion().GetSize(), (itk::Size<3> { { 5, 4, 3 } }));
  // Source voxel (1, 1, 1) falls on written index (0.5, 0.5, 0.5), between samples. Since they all
  // hold 700, the interpolated value is 700 too.
  EXPECT_EQ(back->GetPixel({ { 1, 1, 1 } }), 700);
  auto labels = MakeImage<LabelImageType>(json["written"]);
  labels->FillBuffer(0);
  labels->SetPixel({ { 0, 0, 0 } }, 2);
  const auto labelsBack = grid.ToSource(labels.GetPointer());
  EXPECT_EQ(labelsBack->GetPixel({ { 0, 0, 0 } }), 2);
  // This corner falls on written index (2, 1.5, 1), far from the one labelled voxel.
  EXPECT_EQ(labelsBack->GetPixel({ { 4, 3, 2 } }), 0);
}

TEST(SourceGrid, MalformedFilesNameTheFieldAtFault)
{
  const Json valid = PermutedGrid({ { 2, 0, 1 } }, { { true, false, false } });
  struct Case
  {
    std::string text;
    std::string message;
  };
  // Replaces one top-level field in a copy, so each description has a single fault. Nested fields
  // need the separate copies below.
  auto with = [&](const char * key, const Json & value)
  {
    Json j = valid;
    j[key] = value;
    return j.dump();
  };
  Json singular = valid;
  // The first two rows are equal, which makes the determinant zero.
  singular["source"]["direction"] = { 1, 0, 0, 1, 0, 0, 0, 0, 1 };
  Json negative = valid;
  negative["source"]["spacing"] = { 1.0, -2.0, 3.0 };
  Json wrongSize = valid;
  // This is the unpermuted source size. With the order {2, 0, 1} the written size has to be 3 x 5
  // x 4.
  wrongSize["written"]["size"] = { 5, 4, 3 };
  const Case cases[] = {
    { "{ not json", "not JSON" },
    { "[1, 2]", "not a JSON object" },
    { with("source", 3), "no \"source\" object" },
    { with("permutation", { 0, 0, 1 }), "\"permutation\" must hold 0, 1 and 2" },
    { with("permutation", { 0, 1 }), "lists of three entries" },
    { with("flip", { 1, 0, 0 }), "\"flip\" must hold three true or false values" },
    { with("resampled", "no"), "\"resampled\" must be true or false" },
    { singular.dump(), "\"source.direction\" is singular" },
    { negative.dump(), "\"source.spacing\" must be positive" },
    { wrongSize.dump(), "the written size does not match the permuted source size" },
  };
  for (const Case & c : cases)
  {
    const std::string path = WriteJson("bad_grid.json", c.text);
    try
    {
      SourceGrid::Read(path);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << c.text;
    }
    catch (const itk::ExceptionObject & e)
    {
      const std::string description = e.GetDescription();
      EXPECT_NE(description.find("Invalid source grid " + path), std::string::npos) << description;
      EXPECT_NE(description.find(c.message), std::string::npos) << description;
    }
  }
  EXPECT_THROW(SourceGrid::Read(::testing::TempDir() + "absent_grid.json"), itk::ExceptionObject);
}

} // namespace

namespace
{
/** An image of 5 x 4 x 3 voxels, each holding its own linear index, on a grid
 * whose index axes run along the given signed world axes (LPS). */
IntensityImageType::Pointer
NumberedImage(const std::array<int, 3> & axis, const std::array<double, 3> & sign)
{
  auto                            image = IntensityImageType::New();
  IntensityImageType::RegionType  region;
  region.SetSize({ { 5, 4, 3 } });
  image->SetRegions(region);
  const double spacing[3] = { 1.0, 2.0, 3.0 };
  const double origin[3] = { 7.0, -11.0, 13.0 };
  image->SetSpacing(spacing);
  image->SetOrigin(origin);
  IntensityImageType::DirectionType direction;
  direction.Fill(0.0);
  for (unsigned i = 0; i < 3; ++i)
  {
    // Column i holds the world direction of index axis i, which is the toolkit's convention for
    // direction matrices.
    direction(axis[i], i) = sign[i];
  }
  image->SetDirection(direction);
  image->Allocate();
  for (unsigned short v = 0; v < 60; ++v)
  {
    image->GetBufferPointer()[v] = v;
  }
  return image;
}
} // namespace

TEST(SourceGrid, RasVoxelOrderKeepsEveryVoxelInPlaceOnAnyAxisOrder)
{
  // Identity (the phantom's LPS grid), flipped and permuted grids, oblique-free.
  const struct
  {
    std::array<int, 3>    Axis;
    std::array<double, 3> Sign;
  } cases[] = {
    { { 0, 1, 2 }, { 1, 1, 1 } },  { { 0, 1, 2 }, { -1, -1, 1 } }, { { 2, 0, 1 }, { 1, -1, 1 } },
    { { 1, 2, 0 }, { -1, 1, -1 } }, { { 0, 2, 1 }, { 1, 1, -1 } },
  };
  for (const auto & c : cases)
  {
    const auto        image = NumberedImage(c.Axis, c.Sign);
    // The grid comes from the image itself, and its source side is the RAS order. ToSource
    // therefore turns the same image into that order.
    const SourceGrid  grid = SourceGrid::RasVoxelOrder(image);
    const auto        ordered = grid.ToSource(image.GetPointer());
    const std::string what = "axes " + std::to_string(c.Axis[0]) + std::to_string(c.Axis[1]) +
                             std::to_string(c.Axis[2]);
    // RAS order: array axis a runs along world axis a, to the left, to the
    // front and up; in the toolkit's LPS world, direction diag(-1, -1, 1).
    for (unsigned r = 0; r < 3; ++r)
      for (unsigned a = 0; a < 3; ++a)
        EXPECT_EQ(ordered->GetDirection()(r, a), r != a ? 0.0 : (r < 2 ? -1.0 : 1.0)) << what;
    // Every voxel sits where it sat.
    std::set<unsigned short> seen;
    for (unsigned v = 0; v < 60; ++v)
    {
      const auto                index = ordered->ComputeIndex(v);
      IntensityImageType::PointType point;
      ordered->TransformIndexToPhysicalPoint(index, point);
      IntensityImageType::IndexType back;
      // The same physical point is looked up in the original image. A point outside it would give
      // an index that must not be read, so the test stops here.
      ASSERT_TRUE(image->TransformPhysicalPointToIndex(point, back)) << what;
      EXPECT_EQ(ordered->GetPixel(index), image->GetPixel(back)) << what;
      seen.insert(ordered->GetPixel(index));
    }
    // Sixty distinct values in sixty voxels prove that none was lost or duplicated.
    EXPECT_EQ(seen.size(), 60U) << what;
  }
}
