// Settings of one sequence's acquisition, and their JSON form.
#include "acquisition/AcquisitionSettings.h"

#include <itkMacro.h>

#include <cmath>
#include <sstream>

namespace
{
using Json = AcquisitionSettings::Json;

// Listed in error messages only. Update compares against its own literals and ToJson writes its
// own keys, so a new setting needs an entry in all three places.
const char * const Keys[] = { "slice_orientation",
                              "slice_thickness_mm",
                              "slice_spacing_mm",
                              "slice_profile",
                              "in_plane_resolution_mm",
                              "bias_strength",
                              "snr",
                              "motion_mm",
                              "motion_events",
                              "phase_encoding" };

std::string
KnownKeys()
{
  std::string text;
  for (const char * key : Keys)
  {
    text += (text.empty() ? "" : ", ") + std::string(key);
  }
  return text;
}

double
Number(const Json & value, const std::string & where, const char * key, double low, double high)
{
  // The type test comes first because get<double>() on a string or an object would raise the JSON
  // library's exception instead of the toolkit's. Both bounds are allowed values: with 0 to 20,
  // the numbers 0 and 20 pass and 20.5 is refused.
  if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < low ||
      value.get<double>() > high)
  {
    itkGenericExceptionMacro(<< where << ": " << key << " " << value.dump() << " is not a number from " << low << " to "
                             << high);
  }
  return value.get<double>();
}

// Checks only that the value is a string. `choices` serves the message, and the caller compares
// the text and raises its own error for a word outside the list.
std::string
Text(const Json & value, const std::string & where, const char * key, const char * choices)
{
  if (!value.is_string())
  {
    itkGenericExceptionMacro(<< where << ": " << key << " " << value.dump() << " is not one of " << choices);
  }
  return value.get<std::string>();
}
} // namespace

bool
AcquisitionSettings::IsIdentity() const
{
  // Orientation, profile, number of motion events and phase encoding are left out because they
  // only shape effects whose size is zero here. The default of two motion events with a strength
  // of 0 is thus still an identity. Exact comparison works because zero is either the default or
  // read as such.
  return !ChangesResolution() && BiasStrength == 0.0 && SNR == 0.0 && MotionStrength == 0.0;
}

AcquisitionSettings::Direction
AcquisitionSettings::EffectivePhaseEncoding() const
{
  // An explicit choice holds even if the orientation is changed by a later Update. Otherwise the
  // direction follows the current orientation: ap for axial and sagittal slices, but lr for
  // coronal ones, whose normal is ap itself.
  if (PhaseEncodingGiven)
  {
    return PhaseEncoding;
  }
  return SliceNormal == Direction::AnteriorPosterior ? Direction::LeftRight : Direction::AnteriorPosterior;
}

std::array<AcquisitionSettings::Direction, 2>
AcquisitionSettings::InPlaneDirections() const
{
  // Element 0 belongs to InPlaneResolution[0] and element 1 to InPlaneResolution[1]. Coronal
  // slices with [0.9, 1.2] thus have 0.9 mm along left-right and 1.2 mm along superior-inferior.
  // The default branch is the axial case.
  switch (SliceNormal)
  {
    case Direction::LeftRight:
      return { { Direction::AnteriorPosterior, Direction::SuperiorInferior } };
    case Direction::AnteriorPosterior:
      return { { Direction::LeftRight, Direction::SuperiorInferior } };
    default:
      return { { Direction::LeftRight, Direction::AnteriorPosterior } };
  }
}

const char *
AcquisitionSettings::DirectionName(Direction direction)
{
  // Indexed by the enumerator's value, so the order must match the numbers given in Direction.
  static const char * const names[] = { "lr", "ap", "si" };
  return names[static_cast<int>(direction)];
}

// Names a slice plane by its normal, so LeftRight gives "sagittal". The table relies on the values
// of Direction, and its words must be those Update accepts, because ToJson writes them.
const char *
AcquisitionSettings::OrientationName(Direction normal)
{
  static const char * const names[] = { "sagittal", "coronal", "axial" };
  return names[static_cast<int>(normal)];
}

