// Registration ground truth of an imported data set, returned to its source
// grid: the fields' vectors in the source's frame, the landmarks with them.
#include "export/RegistrationExport.h"

#include <gtest/gtest.h>
#include <itkImageRegionIteratorWithIndex.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>

namespace
{
using Json = nlohmann::json;
using FieldType = RegistrationExport::FieldType;
using Landmark = RegistrationGroundTruth::Landmark;

/** A source grid of 5 x 4 x 3 voxels with an oblique-free but permuted and
 * flipped direction, written with index axes p and flips f; the written origin
 * is given apart, so that the written frame need not keep the source's
 * physical positions. */
SourceGrid
Grid(bool resampled, const std::array<double, 3> & writtenOrigin)
{
  const std::array<int, 3>      p = { { 2, 0, 1 } };
  const std::array<bool, 3>     f = { { true, false, true } };
  const std::array<unsigned, 3> n = { { 5, 4, 3 } };
  const std::array<double, 3>   spacing = { { 1.0, 2.0, 3.0 } };
  Json                          direction = { 0, -1, 0, 0, 0, 1, 1, 0, 0 };
  Json written = { { "size", Json::array() }, { "spacing", Json::array() }, { "origin", writtenOrigin } };
  for (int i = 0; i < 3; ++i)
  {
    written["size"].push_back(n[p[i]]);
    written["spacing"].push_back(spacing[p[i]]);
  }
  const Json json = {
    { "source",
      { { "size", n }, { "spacing", spacing }, { "origin", { 4.0, -7.0, 12.0 } }, { "direction", direction } } },
    { "written", written },
    { "permutation", p },
    { "flip", f },
    { "resampled", resampled }
  };
  const std::string path = ::testing::TempDir() + "registration_source_grid.json";
  std::ofstream(path) << json.dump();
  const SourceGrid grid = SourceGrid::Read(path);
  std::remove(path.c_str());
  return grid;
}

FieldType::Pointer
WrittenField(const SourceGrid & grid)
{
  const auto & w = grid.GetWritten();
  auto         field = FieldType::New();
  field->SetRegions(FieldType::SizeType { { w.Size[0], w.Size[1], w.Size[2] } });
  field->SetSpacing(w.Spacing.data());
  field->SetOrigin(w.Origin.data());
  field->Allocate();
  for (itk::ImageRegionIteratorWithIndex<FieldType> it(field, field->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
  {
    const auto            i = it.GetIndex();
    itk::Vector<float, 3> v;
    v[0] = 0.5f + 0.1f * i[0];
    v[1] = -0.3f * i[1];
    v[2] = 0.25f * i[2] - 0.4f;
    it.Set(v);
  }
  return field;
}

/** Continuous written index -> source physical point, the exact way back. */
std::array<double, 3>
SourcePointOfWritten(const SourceGrid & grid, const std::array<double, 3> & writtenIndex)
{
  return grid.SourcePoint(grid.SourceIndex(writtenIndex));
}

TEST(RegistrationSourceGrid, PermutedFieldsMapEveryVoxelToTheSameSourcePoint)
{
  const SourceGrid grid = Grid(false, { { -30.0, 5.0, 2.0 } });
  const auto       written = WrittenField(grid);
  const auto       source = RegistrationExport::FieldToSource(grid, written);
  const auto &     w = grid.GetWritten();
  for (itk::ImageRegionConstIteratorWithIndex<FieldType> it(written, written->GetLargestPossibleRegion());
       !it.IsAtEnd();
       ++it)
  {
    const auto            i = it.GetIndex();
    std::array<double, 3> target {};
    for (unsigned j = 0; j < 3; ++j)
    {
      target[j] = i[j] + it.Get()[j] / w.Spacing[j];
    }
    const std::array<double, 3> expected = SourcePointOfWritten(grid, target);
    const std::array<double, 3> s = grid.SourceIndex({ { double(i[0]), double(i[1]), double(i[2]) } });
    const itk::Index<3>         sourceVoxel = {
              { itk::IndexValueType(s[0]), itk::IndexValueType(s[1]), itk::IndexValueType(s[2]) }
    };
    const std::array<double, 3> start = grid.SourcePoint(s);
    for (unsigned j = 0; j < 3; ++j)
    {
      EXPECT_NEAR(start[j] + source->GetPixel(sourceVoxel)[j], expected[j], 1e-5) << i << " axis " << j;
    }
  }

  // A landmark pair built from the field stays a pair of the source field.
  Landmark            l;
  const itk::Index<3> voxel = { { 1, 2, 3 } };
  for (unsigned j = 0; j < 3; ++j)
  {
    l.TumourIndex[j] = voxel[j];
    l.HealthyIndex[j] = voxel[j] + written->GetPixel(voxel)[j] / w.Spacing[j];
  }
  const Landmark moved = RegistrationExport::LandmarkToSource(grid, l);
  const auto     s = moved.TumourIndex;
  const auto     d =
    source->GetPixel({ { itk::IndexValueType(s[0]), itk::IndexValueType(s[1]), itk::IndexValueType(s[2]) } });
  for (unsigned j = 0; j < 3; ++j)
  {
    EXPECT_NEAR(moved.Tumour[j] + d[j], moved.Healthy[j], 1e-5);
  }
}

TEST(RegistrationSourceGrid, ResampledFieldsKeepTheirVectorsAtTheSamePhysicalPoints)
{
  // Resampled imports share the physical frame: the written grid covers the
  // source voxels' positions, and a field linear in the index is interpolated exactly.
  const SourceGrid grid = Grid(true, { { -2.0, -7.0, 12.0 } });
  const auto       written = WrittenField(grid);
  const auto       source = RegistrationExport::FieldToSource(grid, written);
  unsigned         inside = 0;
  for (itk::ImageRegionConstIteratorWithIndex<FieldType> it(source, source->GetLargestPossibleRegion()); !it.IsAtEnd();
       ++it)
  {
    itk::Point<double, 3> x;
    source->TransformIndexToPhysicalPoint(it.GetIndex(), x);
    itk::ContinuousIndex<double, 3> c;
    if (!written->TransformPhysicalPointToContinuousIndex(x, c))
    {
      EXPECT_EQ(it.Get().GetNorm(), 0.0f);
      continue;
    }
    ++inside;
    EXPECT_NEAR(it.Get()[0], 0.5 + 0.1 * c[0], 1e-5);
    EXPECT_NEAR(it.Get()[1], -0.3 * c[1], 1e-5);
    EXPECT_NEAR(it.Get()[2], 0.25 * c[2] - 0.4, 1e-5);
  }
  EXPECT_GT(inside, 10U);
}
} // namespace
