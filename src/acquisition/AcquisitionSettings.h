#ifndef quellix_acquisition_AcquisitionSettings_h
#define quellix_acquisition_AcquisitionSettings_h

#include <nlohmann/json.hpp>

#include <array>
#include <string>

/** \class AcquisitionSettings
 * \brief How one sequence of a case is acquired: voxel size and slice
 * profile, receive-coil bias field, motion during the scan and thermal noise.
 *
 * Every setting at zero (the default) leaves the image as the simulator made
 * it. Lengths are in millimetres; the directions are anatomical:
 * - slice_orientation: axial, coronal or sagittal (the slice normal is the
 *   image axis nearest to superior-inferior, anterior-posterior or left-right);
 * - slice_thickness_mm: full width at half maximum of the slice profile, 0 for
 *   the case grid's own; slice_spacing_mm: distance of slice centres (0: the
 *   thickness, contiguous slices; more than the thickness leaves gaps);
 * - slice_profile: gaussian (a selective 2-D excitation) or box (a 3-D
 *   partition, or an ideal profile);
 * - in_plane_resolution_mm: the acquired voxel size within the slice, one
 *   number or two in the order left-right, anterior-posterior,
 *   superior-inferior without the slice normal; 0 for the case grid's own;
 * - bias_strength: peak-to-peak range of the multiplicative bias field over
 *   the brain (0.3: from 0.85 to 1.15), 0 to 1;
 * - snr: mean white-matter signal over the standard deviation of the noise
 *   in each of the real and imaginary channels, 0 for no added noise;
 * - motion_mm: size of each motion event, a translation of that many
 *   millimetres and a rotation of that many degrees; motion_events: how many
 *   times the head moves during the scan; phase_encoding: lr, ap or si, the
 *   axis along which k-space lines are acquired one after another (default:
 *   ap for axial and sagittal slices, lr for coronal ones).
 */
class AcquisitionSettings
{
public:
  using Json = nlohmann::ordered_json;

  enum class Direction
  {
    LeftRight = 0,
    AnteriorPosterior = 1,
    SuperiorInferior = 2
  };
  enum class Profile
  {
    Gaussian,
    Box
  };

  Direction             SliceNormal { Direction::SuperiorInferior };
  double                SliceThickness { 0.0 };
  double                SliceSpacing { 0.0 };
  Profile               SliceProfile { Profile::Gaussian };
  std::array<double, 2> InPlaneResolution { { 0.0, 0.0 } };
  double                BiasStrength { 0.0 };
  double                SNR { 0.0 };
  double                MotionStrength { 0.0 };
  int                   MotionEvents { 2 };
  /** Phase-encoding direction; when not given, the slice orientation's usual one. */
  bool      PhaseEncodingGiven { false };
  Direction PhaseEncoding { Direction::AnteriorPosterior };

  /** Whether the settings change nothing. */
  bool IsIdentity() const;
  bool ChangesResolution() const
  {
    return SliceThickness > 0.0 || SliceSpacing > 0.0 || InPlaneResolution[0] > 0.0 || InPlaneResolution[1] > 0.0;
  }

  /** The phase-encoding direction in effect. */
  Direction EffectivePhaseEncoding() const;
  /** The anatomical directions within the slice, in the order of in_plane_resolution_mm. */
  std::array<Direction, 2> InPlaneDirections() const;

  /** Applies the keys of a JSON object over these settings; raises the
   * toolkit's exception naming `where` and the key at fault for unknown keys,
   * wrong types and values out of range. */
  void Update(const Json & object, const std::string & where);
  /** Every setting, as Update reads them. */
  Json ToJson() const;

  static const char * DirectionName(Direction direction);
  static const char * OrientationName(Direction normal);
};

#endif
