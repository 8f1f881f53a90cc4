#ifndef quellix_simulation_MRImageSynthesis_h
#define quellix_simulation_MRImageSynthesis_h

#include "common/DynArray.h"

#include <itkImage.h>

/** The three synthetic MR images of a case. */
struct SynthesizedMRImages
{
  using ImageType = itk::Image<float, 3>;
  ImageType::Pointer Gad;
  ImageType::Pointer T1;
  ImageType::Pointer T2;
};

/** \class MRImageSynthesis
 * \brief Turns class probabilities into T1 with gadolinium, T1 and T2 images:
 * probability- and weight-scaled sums of per-class textures, Gaussian noise,
 * rescaling to 0..4095, background texture and a smooth multiplicative
 * inhomogeneity per image.
 *
 * Noise and inhomogeneity come from the shared generator in a fixed order
 * (three normal variates per voxel in index order, then 35 coefficients per
 * image), so a run repeats exactly.
 */
class MRImageSynthesis
{
public:
  using ImageType = itk::Image<float, 3>;
  using ImageList = DynArray<ImageType::Pointer>;

  /** Class weights of the three contrasts, in class order. */
  static DynArray<double> GadWeights();
  static DynArray<double> T1Weights();
  static DynArray<double> T2Weights();

  /** image = sum over k of texture_k * (probability_k * weight_k), on the grid of probability 0. */
  static ImageType::Pointer WeightedSum(const ImageList & textures, const ImageList & probabilities,
                                        const DynArray<double> & weights);

  /** One term of a weighted sum: sum += texture * (probability * weight), the
   * product in double precision, the sum stored as float. The terms of one
   * image must be added in class order; the images are independent, so the
   * terms of several images may interleave. */
  static void AddWeighted(ImageType * sum, const ImageType * texture, const ImageType * probability, double weight);

  /** Everything after the weighted sums: noise (three variates per voxel in
   * index order, Gad then T1 then T2), rescaling to 0..4095, the background
   * textures and the inhomogeneity of each image. */
  static void Finish(SynthesizedMRImages & images, const ImageType * t1Background, const ImageType * t2Background);

  /** The whole synthesis: tissue = the five probabilities, enhanced = the six
   * contrast-enhancement outputs. */
  static SynthesizedMRImages Synthesize(const ImageList & tissue, const ImageList & enhanced,
                                        const ImageList & gadTextures, const ImageList & t1Textures,
                                        const ImageList & t2Textures, const ImageType * t1Background,
                                        const ImageType * t2Background);
};

#endif
