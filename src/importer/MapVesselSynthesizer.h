#ifndef quellix_importer_MapVesselSynthesizer_h
#define quellix_importer_MapVesselSynthesizer_h

#include "itkImage.h"

/** \class MapVesselSynthesizer
 * \brief Vessel probability of a brain known only by its tissue maps.
 *
 * Two vessel sources the maps locate reliably: the pial net in the subarachnoid CSF
 * under the skull (VesselShare), and the superior sagittal sinus, a tube of
 * SinusRadius in the mid-sagittal plane SinusDepth below the inner skull surface,
 * along the vault above the level of the brain's centre. Stored as 0..255, zero
 * outside the intracranial volume (label 0).
 */
class MapVesselSynthesizer
{
public:
  using ByteImage = itk::Image<unsigned char, 3>;
  using FloatImage = itk::Image<float, 3>;

  static constexpr double SinusRadius = 2.5; // mm
  static constexpr double SinusDepth = 3.5;  // mm below the inner skull surface

  /** From the labels, the signed distance to the inner skull surface (negative
   * inside) and the x position of the mid-sagittal plane. */
  static ByteImage::Pointer Synthesize(const ByteImage *  labels,
                                       const FloatImage * intracranialDistance,
                                       double             midline);
};

#endif
