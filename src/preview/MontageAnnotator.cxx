/*
 * Draws orientation letters, a scale bar and, on request, a grey ramp onto a copy of a slice
 * montage. Annotate puts the montage in the top rows of a new image, taller when there is a ramp,
 * and then draws over it in place with PixelFont. Panel positions and the grey range are asked of
 * SliceMontageWriter again, so the volume and zoom passed in must be the ones the montage was
 * rendered with. TextScale sets the unit for letters, margins and bar thickness, which keeps the
 * layout in proportion on wider montages.
 */
#include "preview/MontageAnnotator.h"

#include "preview/PixelFont.h"
#include "preview/SliceMontageWriter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace
{
using ColourType = PixelFont::ColourType;

ColourType
Colour(unsigned char r, unsigned char g, unsigned char b)
{
  ColourType c;
  c.Set(r, g, b);
  return c;
}

// The letters at the top, bottom, left and right of the axial, coronal and sagittal
// panels, for the LPS voxel order the montage draws (rows of the axial panel run
// from anterior to posterior, the others from superior to inferior; columns from
// the patient's right to left, or from anterior to posterior in the sagittal one).
const char * const EdgeLetters[3][4] = { { "A", "P", "R", "L" }, { "S", "I", "R", "L" }, { "S", "I", "A", "P" } };
} // namespace

unsigned
MontageAnnotator::TextScale(unsigned montageWidth)
{
  // Adding 200 before the integer division rounds width / 400 to the nearest whole number: 599
  // gives 1, 600 gives 2. The clamp keeps at least 1 for tiny montages and stops at 4 from a width
  // of 1400.
  return std::min(4u, std::max(1u, (montageWidth + 200) / 400));
}

double
MontageAnnotator::ScaleBarLength(double panelWidthMillimetres)
{
  const double limit = panelWidthMillimetres / 4.0;
  // The negated comparison also catches NaN. Annotate takes the returned zero as no scale bar.
  if (!(limit > 0.0) || !std::isfinite(limit))
  {
    return 0.0;
  }
  // A 180 mm panel has a limit of 45 and a power of 10; 10 and 20 fit, 50 does not, so the bar is
  // 20 mm.
  double power = std::pow(10.0, std::floor(std::log10(limit)));
  double best = power;
  for (double step : { 1.0, 2.0, 5.0, 10.0 })
  {
    // The tolerance keeps a step that equals the limit but for rounding. The step of 10 matters
    // when log10 rounds to just below a whole number and the power comes out ten times too small.
    if (step * power <= limit * (1.0 + 1e-9))
    {
      best = step * power;
    }
  }
  return best;
}

std::string
MontageAnnotator::FormatValue(double value)
{
  char         text[32];
  const double magnitude = std::abs(value);
  // Zero needs its own test because it lies below 1e-3 and would otherwise print with an exponent.
  if (value == 0.0 || (magnitude >= 1e-3 && magnitude < 1e5))
  {
    std::snprintf(text, sizeof(text), "%.4g", value);
  }
  else
  {
    std::snprintf(text, sizeof(text), "%.3e", value);
  }
  return text;
}

