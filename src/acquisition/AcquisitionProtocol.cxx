// Acquisition protocols of whole cases: presets and protocol files.
#include "acquisition/AcquisitionProtocol.h"

#include <itkMacro.h>

#include <fstream>
#include <sstream>

namespace
{
using Json = AcquisitionProtocol::Json;

/** The preset table: per preset the settings of "all" and of single sequences. */
struct Preset
{
  // Matched exactly, case included, both for FromPreset and for the "preset" key of a protocol
  // file.
  const char * Name;
  const char * Description;
  const char * Settings; // a protocol object without "preset"
};

// Typical clinical and research protocols. A 2-D multi-slice sequence has a
// selective excitation whose profile is nearly Gaussian; a 3-D sequence's
// partitions are phase-encoded and so box-shaped. Bias strengths are those of
// phased-array head coils at 1.5 and 3 T without intensity correction; noise
// levels those of routine scans.
const Preset PresetTable[] = {
  { "3d-1mm",
    "3-D, 1 mm isotropic, every sequence; bias 0.2, SNR 30",
    R"({"all": {"slice_orientation": "axial", "slice_thickness_mm": 1, "slice_profile": "box",
                "in_plane_resolution_mm": 1, "bias_strength": 0.2, "snr": 30}})" },
  { "3d-1mm-motion",
    "3d-1mm with two head movements of 1.5 mm and 1.5 degrees",
    R"({"all": {"slice_orientation": "axial", "slice_thickness_mm": 1, "slice_profile": "box",
                "in_plane_resolution_mm": 1, "bias_strength": 0.2, "snr": 30, "motion_mm": 1.5,
                "motion_events": 2}})" },
  { "2d-3mm-axial",
    "2-D axial, 3 mm contiguous slices, 1 mm in-plane; bias 0.25, SNR 25",
    R"({"all": {"slice_orientation": "axial", "slice_thickness_mm": 3, "slice_profile": "gaussian",
                "in_plane_resolution_mm": 1, "bias_strength": 0.25, "snr": 25}})" },
  { "2d-5mm-axial",
    "2-D axial, 5 mm contiguous slices, 1 mm in-plane; bias 0.3, SNR 25",
    R"({"all": {"slice_orientation": "axial", "slice_thickness_mm": 5, "slice_profile": "gaussian",
                "in_plane_resolution_mm": 1, "bias_strength": 0.3, "snr": 25}})" },
  { "2d-5mm-coronal",
    "2-D coronal, 5 mm contiguous slices, 1 mm in-plane; bias 0.3, SNR 25",
    R"({"all": {"slice_orientation": "coronal", "slice_thickness_mm": 5, "slice_profile": "gaussian",
                "in_plane_resolution_mm": 1, "bias_strength": 0.3, "snr": 25}})" },
  { "clinical-mixed",
    "3-D 1 mm T1, T1c; 2-D axial T2 4 mm, FLAIR 5 mm with motion",
    R"({"all": {"bias_strength": 0.3, "snr": 30},
        "t1": {"slice_orientation": "sagittal", "slice_thickness_mm": 1, "slice_profile": "box",
               "in_plane_resolution_mm": 1},
        "t1c": {"slice_orientation": "axial", "slice_thickness_mm": 1, "slice_profile": "box",
                "in_plane_resolution_mm": 1},
        "t2": {"slice_orientation": "axial", "slice_thickness_mm": 4, "slice_spacing_mm": 5,
               "in_plane_resolution_mm": [0.9, 0.9], "snr": 25},
        "flair": {"slice_orientation": "axial", "slice_thickness_mm": 5, "slice_spacing_mm": 6,
                  "in_plane_resolution_mm": 1, "snr": 20, "motion_mm": 1, "motion_events": 1}})" },
};

// Used in messages alone. FromJson tests keys against its own literals and SequenceNames, so a new
// top-level key has to be added there as well as here.
const char * const ProtocolKeys = "preset, seed, all, t1, t1c, t2, flair";
} // namespace

// The position in this list is the sequence number that indexes m_Settings. The name is both the
// JSON key and what the acquisition receives with the seed for its random streams, so renaming an
// entry changes the numbers drawn as well as the file format.
const char * const AcquisitionProtocol::SequenceNames[NumberOfSequences] = { "t1", "t1c", "t2", "flair" };

const std::vector<std::pair<std::string, std::string>> &
AcquisitionProtocol::Presets()
{
  // Built from PresetTable on the first call and kept for the life of the program, so the returned
  // reference stays valid and the order is that of the table.
  static const std::vector<std::pair<std::string, std::string>> presets = []
  {
    std::vector<std::pair<std::string, std::string>> list;
    for (const Preset & preset : PresetTable)
    {
      list.emplace_back(preset.Name, preset.Description);
    }
    return list;
  }();
  return presets;
}

std::string
AcquisitionProtocol::PresetNames()
{
  std::string names;
  for (const auto & preset : Presets())
  {
    names += (names.empty() ? "" : ", ") + preset.first;
  }
  return names;
}

AcquisitionProtocol
AcquisitionProtocol::FromPreset(const std::string & name)
{
  // A preset goes through the same parser and range checks as a user's file. FromJson calls back
  // into this method for a "preset" key, so table entries must not contain one: an entry naming
  // itself would recurse without end.
  for (const Preset & preset : PresetTable)
  {
    if (name == preset.Name)
    {
      AcquisitionProtocol protocol = FromJson(Json::parse(preset.Settings), std::string("preset ") + preset.Name);
      // FromJson leaves both names empty for a table entry because the entry has no "preset" key,
      // so they are filled in here. A file that builds on the preset keeps m_Preset, while
      // FromFile replaces m_Source with its path.
      protocol.m_Preset = name;
      protocol.m_Source = "preset " + name;
      return protocol;
    }
  }
  itkGenericExceptionMacro(<< "Unknown acquisition preset \"" << name << "\" (known: " << PresetNames() << ")");
}

