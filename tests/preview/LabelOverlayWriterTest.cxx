// Label overlays on small fixtures: blending where labelled, the grey image
// elsewhere, the legend below, and images of different grids refused.
#include "preview/LabelOverlayWriter.h"
#include "preview/SliceMontageWriter.h"

#include <gtest/gtest.h>

namespace
{
using RGBImage = LabelOverlayWriter::RGBImageType;

// Builds a volume of unit spacing, 6 x 5 x 4 voxels unless a test asks for another size. The tests
// set a few voxels of a label volume and count on all others being background.
PreviewVolume
Volume(PreviewVolume::Kind kind, std::array<std::size_t, 3> size = { { 6, 5, 4 } })
{
  return PreviewVolume(size, { { 1.0, 1.0, 1.0 } }, kind);
}

TEST(LabelOverlayWriter, BlendsLabelColoursOverTheGreyImageAndAddsALegend)
{
  PreviewVolume grey = Volume(PreviewVolume::Kind::Scalar);
  for (std::size_t i = 0; i < grey.GetValues().size(); ++i)
  {
    // A repeat of 7 over rows of 6 voxels makes neighbours differ and shifts the pattern from row
    // to row, so a displaced slice would show in the pixel comparison below.
    grey.GetValues()[i] = static_cast<float>(i % 7);
  }
  PreviewVolume                    labels = Volume(PreviewVolume::Kind::Labels);
  const std::array<std::size_t, 3> at = { { 2, 3, 1 } };
  // The index into the values, x running fastest: 2 + 6 * (3 + 5 * 1) = 50. Voxel 51 is the
  // neighbour (3, 3, 1), which lies in the axial and coronal slices through the point but not in
  // the sagittal one.
  const long long                  labelled = static_cast<long long>(at[0] + 6 * (at[1] + 5 * at[2]));
  labels.GetValues()[labelled] = 2;
  labels.GetValues()[labelled + 1] = 4;

  LabelOverlayWriter::ColourType blue;
  blue.Set(0, 0, 255);
  // Label 4 is left out so that both sources of colour are exercised: the legend's entry and the
  // fallback.
  const std::vector<LabelOverlayWriter::LegendEntry> legend = { { 2, "edema", blue } };
  const auto overlay = LabelOverlayWriter::Render(grey, labels, 2, at, 0.5, legend);
  const auto plain = SliceMontageWriter::Render(grey, 2, at);
  unsigned   width, height;
  // Same zoom and slice point as the two renderings, so entry y * width + x tells which voxel that
  // pixel shows in both. The call also sets width and height, which hold nothing before it.
  const auto voxels = SliceMontageWriter::MontageVoxels(labels, 2, at, width, height);
  const auto size = overlay->GetLargestPossibleRegion().GetSize();
  // Fatal, because the loops below read the overlay with these bounds and GetPixel does not check
  // its index.
  ASSERT_EQ(size[0], width);
  ASSERT_GT(size[1], height); // the legend lies below the slices

  std::size_t blended = 0, other = 0;
  for (unsigned y = 0; y < height; ++y)
  {
    for (unsigned x = 0; x < width; ++x)
    {
      const RGBImage::IndexType          pixel = { { x, y } };
      const itk::RGBPixel<unsigned char> g = plain->GetPixel(pixel);
      const itk::RGBPixel<unsigned char> o = overlay->GetPixel(pixel);
      const long long                    voxel = voxels[y * width + x];
      if (voxel == labelled)
      {
        // Half grey, half the legend's colour.
        EXPECT_NEAR(o[0], 0.5 * g[0], 0.51);
        // Blue contributes 0.5 * 255 = 127.5. The tolerance accepts either rounding: a grey of 100
        // gives 177.5, stored as 177 or 178.
        EXPECT_NEAR(o[2], 0.5 * g[2] + 127.5, 0.51);
        ++blended;
      }
      else if (voxel == labelled + 1)
      {
        // A label without a legend entry takes its overlay colour.
        const auto yellow = LabelOverlayWriter::OverlayColour(4);
        EXPECT_NEAR(o[1], 0.5 * g[1] + 0.5 * yellow[1], 0.51);
        ++other;
      }
      else
      {
        ASSERT_EQ(o, g) << x << "," << y;
      }
    }
  }
  // Without these counts the test would pass even if no pixel showed a labelled voxel.
  EXPECT_GT(blended, 0U);
  EXPECT_GT(other, 0U);

  // The legend's swatch in its colour, at the left of the strip.
  bool swatch = false;
  for (unsigned y = height; y < size[1]; ++y)
  {
    for (unsigned x = 0; x < 20 && x < width; ++x)
    {
      swatch = swatch || overlay->GetPixel({ { x, y } }) == blue;
    }
  }
  EXPECT_TRUE(swatch);
}

TEST(LabelOverlayWriter, DefaultLegendAndGridMismatch)
{
  PreviewVolume labels = Volume(PreviewVolume::Kind::Labels);
  // Label 4 occurs twice and before label 1, so the two entries expected below show that
  // duplicates merge, labels are sorted and background gets no entry.
  labels.GetValues()[3] = 4;
  labels.GetValues()[9] = 1;
  labels.GetValues()[10] = 4;
  const auto legend = LabelOverlayWriter::DefaultLegend(labels);
  ASSERT_EQ(legend.size(), 2U);
  EXPECT_EQ(legend[0].Label, 1);
  EXPECT_EQ(legend[1].Label, 4);
  EXPECT_EQ(legend[0].Colour, LabelOverlayWriter::OverlayColour(1));
  EXPECT_NE(LabelOverlayWriter::OverlayColour(1), LabelOverlayWriter::OverlayColour(2));

  // One slice fewer than the labels, 3 instead of 4.
  const PreviewVolume other = Volume(PreviewVolume::Kind::Scalar, { { 6, 5, 3 } });
  try
  {
    LabelOverlayWriter::Render(other, labels, 1, { { 0, 0, 0 } }, 0.5, legend);
    ADD_FAILURE() << "no exception";
  }
  catch (const itk::ExceptionObject & e)
  {
    EXPECT_NE(std::string(e.GetDescription()).find("do not share one grid"), std::string::npos);
  }
}

} // namespace

