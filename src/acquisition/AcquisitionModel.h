#ifndef quellix_acquisition_AcquisitionModel_h
#define quellix_acquisition_AcquisitionModel_h

#include "acquisition/AcquisitionMasks.h"
#include "acquisition/AcquisitionProtocol.h"

#include <itkImage.h>
#include <itkNumericTraits.h>

#include <algorithm>
#include <cmath>

/** \class AcquisitionModel
 * \brief One sequence of a case as a scanner acquires it, in the order the
 * physics acts: the coil's bias field multiplies the object, the head moves
 * while k-space fills (ghosts along the phase-encoding axis), the voxel size
 * and slice profile blur and the slices are resampled back onto the case
 * grid, and thermal noise makes the magnitude image Rician. The noise comes
 * last so that its level is the one asked for in the delivered image: sigma
 * is the mean white-matter signal of the image at that point over the
 * signal-to-noise ratio.
 *
 * The image keeps its grid; the labels of the case stay as they are. With
 * settings that change nothing the image is returned itself, bit for bit.
 */
class AcquisitionModel
{
public:
  using ImageType = itk::Image<float, 3>;
  using Json = AcquisitionSettings::Json;

  /** Applies the settings of a sequence to a float image, in place, with the
   * random streams of the seed and the sequence's name; returns what was done
   * (the settings, the image axes used, the noise level, the motion course). */
  static Json Apply(ImageType *                 image,
                    const AcquisitionSettings & settings,
                    std::uint64_t               seed,
                    const std::string &         sequence,
                    const AcquisitionMasks &    masks);

  /** The image axis nearest to an anatomical direction (the toolkit's LPS). */
  static unsigned ImageAxis(const itk::ImageBase<3> * image, AcquisitionSettings::Direction direction);

  /** Sequence `sequence` of the protocol applied to an image of any scalar
   * pixel type, rounded back to it; the input itself when nothing changes.
   * `record`, when given, receives what was done (null when nothing was). */
  template<class TImage>
  static typename TImage::Pointer Acquire(TImage *                    image,
                                          const AcquisitionProtocol & protocol,
                                          int                         sequence,
                                          const AcquisitionMasks &    masks,
                                          Json *                      record = nullptr)
  {
    const AcquisitionSettings & settings = protocol.GetSettings(sequence);
    if (record != nullptr)
    {
      *record = Json();
    }
    if (settings.IsIdentity())
    {
      return typename TImage::Pointer(image);
    }
    auto working = ImageType::New();
    working->CopyInformation(image);
    working->SetRegions(image->GetLargestPossibleRegion());
    working->Allocate();
    const std::size_t count = working->GetPixelContainer()->Size();
    std::copy(image->GetBufferPointer(), image->GetBufferPointer() + count, working->GetBufferPointer());
    const Json done = Apply(working, settings, protocol.GetSeed(), AcquisitionProtocol::SequenceNames[sequence], masks);
    if (record != nullptr)
    {
      *record = done;
    }
    using PixelType = typename TImage::PixelType;
    auto result = TImage::New();
    result->CopyInformation(image);
    result->SetRegions(image->GetLargestPossibleRegion());
    result->Allocate();
    const double  lowest = static_cast<double>(itk::NumericTraits<PixelType>::NonpositiveMin());
    const double  highest = static_cast<double>(itk::NumericTraits<PixelType>::max());
    const float * in = working->GetBufferPointer();
    PixelType *   out = result->GetBufferPointer();
    for (std::size_t i = 0; i < count; ++i)
    {
      const double v = std::min(highest, std::max(lowest, static_cast<double>(in[i])));
      out[i] = static_cast<PixelType>(std::is_integral<PixelType>::value ? std::round(v) : v);
    }
    return result;
  }
};

#endif
