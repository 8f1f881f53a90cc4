// One sequence as a scanner acquires it: bias, motion, resolution, noise.
#include "acquisition/AcquisitionModel.h"

#include "acquisition/BiasFieldModel.h"
#include "acquisition/MotionGhostingModel.h"
#include "acquisition/RicianNoiseModel.h"
#include "acquisition/SliceProfileResampler.h"

// Finds the image axis that runs closest to a physical direction: the enum value selects a row of
// the direction matrix, and the column with the largest absolute entry wins, whatever its sign. A
// row of (0, -0.8, 0.6) gives axis 1.
unsigned
AcquisitionModel::ImageAxis(const itk::ImageBase<3> * image, AcquisitionSettings::Direction direction)
{
  const unsigned row = static_cast<unsigned>(direction);
  unsigned       best = 0;
  for (unsigned axis = 1; axis < 3; ++axis)
  {
    // The margin keeps the lower axis on a tie, as in a 45 degree rotation, where rounding could
    // otherwise decide.
    if (std::abs(image->GetDirection()(row, axis)) > std::abs(image->GetDirection()(row, best)) + 1e-9)
    {
      best = axis;
    }
  }
  return best;
}

// Changes the image in place and returns the settings with the values derived on the way. Noise
// comes last, so the resampling does not smooth it.
AcquisitionModel::Json
AcquisitionModel::Apply(ImageType *                 image,
                        const AcquisitionSettings & settings,
                        std::uint64_t               seed,
                        const std::string &         sequence,
                        const AcquisitionMasks &    masks)
{
  Json record = settings.ToJson();
  record["seed"] = seed;
  // The record then holds just the settings and the seed, without axes, and the image stays
  // untouched.
  if (settings.IsIdentity())
  {
    return record;
  }
  const unsigned sliceAxis = ImageAxis(image, settings.SliceNormal);
  const unsigned phaseAxis = ImageAxis(image, settings.EffectivePhaseEncoding());
  record["slice_axis"] = sliceAxis;
  record["phase_encoding_axis"] = phaseAxis;

  if (settings.BiasStrength > 0.0)
  {
    // Each random step builds its own source from the seed and a suffixed sequence name, so
    // switching one effect off leaves the draws of the others unchanged.
    BiasFieldModel::Apply(
      image, settings.BiasStrength, AcquisitionRandom(seed, sequence + "/bias"), masks.Brain.GetPointer());
  }
  if (settings.MotionStrength > 0.0)
  {
    const auto course = MotionGhostingModel::Apply(
      image, phaseAxis, settings.MotionStrength, settings.MotionEvents, AcquisitionRandom(seed, sequence + "/motion"));
    Json stretches = Json::array();
    for (const auto & stretch : course)
    {
      Json entry = Json::object();
      entry["first_step"] = stretch.First;
      entry["end_step"] = stretch.End;
      entry["moved"] = stretch.Moved;
      entry["translation_mm"] = { stretch.Translation[0], stretch.Translation[1], stretch.Translation[2] };
      entry["rotation_axis"] = { stretch.Axis[0], stretch.Axis[1], stretch.Axis[2] };
      entry["rotation_degrees"] = stretch.Angle;
      stretches.push_back(entry);
    }
    record["motion_course"] = stretches;
  }
  if (settings.ChangesResolution())
  {
    const auto inPlane = settings.InPlaneDirections();
    for (int i = 0; i < 2; ++i)
    {
      const double width = settings.InPlaneResolution[i];
      // A width of zero leaves that direction as it is; otherwise the width serves as both
      // thickness and spacing, so the samples adjoin without gaps.
      if (width > 0.0)
      {
        SliceProfileResampler::Apply(
          image, ImageAxis(image, inPlane[i]), width, width, SliceProfileResampler::Profile::Box);
      }
    }
    if (settings.SliceThickness > 0.0)
    {
      // Without a spacing the slices adjoin: thickness 5 and spacing 0 resample at 5, while
      // spacing 6 leaves a gap of 1.
      SliceProfileResampler::Apply(image,
                                   sliceAxis,
                                   settings.SliceThickness,
                                   settings.SliceSpacing > 0.0 ? settings.SliceSpacing : settings.SliceThickness,
                                   settings.SliceProfile);
    }
  }
  if (settings.SNR > 0.0)
  {
    // Measured after the steps above, so the ratio refers to the signal they leave: a mean of 300
    // at an SNR of 20 gives a sigma of 15.
    const double mean = RicianNoiseModel::MaskMean(image, masks.WhiteMatter.GetPointer());
    const double sigma = mean / settings.SNR;
    RicianNoiseModel::Apply(image, sigma, AcquisitionRandom(seed, sequence + "/noise"));
    record["white_matter_mean"] = mean;
    record["noise_sigma"] = sigma;
  }
  return record;
}