AcquisitionProtocol
AcquisitionProtocol::FromFile(const std::string & path)
{
  std::ifstream in(path);
  if (!in)
  {
    itkGenericExceptionMacro(<< "Cannot read the acquisition file " << path);
  }
  Json object;
  try
  {
    // Only syntax errors are translated here, so that callers see one exception type. Faults in
    // keys and values are raised by FromJson, which puts the path at the front of its message.
    object = Json::parse(in);
  }
  catch (const Json::exception & e)
  {
    itkGenericExceptionMacro(<< "The acquisition file " << path << " is not valid JSON: " << e.what());
  }
  AcquisitionProtocol protocol = FromJson(object, path);
  protocol.m_Source = path;
  return protocol;
}

AcquisitionProtocol
AcquisitionProtocol::FromJson(const Json & object, const std::string & where)
{
  if (!object.is_object())
  {
    itkGenericExceptionMacro(<< where << ": expected an object with " << ProtocolKeys);
  }
  AcquisitionProtocol protocol;
  // Keys are checked before any is applied, so a misspelt sequence such as "T2" raises an
  // exception instead of being silently ignored.
  for (const auto & item : object.items())
  {
    const std::string & key = item.key();
    bool                known = key == "preset" || key == "seed" || key == "all";
    for (const char * sequence : SequenceNames)
    {
      known = known || key == sequence;
    }
    if (!known)
    {
      itkGenericExceptionMacro(<< where << ": unknown key \"" << key << "\" (known: " << ProtocolKeys << ")");
    }
  }
  if (object.contains("preset"))
  {
    if (!object["preset"].is_string())
    {
      itkGenericExceptionMacro(<< where << ": preset " << object["preset"].dump() << " is not a name (" << PresetNames()
                               << ")");
    }
    const std::string name = object["preset"].get<std::string>();
    bool              known = false;
    // FromPreset would refuse an unknown name too, but its message lacks `where`. Checking first
    // tells the user which file holds the bad name.
    for (const Preset & preset : PresetTable)
    {
      known = known || name == preset.Name;
    }
    if (!known)
    {
      itkGenericExceptionMacro(<< where << ": unknown acquisition preset \"" << name << "\" (known: " << PresetNames()
                               << ")");
    }
    // This replaces the whole protocol, seed included, so it has to come before the seed and the
    // settings are read. The preset arrives fully resolved: with "clinical-mixed", whose t2 has an
    // SNR of 25, a file's "all" with "snr": 30 gives t2 an SNR of 30.
    protocol = FromPreset(name);
  }
  if (object.contains("seed"))
  {
    const Json & seed = object["seed"];
    // The JSON parser stores a non-negative integer as unsigned, so 7 passes while -7 and 7.0 are
    // refused. A number too large for 64 bits is parsed as floating point and is refused as well.
    if (!seed.is_number_integer() || (seed.is_number_integer() && !seed.is_number_unsigned()))
    {
      itkGenericExceptionMacro(<< where << ": seed " << seed.dump() << " is not a whole number >= 0");
    }
    protocol.m_Seed = seed.get<std::uint64_t>();
  }
  if (object.contains("all"))
  {
    // The steps follow a fixed order, whatever the order of keys in the file. From "2d-5mm-axial",
    // an "all" with "snr": 30 and a "flair" with "slice_thickness_mm": 6 give FLAIR 6 mm slices at
    // SNR 30 with the preset's bias of 0.3, and the other sequences 5 mm slices at SNR 30.
    for (int s = 0; s < NumberOfSequences; ++s)
    {
      protocol.m_Settings[s].Update(object["all"], where + ", all");
    }
  }
  for (int s = 0; s < NumberOfSequences; ++s)
  {
    if (object.contains(SequenceNames[s]))
    {
      protocol.m_Settings[s].Update(object[SequenceNames[s]], where + ", " + SequenceNames[s]);
    }
  }
  // Spacing and thickness can come from different levels, for example a thickness of 5 in "all"
  // and a spacing of 6 in "flair", so the pair can be judged only once everything is merged.
  // Setting the thickness of a preset's sequence to 0 while its spacing stays at 5 also ends here.
  for (int s = 0; s < NumberOfSequences; ++s)
  {
    const AcquisitionSettings & settings = protocol.m_Settings[s];
    if (settings.SliceSpacing > 0.0 && settings.SliceThickness == 0.0)
    {
      itkGenericExceptionMacro(<< where << ", " << SequenceNames[s]
                               << ": slice_spacing_mm needs a slice_thickness_mm as well");
    }
  }
  return protocol;
}

bool
AcquisitionProtocol::IsIdentity() const
{
  // One sequence that changes is enough to make the protocol count as changing. The seed plays no
  // part, since it has no effect while every sequence is an identity.
  for (const AcquisitionSettings & settings : m_Settings)
  {
    if (!settings.IsIdentity())
    {
      return false;
    }
  }
  return true;
}

AcquisitionProtocol::Json
AcquisitionProtocol::ToJson() const
{
  // Settings are written as resolved, without "preset" or "all", so reading the object back does
  // not depend on the preset table. The preset's name is therefore lost on such a round trip.
  Json json = Json::object();
  json["seed"] = m_Seed;
  for (int s = 0; s < NumberOfSequences; ++s)
  {
    json[SequenceNames[s]] = m_Settings[s].ToJson();
  }
  return json;
}