// Overlays of anything but a label image on the image's own grid are refused with
// both files named: float maps (which once gave one legend entry per value), too
// many values, and grids that differ only in spacing or origin.
TEST(LabelOverlayWriter, RefusesNonLabelImagesAndOtherGrids)
{
  const PreviewVolume image = Volume(PreviewVolume::Kind::Scalar);
  PreviewVolume       labels = Volume(PreviewVolume::Kind::Labels);
  labels.GetValues()[3] = 2;
  EXPECT_NO_THROW(LabelOverlayWriter::CheckLabels(image, "t1.mha", labels, "seg.mha"));

  PreviewVolume probability = Volume(PreviewVolume::Kind::Scalar);
  probability.GetValues()[5] = 0.37f;
  // Whole numbers 0 to 119, so this volume can fail only by its count of distinct values, not by a
  // fraction as the one above.
  PreviewVolume many = Volume(PreviewVolume::Kind::Scalar);
  for (std::size_t i = 0; i < many.GetValues().size(); ++i)
  {
    many.GetValues()[i] = static_cast<float>(i);
  }
  const PreviewVolume spaced({ { 6, 5, 4 } }, { { 1.0, 1.2, 1.0 } }, PreviewVolume::Kind::Labels);
  const PreviewVolume shifted({ { 6, 5, 4 } }, { { 1.0, 1.0, 1.0 } }, PreviewVolume::Kind::Labels, { { 0.0, 0.0, 2.0 } });
  const PreviewVolume smaller = Volume(PreviewVolume::Kind::Labels, { { 6, 5, 3 } });
  struct Case
  {
    // Points at the volumes declared above, which must outlive the table.
    const PreviewVolume * labels;
    const char *          message;
  };
  const Case cases[] = {
    { &probability, "the overlay seg.mha is not a label image: it holds the value 0.37" },
    { &many, "more than 64 distinct values" },
    { &spaced, "6 x 5 x 4 voxels of 1 x 1.2 x 1 mm from (0, 0, 0) mm) and the image t1.mha" },
    { &shifted, "from (0, 0, 2) mm) and the image t1.mha (6 x 5 x 4 voxels of 1 x 1 x 1 mm from (0, 0, 0) mm) do not share one grid" },
    { &smaller, "do not share one grid" },
  };
  for (const Case & c : cases)
  {
    try
    {
      LabelOverlayWriter::CheckLabels(image, "t1.mha", *c.labels, "seg.mha");
      ADD_FAILURE() << "accepted: " << c.message;
    }
    catch (const itk::ExceptionObject & e)
    {
      // The messages are fragments, so the full text is printed when one is not found. Neither
      // this nor a wrongly accepted case stops the remaining ones.
      EXPECT_NE(std::string(e.GetDescription()).find(c.message), std::string::npos) << e.GetDescription();
    }
  }
}
