#ifndef quellix_preview_PixelFont_h
#define quellix_preview_PixelFont_h

#include "itkImage.h"
#include "itkRGBPixel.h"

#include <string>

/** \class PixelFont
 * \brief A 3 x 5 pixel font and filled boxes, for the text of previews: legends,
 * orientation letters, scale and colour bars.
 *
 * Digits, letters (upper and lower case alike), '_', '-', '.', '/', '+' and blanks;
 * any other character is a blank. Each font pixel is drawn as a square of `scale`
 * pixels; a glyph advances by four font pixels. Drawing is clipped to the image.
 */
class PixelFont
{
public:
  using RGBImageType = itk::Image<itk::RGBPixel<unsigned char>, 2>;
  using ColourType = itk::RGBPixel<unsigned char>;

  static void FillBox(RGBImageType * image, long x0, long y0, long w, long h, const ColourType & colour);

  /** Draws text with its top left corner at (x, y). */
  static void DrawText(RGBImageType *      image,
                       long                x,
                       long                y,
                       const std::string & text,
                       unsigned            scale,
                       const ColourType &  colour);

  /** The same with a one-pixel dark outline, readable over any image. */
  static void DrawOutlinedText(RGBImageType *      image,
                               long                x,
                               long                y,
                               const std::string & text,
                               unsigned            scale,
                               const ColourType &  colour);

  /** Width and height in pixels of a text. */
  static long TextWidth(const std::string & text, unsigned scale);
  static long TextHeight(unsigned scale) { return 5 * static_cast<long>(scale); }
};

#endif
