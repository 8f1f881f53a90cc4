#ifndef quellix_acquisition_AcquisitionProtocol_h
#define quellix_acquisition_AcquisitionProtocol_h

#include "acquisition/AcquisitionSettings.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

/** \class AcquisitionProtocol
 * \brief The acquisition of a whole case: the settings of each of its four
 * sequences (T1, T1c, T2, FLAIR) and the seed of every random draw.
 *
 * A protocol comes from a named preset, a JSON file, or both (a file may
 * name a preset to start from):
 *
 *     { "preset": "2d-5mm-axial", "seed": 7,
 *       "all":   { "snr": 30 },
 *       "flair": { "slice_thickness_mm": 6, "motion_mm": 1 } }
 *
 * Each sequence starts from the preset's settings (or none), then takes the
 * keys of "all", then its own; the keys are those of AcquisitionSettings.
 * The default protocol changes nothing.
 */
class AcquisitionProtocol
{
public:
  using Json = AcquisitionSettings::Json;
  static constexpr int NumberOfSequences = 4;
  /** The sequences' keys, in the export's channel order. */
  static const char * const SequenceNames[NumberOfSequences];

  /** A named preset; raises the toolkit's exception for an unknown name. */
  static AcquisitionProtocol FromPreset(const std::string & name);
  /** A protocol file; raises the toolkit's exception naming the file and the fault. */
  static AcquisitionProtocol FromFile(const std::string & path);
  /** A protocol object; `where` names it in messages. */
  static AcquisitionProtocol FromJson(const Json & object, const std::string & where);

  /** The presets' names and one-line descriptions, in the order --help lists them. */
  static const std::vector<std::pair<std::string, std::string>> & Presets();
  static std::string                                              PresetNames();

  const AcquisitionSettings & GetSettings(int sequence) const { return m_Settings[sequence]; }
  AcquisitionSettings &       GetSettings(int sequence) { return m_Settings[sequence]; }
  std::uint64_t               GetSeed() const { return m_Seed; }
  void                        SetSeed(std::uint64_t seed) { m_Seed = seed; }
  const std::string &         GetPreset() const { return m_Preset; }
  const std::string &         GetSource() const { return m_Source; }

  /** Whether no sequence changes. */
  bool IsIdentity() const;
  /** The protocol as FromJson reads it, every setting of every sequence spelt out. */
  Json ToJson() const;

private:
  std::array<AcquisitionSettings, NumberOfSequences> m_Settings;
  std::uint64_t                                      m_Seed { 0 };
  std::string                                        m_Preset;
  std::string                                        m_Source;
};

#endif
