// The marks on a montage: orientation letters at the panel edges, a scale bar of a
// round length, and a colour band for scalar and vector images only.
#include "preview/MontageAnnotator.h"
#include "preview/SliceMontageWriter.h"

#include <gtest/gtest.h>

namespace
{
using RGBImage = MontageAnnotator::RGBImageType;

// The number of pixels of a colour inside a box of the image.
int
CountColour(const RGBImage * image, long x0, long y0, long w, long h, unsigned char r, unsigned char g, unsigned char b)
{
  int count = 0;
  for (long y = y0; y < y0 + h; ++y)
  {
    for (long x = x0; x < x0 + w; ++x)
    {
      const auto p = image->GetPixel({ { x, y } });
      count += p[0] == r && p[1] == g && p[2] == b;
    }
  }
  return count;
}

PreviewVolume
Ramp(PreviewVolume::Kind kind)
{
  PreviewVolume volume({ { 80, 96, 80 } }, { { 2.0, 2.0, 2.0 } }, kind);
  for (std::size_t i = 0; i < volume.GetValues().size(); ++i)
  {
    volume.GetValues()[i] =
      kind == PreviewVolume::Kind::Labels ? static_cast<float>(i % 3) : static_cast<float>(i % 1000);
  }
  return volume;
}
} // namespace

TEST(MontageAnnotator, ScaleBarsHaveRoundLengthsOfAtMostAQuarterPanel)
{
  const double cases[][2] = { { 160.0, 20.0 }, { 200.0, 50.0 },   { 40.0, 10.0 },
                              { 7.0, 1.0 },    { 2000.0, 500.0 }, { 0.3, 0.05 } };
  for (const auto & c : cases)
  {
    EXPECT_NEAR(MontageAnnotator::ScaleBarLength(c[0]), c[1], 1e-12) << c[0];
  }
  EXPECT_EQ(MontageAnnotator::ScaleBarLength(0.0), 0.0);
  EXPECT_EQ(MontageAnnotator::FormatValue(3163.0), "3163");
  EXPECT_EQ(MontageAnnotator::FormatValue(0.0007), "7.000e-04");
}

TEST(MontageAnnotator, LettersOnEveryPanelAndAColourBandForScalarsOnly)
{
  const unsigned zoom = 4;
  for (const PreviewVolume::Kind kind :
       { PreviewVolume::Kind::Scalar, PreviewVolume::Kind::VectorMagnitude, PreviewVolume::Kind::Labels })
  {
    SCOPED_TRACE(static_cast<int>(kind));
    const PreviewVolume volume = Ramp(kind);
    const auto          montage = SliceMontageWriter::Render(volume, zoom);
    const auto          annotated = MontageAnnotator::Annotate(montage, volume, zoom);
    const auto          before = montage->GetLargestPossibleRegion().GetSize();
    const auto          after = annotated->GetLargestPossibleRegion().GetSize();
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[1] > before[1], kind != PreviewVolume::Kind::Labels);

    // The letters' yellow near the middle of each edge of each panel, none in a
    // panel's centre, which keeps the image.
    const long scale = MontageAnnotator::TextScale(static_cast<unsigned>(before[0]));
    const long band = 8 * scale;
    for (const auto & box : SliceMontageWriter::PanelBoxes(volume, zoom))
    {
      const long l = box.Left, t = box.Top, w = box.Width, h = box.Height;
      EXPECT_GT(CountColour(annotated, l + w / 2 - band, t, 2 * band, band, 255, 220, 60), 0);
      EXPECT_GT(CountColour(annotated, l + w / 2 - band, t + h - band, 2 * band, band, 255, 220, 60), 0);
      EXPECT_GT(CountColour(annotated, l, t + h / 2 - band, band, 2 * band, 255, 220, 60), 0);
      EXPECT_GT(CountColour(annotated, l + w - band, t + h / 2 - band, band, 2 * band, 255, 220, 60), 0);
      EXPECT_EQ(CountColour(annotated, l + w / 4, t + h / 4, w / 2, h / 2, 255, 220, 60), 0);
    }
    // The scale bar: 50 mm on a 160 mm axial panel (a quarter is 40 mm: 20 mm), white,
    // in the lower left corner of the axial panel.
    const auto axial = SliceMontageWriter::PanelBoxes(volume, zoom)[0];
    const long barPixels = 20 * zoom / 2;
    EXPECT_GE(CountColour(
                annotated, axial.Left, axial.Top + axial.Height - 4 * scale, axial.Width / 2, 4 * scale, 240, 240, 240),
              barPixels * scale);
  }
}
