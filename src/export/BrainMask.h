#ifndef quellix_export_BrainMask_h
#define quellix_export_BrainMask_h

#include <itkImage.h>

#include <vector>

/** \class BrainMask
 * \brief The intracranial tissue of a run, and images stripped to it.
 *
 * A voxel belongs to the brain when the run's warped labels give it white or
 * gray matter, CSF, stiff tissue or tumour (labels 1 to 5), or when white
 * matter, gray matter, CSF, edema and tumour together hold at least half its
 * probability: the labels miss the partial-volume rim the probabilities carry,
 * and edema pushed past the labelled brain is still intracranial.
 *
 * Stripping sets every voxel outside the mask to 0 and lifts a 0 inside it to
 * 1, so that the non-zero region of each image, which segmentation tools crop
 * to and normalise within, is exactly the mask.
 */
class BrainMask
{
public:
  using LabelImageType = itk::Image<unsigned char, 3>;
  using ProbabilityImageType = itk::Image<unsigned short, 3>;
  using StrippedImageType = itk::Image<short, 3>;

  /** The mask (1 brain, 0 outside) from the warped labels and the five tissue
   * probabilities (white, gray, CSF, edema, tumour; 65535 is 1), on one grid. */
  static LabelImageType::Pointer Compute(const LabelImageType *                             warpedLabels,
                                         const std::vector<ProbabilityImageType::Pointer> & tissue);

  /** The image as int16 (its values 0 to 4096 fit), zero outside the mask when
   * one is given; the mask lies on the image's grid. */
  static StrippedImageType::Pointer Strip(const ProbabilityImageType * image, const LabelImageType * mask);
};

#endif
