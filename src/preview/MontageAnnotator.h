#ifndef quellix_preview_MontageAnnotator_h
#define quellix_preview_MontageAnnotator_h

#include "preview/PreviewVolume.h"

#include "itkImage.h"
#include "itkRGBPixel.h"

#include <string>

/** \class MontageAnnotator
 * \brief The marks a reader needs on a slice montage: orientation letters, a scale
 * bar and a colour bar.
 *
 * Every panel gets the letters of its four edges (axial: A top, P bottom, R left,
 * L right; coronal: S, I, R, L; sagittal: S, I, A, P), so that left and right
 * cannot be mistaken. The axial panel gets a scale bar of a round length (1, 2 or 5
 * times a power of ten millimetres, at most a quarter of the panel's width) in its
 * lower left corner. For scalar and vector images a band below the slices shows
 * the grey ramp from the value drawn black to the value drawn white, with both
 * values and what they measure (the vector length in mm, the mean diffusivity).
 */
class MontageAnnotator
{
public:
  using RGBImageType = itk::Image<itk::RGBPixel<unsigned char>, 2>;

  /** A copy of the montage (rendered from the volume at the zoom) with the
   * letters and the scale bar; taller by the colour band when colourBar is set and
   * the volume is not a label image. */
  static RGBImageType::Pointer Annotate(const RGBImageType *  montage,
                                        const PreviewVolume & volume,
                                        unsigned              zoom,
                                        bool                  colourBar = true);

  /** The length in mm of the scale bar for a panel of the given width in mm. */
  static double ScaleBarLength(double panelWidthMillimetres);

  /** The size of the text: font pixels per montage pixel for a montage this wide. */
  static unsigned TextScale(unsigned montageWidth);

  /** A value as the bars print it: at most four significant digits, no exponent
   * for values from 0.001 to 99999. */
  static std::string FormatValue(double value);
};

#endif