void
AcquisitionSettings::Update(const Json & object, const std::string & where)
{
  if (!object.is_object())
  {
    itkGenericExceptionMacro(<< where << ": expected an object of acquisition settings, got " << object.dump());
  }
  // Keys that are absent keep their current values, which is what lets FromJson layer a preset,
  // "all" and a single sequence. Keys take effect one by one, so an exception leaves the earlier
  // ones applied; FromJson works on a local protocol that is then discarded.
  for (const auto & item : object.items())
  {
    const std::string & key = item.key();
    const Json &        value = item.value();
    if (key == "slice_orientation")
    {
      const std::string text = Text(value, where, "slice_orientation", "axial, coronal, sagittal");
      if (text == "axial")
        SliceNormal = Direction::SuperiorInferior;
      else if (text == "coronal")
        SliceNormal = Direction::AnteriorPosterior;
      else if (text == "sagittal")
        SliceNormal = Direction::LeftRight;
      else
        itkGenericExceptionMacro(<< where << ": slice_orientation \"" << text
                                 << "\" is not one of axial, coronal, sagittal");
    }
    else if (key == "slice_thickness_mm")
    {
      SliceThickness = Number(value, where, "slice_thickness_mm", 0.0, 20.0);
    }
    else if (key == "slice_spacing_mm")
    {
      // A spacing without a thickness is accepted at this point, since the thickness may come from
      // another layer. FromJson tests the pair after merging.
      SliceSpacing = Number(value, where, "slice_spacing_mm", 0.0, 20.0);
    }
    else if (key == "slice_profile")
    {
      const std::string text = Text(value, where, "slice_profile", "gaussian, box");
      if (text == "gaussian")
        SliceProfile = Profile::Gaussian;
      else if (text == "box")
        SliceProfile = Profile::Box;
      else
        itkGenericExceptionMacro(<< where << ": slice_profile \"" << text << "\" is not one of gaussian, box");
    }
    else if (key == "in_plane_resolution_mm")
    {
      // One number sets both axes. Two numbers are stored in the order given and tied to
      // directions only by InPlaneDirections, so the final orientation decides their meaning, even
      // when slice_orientation comes later in the object.
      if (value.is_number())
      {
        InPlaneResolution[0] = InPlaneResolution[1] = Number(value, where, "in_plane_resolution_mm", 0.0, 10.0);
      }
      else if (value.is_array() && value.size() == 2)
      {
        InPlaneResolution[0] = Number(value[0], where, "in_plane_resolution_mm", 0.0, 10.0);
        InPlaneResolution[1] = Number(value[1], where, "in_plane_resolution_mm", 0.0, 10.0);
      }
      else
      {
        itkGenericExceptionMacro(<< where << ": in_plane_resolution_mm " << value.dump()
                                 << " is neither a number nor two numbers");
      }
    }
    else if (key == "bias_strength")
    {
      BiasStrength = Number(value, where, "bias_strength", 0.0, 1.0);
    }
    else if (key == "snr")
    {
      SNR = Number(value, where, "snr", 0.0, 10000.0);
      // Number lets through the whole range from 0, but 0 means no noise, so values between 0 and
      // 1 have to be refused separately: 0.5 passes the first test and fails this one.
      if (SNR > 0.0 && SNR < 1.0)
      {
        itkGenericExceptionMacro(<< where << ": snr " << value.dump()
                                 << " is below 1 (0 for no added noise, otherwise 1 to 10000)");
      }
    }
    else if (key == "motion_mm")
    {
      MotionStrength = Number(value, where, "motion_mm", 0.0, 20.0);
    }
    else if (key == "motion_events")
    {
      // The range is tested as long long before narrowing, so 4294967297 is refused instead of
      // possibly wrapping to 1 as an int. A count written as 2.0 is not an integer in JSON terms
      // and is refused too.
      if (!value.is_number_integer() || value.get<long long>() < 1 || value.get<long long>() > 16)
      {
        itkGenericExceptionMacro(<< where << ": motion_events " << value.dump()
                                 << " is not a whole number from 1 to 16");
      }
      MotionEvents = value.get<int>();
    }
    else if (key == "phase_encoding")
    {
      const std::string text = Text(value, where, "phase_encoding", "lr, ap, si");
      if (text == "lr")
        PhaseEncoding = Direction::LeftRight;
      else if (text == "ap")
        PhaseEncoding = Direction::AnteriorPosterior;
      else if (text == "si")
        PhaseEncoding = Direction::SuperiorInferior;
      else
        itkGenericExceptionMacro(<< where << ": phase_encoding \"" << text << "\" is not one of lr, ap, si");
      // Set even when the value equals the default, so that an explicit "ap" survives a change to
      // coronal slices.
      PhaseEncodingGiven = true;
    }
    else
    {
      itkGenericExceptionMacro(<< where << ": unknown acquisition setting \"" << key << "\" (known: " << KnownKeys()
                               << ")");
    }
  }
}

AcquisitionSettings::Json
AcquisitionSettings::ToJson() const
{
  Json json = Json::object();
  json["slice_orientation"] = OrientationName(SliceNormal);
  json["slice_thickness_mm"] = SliceThickness;
  json["slice_spacing_mm"] = SliceSpacing;
  json["slice_profile"] = SliceProfile == Profile::Gaussian ? "gaussian" : "box";
  json["in_plane_resolution_mm"] = { InPlaneResolution[0], InPlaneResolution[1] };
  json["bias_strength"] = BiasStrength;
  json["snr"] = SNR;
  json["motion_mm"] = MotionStrength;
  json["motion_events"] = MotionEvents;
  // Writes the direction in effect, not the stored field, which may be an unused default. Reading
  // it back sets PhaseEncodingGiven, so the direction then no longer follows a change of
  // orientation.
  json["phase_encoding"] = DirectionName(EffectivePhaseEncoding());
  return json;
}
