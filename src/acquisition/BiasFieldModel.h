#ifndef quellix_acquisition_BiasFieldModel_h
#define quellix_acquisition_BiasFieldModel_h

#include "acquisition/AcquisitionRandom.h"

#include <itkImage.h>

/** \class BiasFieldModel
 * \brief The receive field of a head coil as a smooth multiplicative bias:
 * B = 1 + s (u - 1/2), u a random smooth field scaled to span exactly [0, 1]
 * over the brain, so that the bias spans [1 - s/2, 1 + s/2] there (a bias of
 * strength 0.3 runs from 0.85 to 1.15).
 *
 * The field is a sum of the products of Legendre polynomials of total degree
 * 1 to 3 in the coordinates of the field of view (each scaled to [-1, 1]),
 * with normal coefficients that shrink with the degree: a few broad lobes,
 * as array coils without intensity correction give, and no structure at the
 * scale of anatomy. Outside the brain the field goes on smoothly, held
 * within [1 - s, 1 + s]. Every voxel is computed on its own.
 */
class BiasFieldModel
{
public:
  using ImageType = itk::Image<float, 3>;
  using MaskImageType = itk::Image<unsigned char, 3>;

  /** The bias field on the grid of `grid`; `brain` (or the whole grid when
   * null) is where it spans the strength. */
  static ImageType::Pointer Field(const itk::ImageBase<3> * grid,
                                  double                    strength,
                                  const AcquisitionRandom & random,
                                  const MaskImageType *     brain);

  /** Multiplies the image by its bias field, in place. */
  static void Apply(ImageType * image, double strength, const AcquisitionRandom & random, const MaskImageType * brain);
};

#endif