MontageAnnotator::RGBImageType::Pointer
MontageAnnotator::Annotate(const RGBImageType * montage, const PreviewVolume & volume, unsigned zoom, bool colourBar)
{
  // The pixel size below is divided by the zoom, so zero is raised to 1.
  zoom = std::max(zoom, 1u);
  const auto     inputSize = montage->GetLargestPossibleRegion().GetSize();
  const unsigned width = static_cast<unsigned>(inputSize[0]);
  const unsigned scale = TextScale(width);
  const long     s = static_cast<long>(scale);
  const bool     band = colourBar && volume.GetKind() != PreviewVolume::Kind::Labels;
  // The 12 units of height are 3 above the text, 5 for the text and 4 below it.
  const long     bandHeight = band ? 12 * s : 0;

  auto                     output = RGBImageType::New();
  RGBImageType::RegionType region;
  region.SetSize({ { inputSize[0], inputSize[1] + static_cast<itk::SizeValueType>(bandHeight) } });
  output->SetRegions(region);
  output->Allocate();
  output->FillBuffer(Colour(24, 24, 24));
  // One block copy is enough because both images have the same width: the montage fills the first
  // rows, and the band below keeps the dark background.
  std::copy(
    montage->GetBufferPointer(), montage->GetBufferPointer() + inputSize[0] * inputSize[1], output->GetBufferPointer());

  const ColourType letterColour = Colour(255, 220, 60);
  const ColourType white = Colour(240, 240, 240);
  const auto       boxes = SliceMontageWriter::PanelBoxes(volume, zoom);
  const long       letterWidth = PixelFont::TextWidth("A", scale);
  const long       letterHeight = PixelFont::TextHeight(scale);
  for (int p = 0; p < 3; ++p)
  {
    // At scale 1 a letter is 3 by 5 pixels, so a panel needs at least 13 by 19.
    const auto & box = boxes[p];
    // Too small a panel for letters (a one-voxel-thick slab) stays bare.
    if (static_cast<long>(box.Width) < 3 * letterWidth + 4 || static_cast<long>(box.Height) < 3 * letterHeight + 4)
    {
      continue;
    }
    const long left = box.Left, top = box.Top, w = box.Width, h = box.Height;
    const long centreX = left + (w - letterWidth) / 2;
    const long centreY = top + (h - letterHeight) / 2;
    // The inset of s + 1 leaves the one-pixel outline s pixels away from the panel's edge.
    PixelFont::DrawOutlinedText(output, centreX, top + s + 1, EdgeLetters[p][0], scale, letterColour);
    PixelFont::DrawOutlinedText(
      output, centreX, top + h - letterHeight - s - 1, EdgeLetters[p][1], scale, letterColour);
    PixelFont::DrawOutlinedText(output, left + s + 1, centreY, EdgeLetters[p][2], scale, letterColour);
    PixelFont::DrawOutlinedText(
      output, left + w - letterWidth - s - 1, centreY, EdgeLetters[p][3], scale, letterColour);
  }

  // Scale bar: the axial panel's columns run along x, one pixel per smallest
  // spacing over the zoom.
  const auto &      spacing = volume.GetSpacing();
  const double      pixelMillimetres = std::min(spacing[0], std::min(spacing[1], spacing[2])) / zoom;
  const auto &      axial = boxes[0];
  const double      length = ScaleBarLength(axial.Width * pixelMillimetres);
  // With spacings 1, 1 and 3 mm at zoom 2, a pixel is 0.5 mm; a panel 360 pixels wide is 180 mm,
  // and its 20 mm bar takes 40 pixels. A zero pixel size gives a zero length, so it is never
  // divided by.
  const long        barPixels = length > 0.0 ? std::lround(length / pixelMillimetres) : 0;
  const std::string barText = FormatValue(length) + " mm";
  // The bar is left out when it would be too short to see, or when the panel is too low or too
  // narrow to hold its text.
  if (barPixels >= 4 && static_cast<long>(axial.Height) > 4 * letterHeight &&
      PixelFont::TextWidth(barText, scale) < static_cast<long>(axial.Width) / 2)
  {
    const long x = axial.Left + 2 * s;
    const long y = axial.Top + axial.Height - 2 * s - s;
    // The black box is one pixel larger on each side, so the white bar stays visible over bright
    // tissue.
    PixelFont::FillBox(output, x - 1, y - 1, barPixels + 2, s + 2, Colour(0, 0, 0));
    PixelFont::FillBox(output, x, y, barPixels, s, white);
    PixelFont::DrawOutlinedText(output, x, y - letterHeight - 2 * s, barText, scale, white);
  }

  if (band)
  {
    float low, high;
    SliceMontageWriter::GreyRange(volume, low, high);
    const long  top = static_cast<long>(inputSize[1]) + 3 * s;
    std::string lowText = FormatValue(low);
    std::string highText = FormatValue(high);
    std::string caption;
    switch (volume.GetKind())
    {
      case PreviewVolume::Kind::VectorMagnitude:
        caption = "vector length mm";
        break;
      case PreviewVolume::Kind::MeanDiffusivity:
        caption = "mean diffusivity";
        break;
      default:
        break;
    }
    // From here x is the pen position, moved on past each item: low value, ramp, high value,
    // caption.
    long       x = 2 * s;
    const long rampWidth = std::max(32L, static_cast<long>(width) / 3);
    PixelFont::DrawText(output, x, top, lowText, scale, white);
    x += PixelFont::TextWidth(lowText, scale) + 2 * s;
    for (long i = 0; i < rampWidth; ++i)
    {
      // The first column is exactly 0 and the last exactly 255; in a ramp of 200 columns, column
      // 100 gets 128.
      const auto grey = static_cast<unsigned char>(std::lround(255.0 * i / std::max(1L, rampWidth - 1)));
      PixelFont::FillBox(output, x + i, top - s, 1, letterHeight + 2 * s, Colour(grey, grey, grey));
    }
    x += rampWidth + 2 * s;
    PixelFont::DrawText(output, x, top, highText, scale, white);
    x += PixelFont::TextWidth(highText, scale) + 4 * s;
    if (!caption.empty())
    {
      PixelFont::DrawText(output, x, top, caption, scale, white);
    }
  }
  return output;
}
