#ifndef quellix_simulation_MRImageSynthesis_h
#define quellix_simulation_MRImageSynthesis_h

#include "common/DynArray.h"
#include "simulation/MRSynthesisOptions.h"

#include <itkImage.h>

#include <cstdint>
#include <vector>

/** The three synthetic MR images of a case, and the coefficients of their
 * inhomogeneities: the FLAIR image shares the T2 image's, the healthy images
 * share all three. */
struct SynthesizedMRImages
{
  using ImageType = itk::Image<float, 3>;
  ImageType::Pointer Gad;
  ImageType::Pointer T1;
  ImageType::Pointer T2;
  std::vector<double> GadInhomogeneityCoefficients;
  std::vector<double> T1InhomogeneityCoefficients;
  std::vector<double> T2InhomogeneityCoefficients;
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
  /** Fluid-attenuated T2 (FLAIR) weights of the five tissue classes, for the T2
   * textures: free water suppressed, so CSF is dark, gray matter above white
   * matter, edema the brightest class and tumour bright. */
  static DynArray<double> FLAIRWeights();

  /** Seed of the FLAIR image's own noise generator. The FLAIR image draws
   * nothing from the shared generator, so the other outputs of a run are the
   * same with and without it. */
  static constexpr uint32_t FLAIRNoiseSeed = 1634493810u;

  /** Seeds of the healthy images' noise (Gad, T1, T2 from one generator, FLAIR
   * from a second). The healthy images draw nothing from the shared generator,
   * and their noise is their own, not a copy of the tumour images'. */
  static constexpr uint32_t HealthyNoiseSeed = 2017301429u;
  static constexpr uint32_t HealthyFLAIRNoiseSeed = 3880245317u;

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

  /** Finish for the healthy images: the same steps with noise from a generator
   * seeded with HealthyNoiseSeed and the inhomogeneity coefficients of the
   * tumour images (one scanner, one coil: the bias field does not move with the
   * tissue), which are copied into 'healthy'. */
  static void FinishHealthy(SynthesizedMRImages & healthy, const SynthesizedMRImages & tumour,
                            const ImageType * t1Background, const ImageType * t2Background,
                            const MRSynthesisOptions * options = nullptr);

  /** Finish with the given noise, scaling and inhomogeneity settings. With
   * magnitude noise each voxel draws two variates per image (real, then
   * imaginary part), Gad then T1 then T2; the stored coefficients are the scaled ones. */
  static void Finish(SynthesizedMRImages & images, const ImageType * t1Background, const ImageType * t2Background,
                     const MRSynthesisOptions & options);

  /** The whole synthesis: tissue = the five probabilities, enhanced = the six
   * contrast-enhancement outputs. */
  static SynthesizedMRImages Synthesize(const ImageList & tissue, const ImageList & enhanced,
                                        const ImageList & gadTextures, const ImageList & t1Textures,
                                        const ImageList & t2Textures, const ImageType * t1Background,
                                        const ImageType * t2Background);

  /** Everything after the FLAIR image's weighted sum (which it overwrites):
   * its own noise (from a generator with the given seed), rescaling, the T2
   * background and the T2 inhomogeneity. */
  static ImageType::Pointer FinishFLAIR(ImageType * flairSum, const ImageType * t2Background,
                                        const std::vector<double> & t2InhomogeneityCoefficients,
                                        uint32_t                    noiseSeed = FLAIRNoiseSeed);
  /** FinishFLAIR with the given noise and scaling settings. */
  static ImageType::Pointer FinishFLAIR(ImageType * flairSum, const ImageType * t2Background,
                                        const std::vector<double> & t2InhomogeneityCoefficients,
                                        const MRSynthesisOptions & options, uint32_t noiseSeed = FLAIRNoiseSeed);

  /** Finish of `images`, then FinishFLAIR of `flair`, FinishHealthy of
   * `healthy` and FinishFLAIR of `healthyFLAIR` with HealthyFLAIRNoiseSeed, the
   * settings from `options` when given (the fixed ones otherwise); a null image
   * or pointer is skipped. The results of those calls, bit for bit, in less
   * time: the noise of all images is drawn in one pass, each generator on its
   * own thread beside the workers that transform the draws. */
  static void FinishRun(SynthesizedMRImages &      images,
                        ImageType::Pointer &       flair,
                        SynthesizedMRImages *      healthy,
                        ImageType::Pointer *       healthyFLAIR,
                        const ImageType *          t1Background,
                        const ImageType *          t2Background,
                        const MRSynthesisOptions * options);

  /** The FLAIR image, made as T2 is (T2 textures, noise of the same deviation,
   * rescaling to 0..4095, T2 background) with the FLAIR weights, its noise from
   * its own generator seeded with FLAIRNoiseSeed, and multiplied by the T2
   * image's inhomogeneity (degree 4, the given coefficients). */
  static ImageType::Pointer SynthesizeFLAIR(const ImageList & tissue, const ImageList & t2Textures,
                                            const ImageType *           t2Background,
                                            const std::vector<double> & t2InhomogeneityCoefficients);
};

#endif
