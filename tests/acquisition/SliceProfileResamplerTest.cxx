// Through-plane blur: the edge spread of a step, read at the slice centres
// where the resampling back onto the grid is exact, gives the slice profile;
// its full width at half maximum must be the slice thickness.
#include "acquisition/SliceProfileResampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace
{
using ImageType = SliceProfileResampler::ImageType;
using Profile = SliceProfileResampler::Profile;

struct EdgeCase
{
  unsigned Axis;
  Profile  Shape;
  double   Thickness; // mm
  double   Spacing;   // mm
  unsigned Voxels;    // along the axis; chosen so that the slice centres fall on voxels
  double   VoxelSize; // mm
};

std::ostream &
operator<<(std::ostream & os, const EdgeCase & c)
{
  return os << "axis " << c.Axis << (c.Shape == Profile::Box ? " box " : " gaussian ") << c.Thickness << " mm every "
            << c.Spacing << " mm, " << c.Voxels << " voxels of " << c.VoxelSize << " mm";
}

class SliceProfileEdges : public ::testing::TestWithParam<EdgeCase>
{
};

TEST_P(SliceProfileEdges, EdgeSpreadAtSliceCentresHasTheThicknessAsFullWidth)
{
  const EdgeCase c = GetParam();
  // One line per edge position: the lines' edges step through every offset
  // of a voxel boundary from the slice grid.
  const unsigned      offsets = static_cast<unsigned>(std::lround(c.Spacing / c.VoxelSize));
  const unsigned      other = (c.Axis + 1) % 3;
  ImageType::SizeType size = { { 1, 1, 1 } };
  size[c.Axis] = c.Voxels;
  size[other] = offsets;
  auto image = ImageType::New();
  image->SetRegions(size);
  ImageType::SpacingType spacing;
  spacing.Fill(1.0);
  spacing[c.Axis] = c.VoxelSize;
  image->SetSpacing(spacing);
  image->Allocate();
  const unsigned first = c.Voxels / 3;
  for (unsigned line = 0; line < offsets; ++line)
    for (unsigned i = 0; i < c.Voxels; ++i)
    {
      ImageType::IndexType index = { { 0, 0, 0 } };
      index[c.Axis] = i;
      index[other] = line;
      image->SetPixel(index, i >= first + line ? 1000.0f : 0.0f);
    }
  SliceProfileResampler::Apply(image, c.Axis, c.Thickness, c.Spacing, c.Shape);

  // Edge spread: value against (slice centre - edge) in mm.
  std::map<long, double> spread; // keyed by the distance in tenths of a voxel
  for (const double centre : SliceProfileResampler::SampleCentres(c.Voxels, c.Spacing / c.VoxelSize))
  {
    ASSERT_NEAR(centre, std::round(centre), 1e-9) << c;
    for (unsigned line = 0; line < offsets; ++line)
    {
      ImageType::IndexType index = { { 0, 0, 0 } };
      index[c.Axis] = static_cast<long>(std::lround(centre));
      index[other] = line;
      const double edge = first + line - 0.5;
      spread[std::lround(10.0 * (centre - edge))] = image->GetPixel(index) / 1000.0;
    }
  }
  // Between the slice centres the grid holds the linear interpolation of the
  // slices, beyond the outer ones the outer slice.
  const std::vector<double> centres = SliceProfileResampler::SampleCentres(c.Voxels, c.Spacing / c.VoxelSize);
  for (unsigned line = 0; line < offsets; ++line)
  {
    auto value = [&](long i)
    {
      ImageType::IndexType index = { { 0, 0, 0 } };
      index[c.Axis] = i;
      index[other] = line;
      return static_cast<double>(image->GetPixel(index));
    };
    for (long i = 0; i < static_cast<long>(c.Voxels); ++i)
    {
      const double t = (i - centres.front()) / (c.Spacing / c.VoxelSize);
      const long   k = std::min<long>(std::max<long>(0, static_cast<long>(std::floor(t))), centres.size() - 1);
      const long   next = std::min<long>(k + 1, centres.size() - 1);
      const double f = std::min(1.0, std::max(0.0, t - k));
      const double expected = (1 - f) * value(std::lround(centres[k])) + f * value(std::lround(centres[next]));
      ASSERT_NEAR(value(i), expected, 1e-3) << c << " voxel " << i;
    }
  }
  std::vector<std::pair<double, double>> esf;
  for (const auto & entry : spread)
  {
    esf.emplace_back(0.1 * entry.first * c.VoxelSize, entry.second);
  }
  EXPECT_NEAR(esf.front().second, 0.0, 1e-6) << c;
  EXPECT_NEAR(esf.back().second, 1.0, 1e-6) << c;
  // Line spread by differences of neighbouring samples (one voxel apart), and its width at half maximum.
  std::vector<std::pair<double, double>> lsf;
  for (std::size_t k = 1; k < esf.size(); ++k)
  {
    ASSERT_NEAR(esf[k].first - esf[k - 1].first, c.VoxelSize, 1e-9) << c;
    lsf.emplace_back(0.5 * (esf[k].first + esf[k - 1].first), (esf[k].second - esf[k - 1].second) / c.VoxelSize);
  }
  double peak = 0.0;
  for (const auto & p : lsf)
  {
    peak = std::max(peak, p.second);
  }
  double left = 0.0, right = 0.0;
  for (std::size_t k = 1; k < lsf.size(); ++k)
  {
    const double a = lsf[k - 1].second - 0.5 * peak, b = lsf[k].second - 0.5 * peak;
    const double crossing = lsf[k - 1].first + (lsf[k].first - lsf[k - 1].first) * a / (a - b);
    if (a < 0 && b >= 0 && left == 0.0)
    {
      left = crossing;
    }
    if (a >= 0 && b < 0)
    {
      right = crossing;
    }
  }
  EXPECT_NEAR(right - left, c.Thickness, 0.07 * c.Thickness) << c;
}

INSTANTIATE_TEST_SUITE_P(Profiles,
                         SliceProfileEdges,
                         ::testing::Values(EdgeCase { 2, Profile::Box, 5, 5, 40, 1.0 },
                                           EdgeCase { 2, Profile::Gaussian, 5, 5, 40, 1.0 },
                                           EdgeCase { 2, Profile::Gaussian, 3, 5, 40, 1.0 },
                                           EdgeCase { 0, Profile::Box, 3, 3, 40, 1.0 },
                                           EdgeCase { 1, Profile::Gaussian, 4, 4, 41, 1.0 },
                                           EdgeCase { 2, Profile::Gaussian, 6, 6, 37, 0.5 }));

TEST(SliceProfileResampler, SamplesAtTheGridsOwnVoxelsWithABoxChangeNothing)
{
  EXPECT_TRUE(SliceProfileResampler::IsIdentity(1.0, 1.0, 1.0, Profile::Box));
  EXPECT_TRUE(SliceProfileResampler::IsIdentity(1.0, 0.0, 0.0, Profile::Gaussian));
  EXPECT_FALSE(SliceProfileResampler::IsIdentity(1.0, 1.0, 1.0, Profile::Gaussian));
  EXPECT_FALSE(SliceProfileResampler::IsIdentity(1.0, 1.0, 2.0, Profile::Box));
  // Centred on the field of view, covering it.
  const auto centres = SliceProfileResampler::SampleCentres(41, 5.0);
  ASSERT_EQ(centres.size(), 9u);
  EXPECT_DOUBLE_EQ(centres[4], 20.0);
  EXPECT_DOUBLE_EQ(centres[0], 0.0);
}
} // namespace
