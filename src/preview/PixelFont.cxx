/*
 * Draws text by filling one small square for each set bit of a glyph. Glyph turns a character into
 * five row masks, DrawText walks their bits, and DrawOutlinedText repeats DrawText with shifted
 * dark copies beneath the coloured one. All pixels are written through FillBox, which does the
 * clipping, so the other methods may pass positions partly or wholly outside the image.
 */
#include "preview/PixelFont.h"

#include <algorithm>
#include <cctype>

namespace
{
/** Five rows of three bits per glyph, the top row first. */
const unsigned short *
Glyph(char c)
{
  // In each row 4 is the left pixel, 2 the middle and 1 the right. The digit 1 is 2, 6, 2, 2, 7: a
  // stem with a flag at the left of its second row and a full base.
  static const unsigned short digits[10][5] = {
    { 7, 5, 5, 5, 7 }, { 2, 6, 2, 2, 7 }, { 7, 1, 7, 4, 7 }, { 7, 1, 7, 1, 7 }, { 5, 5, 7, 1, 1 },
    { 7, 4, 7, 1, 7 }, { 7, 4, 7, 5, 7 }, { 7, 1, 1, 1, 1 }, { 7, 5, 7, 5, 7 }, { 7, 5, 7, 1, 7 },
  };
  static const unsigned short letters[26][5] = {
    { 2, 5, 7, 5, 5 }, { 6, 5, 6, 5, 6 }, { 3, 4, 4, 4, 3 }, { 6, 5, 5, 5, 6 }, { 7, 4, 6, 4, 7 }, { 7, 4, 6, 4, 4 },
    { 3, 4, 5, 5, 3 }, { 5, 5, 7, 5, 5 }, { 7, 2, 2, 2, 7 }, { 1, 1, 1, 5, 2 }, { 5, 5, 6, 5, 5 }, { 4, 4, 4, 4, 7 },
    { 5, 7, 7, 5, 5 }, { 6, 5, 5, 5, 5 }, { 2, 5, 5, 5, 2 }, { 6, 5, 6, 4, 4 }, { 2, 5, 5, 6, 3 }, { 6, 5, 6, 5, 5 },
    { 3, 4, 2, 1, 6 }, { 7, 2, 2, 2, 2 }, { 5, 5, 5, 5, 7 }, { 5, 5, 5, 5, 2 }, { 5, 5, 7, 7, 5 }, { 5, 5, 2, 5, 5 },
    { 5, 5, 2, 2, 2 }, { 7, 1, 2, 4, 7 },
  };
  static const unsigned short underscore[5] = { 0, 0, 0, 0, 7 };
  static const unsigned short dash[5] = { 0, 0, 7, 0, 0 };
  static const unsigned short dot[5] = { 0, 0, 0, 0, 2 };
  static const unsigned short slash[5] = { 1, 1, 2, 4, 4 };
  static const unsigned short plus[5] = { 0, 2, 7, 2, 0 };
  static const unsigned short blank[5] = { 0, 0, 0, 0, 0 };
  // The character tests are undefined for negative values, which a plain char may hold.
  const unsigned char         u = static_cast<unsigned char>(c);
  if (std::isdigit(u))
  {
    return digits[c - '0'];
  }
  if (std::isalpha(u))
  {
    return letters[std::tolower(u) - 'a'];
  }
  switch (c)
  {
    case '_':
      return underscore;
    case '-':
      return dash;
    case '.':
      return dot;
    case '/':
      return slash;
    case '+':
      return plus;
    default:
      return blank;
  }
}
} // namespace

void
PixelFont::FillBox(RGBImageType * image, long x0, long y0, long w, long h, const ColourType & colour)
{
  const auto size = image->GetLargestPossibleRegion().GetSize();
  // A box with x0 = -2 and w = 5 fills columns 0 to 2. A zero or negative width or height draws
  // nothing. The limits take the image's region to start at index 0.
  for (long y = std::max(0L, y0); y < std::min<long>(y0 + h, static_cast<long>(size[1])); ++y)
  {
    for (long x = std::max(0L, x0); x < std::min<long>(x0 + w, static_cast<long>(size[0])); ++x)
    {
      image->SetPixel({ { x, y } }, colour);
    }
  }
}

void
PixelFont::DrawText(RGBImageType *      image,
                    long                x,
                    long                y,
                    const std::string & text,
                    unsigned            scale,
                    const ColourType &  colour)
{
  const long s = static_cast<long>(scale);
  for (char c : text)
  {
    const unsigned short * rows = Glyph(c);
    for (int r = 0; r < 5; ++r)
    {
      for (int b = 0; b < 3; ++b)
      {
        // Shifting 4 right by b tests the masks 4, 2 and 1 for columns 0, 1 and 2.
        if (rows[r] & (4 >> b))
        {
          FillBox(image, x + b * s, y + r * s, s, s, colour);
        }
      }
    }
    // Three columns of glyph and one of gap; blanks advance as well.
    x += 4 * s;
  }
}

void
PixelFont::DrawOutlinedText(RGBImageType *      image,
                            long                x,
                            long                y,
                            const std::string & text,
                            unsigned            scale,
                            const ColourType &  colour)
{
  ColourType dark;
  dark.Set(0, 0, 0);
  // The eight dark copies must come first, since they overlap the strokes of the text itself. The
  // outline is one pixel at any scale and reaches one pixel beyond TextWidth and TextHeight.
  for (long dy = -1; dy <= 1; ++dy)
  {
    for (long dx = -1; dx <= 1; ++dx)
    {
      if (dx != 0 || dy != 0)
      {
        DrawText(image, x + dx, y + dy, text, scale, dark);
      }
    }
  }
  DrawText(image, x, y, text, scale, colour);
}

long
PixelFont::TextWidth(const std::string & text, unsigned scale)
{
  // The gap after the last glyph is not counted: three characters at scale 2 take (12 - 1) * 2 =
  // 22 pixels. Without the test an empty text would have a negative width.
  return text.empty() ? 0 : (4 * static_cast<long>(text.size()) - 1) * static_cast<long>(scale);
}
