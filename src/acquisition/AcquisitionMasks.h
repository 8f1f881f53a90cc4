#ifndef quellix_acquisition_AcquisitionMasks_h
#define quellix_acquisition_AcquisitionMasks_h

#include <itkImage.h>

#include <algorithm>
#include <vector>

/** \class AcquisitionMasks
 * \brief The regions the acquisition model measures the image in: the brain,
 * over which the bias field spans its strength, and the white matter, whose
 * mean signal sets the noise level for a signal-to-noise ratio.
 *
 * Both are 0/1 images on the grid of the images they are used with. An
 * empty brain mask stands for the whole image; the noise needs white matter.
 */
class AcquisitionMasks
{
public:
  using MaskImageType = itk::Image<unsigned char, 3>;

  MaskImageType::ConstPointer Brain;
  MaskImageType::ConstPointer WhiteMatter;

  /** The masks of a run's tissue-class probabilities (white matter, gray
   * matter, CSF, edema, non-enhancing tumour, enhancement): the brain where
   * any class has probability, the white matter where it is the most probable
   * class. */
  template<class TProbabilityImage>
  static AcquisitionMasks FromClassProbabilities(const std::vector<typename TProbabilityImage::Pointer> & classes)
  {
    auto brainMask = MaskImageType::New();
    auto whiteMask = MaskImageType::New();
    for (MaskImageType * mask : { brainMask.GetPointer(), whiteMask.GetPointer() })
    {
      mask->CopyInformation(classes[0]);
      mask->SetRegions(classes[0]->GetLargestPossibleRegion());
      mask->Allocate();
    }
    const std::size_t count = brainMask->GetPixelContainer()->Size();
    unsigned char *   brain = brainMask->GetBufferPointer();
    unsigned char *   white = whiteMask->GetBufferPointer();
    for (std::size_t i = 0; i < count; ++i)
    {
      double total = 0.0;
      double largest = 0.0;
      for (const auto & image : classes)
      {
        const double p = static_cast<double>(image->GetBufferPointer()[i]);
        total += p;
        largest = std::max(largest, p);
      }
      brain[i] = total > 0.0 ? 1 : 0;
      white[i] = total > 0.0 && static_cast<double>(classes[0]->GetBufferPointer()[i]) >= largest ? 1 : 0;
    }
    AcquisitionMasks masks;
    masks.Brain = brainMask;
    masks.WhiteMatter = whiteMask;
    return masks;
  }
};

#endif
