#ifndef quellix_acquisition_RicianNoiseModel_h
#define quellix_acquisition_RicianNoiseModel_h

#include "acquisition/AcquisitionRandom.h"

#include <itkImage.h>

/** \class RicianNoiseModel
 * \brief Thermal noise of a magnitude image: independent normal noise of
 * standard deviation sigma in the real and the imaginary channel, then the
 * magnitude, sqrt((S + n1)^2 + n2^2). The result is Rician: close to normal
 * with standard deviation sigma where the signal is strong, Rayleigh (mean
 * sigma sqrt(pi / 2)) where there is none.
 *
 * For a signal-to-noise ratio, sigma is the mean white-matter signal over the
 * ratio. Each voxel draws its two normals by its own index, so the noise is
 * the same for any thread count.
 */
class RicianNoiseModel
{
public:
  using ImageType = itk::Image<float, 3>;
  using MaskImageType = itk::Image<unsigned char, 3>;

  /** The mean of the image over the mask; raises the toolkit's exception
   * when the mask is null, empty or off the image's grid. */
  static double MaskMean(const ImageType * image, const MaskImageType * mask);

  /** Adds the noise of standard deviation sigma per channel and takes the magnitude, in place. */
  static void Apply(ImageType * image, double sigma, const AcquisitionRandom & random);
};

#endif
