// Protocols: presets, layered files, and the refusal of bad settings.
#include "acquisition/AcquisitionProtocol.h"

#include <gtest/gtest.h>
#include <itkMacro.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace
{
using Json = AcquisitionProtocol::Json;

// Walks the whole preset table, so a newly added preset is checked as well: it must have an
// effect, keep its name and survive the trip through JSON.
TEST(AcquisitionProtocol, PresetsIncludeTheCommonProtocols)
{
  for (const auto & preset : AcquisitionProtocol::Presets())
  {
    const AcquisitionProtocol protocol = AcquisitionProtocol::FromPreset(preset.first);
    EXPECT_FALSE(protocol.IsIdentity()) << preset.first;
    EXPECT_EQ(protocol.GetPreset(), preset.first);
    // What a preset records reads back as the same protocol.
    const AcquisitionProtocol again = AcquisitionProtocol::FromJson(protocol.ToJson(), "record");
    // The JSON forms are compared, so this covers the settings that ToJson writes out.
    EXPECT_EQ(again.ToJson(), protocol.ToJson()) << preset.first;
  }
  const AcquisitionProtocol thick = AcquisitionProtocol::FromPreset("2d-5mm-axial");
  for (int s = 0; s < AcquisitionProtocol::NumberOfSequences; ++s)
  {
    EXPECT_EQ(thick.GetSettings(s).SliceThickness, 5.0);
    EXPECT_EQ(thick.GetSettings(s).SliceNormal, AcquisitionSettings::Direction::SuperiorInferior);
    EXPECT_EQ(thick.GetSettings(s).SliceProfile, AcquisitionSettings::Profile::Gaussian);
    // The phase-encoding direction is read through EffectivePhaseEncoding, which for these axial
    // slices has to give anterior-posterior.
    EXPECT_EQ(thick.GetSettings(s).EffectivePhaseEncoding(), AcquisitionSettings::Direction::AnteriorPosterior);
  }
  EXPECT_EQ(AcquisitionProtocol::FromPreset("3d-1mm").GetSettings(0).SliceThickness, 1.0);
  EXPECT_THROW(AcquisitionProtocol::FromPreset("7t-dream"), itk::ExceptionObject);
}

// Three layers meet here. For SNR, "all" gives 40 and "flair" replaces it with 15 for index 3; for
// slice thickness, the preset's 5 mm holds at index 0 while "flair" sets 6 mm.
TEST(AcquisitionProtocol, SequenceSettingsOverrideAllWhichOverridesThePreset)
{
  const AcquisitionProtocol protocol =
    AcquisitionProtocol::FromJson(Json::parse(R"({"preset": "2d-5mm-axial", "seed": 42, "all": {"snr": 40},
                    "flair": {"slice_thickness_mm": 6, "slice_orientation": "coronal", "snr": 15}})"),
                                  "test");
  EXPECT_EQ(protocol.GetSeed(), 42u);
  EXPECT_EQ(protocol.GetSettings(0).SNR, 40.0);
  EXPECT_EQ(protocol.GetSettings(0).SliceThickness, 5.0);
  // Neither "all" nor a sequence mentions the bias strength, so this 0.3 comes from the preset:
  // overriding one key of a layer leaves its other keys in force.
  EXPECT_EQ(protocol.GetSettings(0).BiasStrength, 0.3);
  EXPECT_EQ(protocol.GetSettings(3).SNR, 15.0);
  EXPECT_EQ(protocol.GetSettings(3).SliceThickness, 6.0);
  // No phase encoding is given in the text. It follows the slice orientation that won, so the
  // coronal flair gets left-right where the axial preset had anterior-posterior.
  EXPECT_EQ(protocol.GetSettings(3).EffectivePhaseEncoding(), AcquisitionSettings::Direction::LeftRight);
  EXPECT_TRUE(AcquisitionProtocol::FromJson(Json::parse("{}"), "empty").IsIdentity());
  EXPECT_TRUE(
    AcquisitionProtocol::FromJson(Json::parse(R"({"all": {"snr": 0, "bias_strength": 0}})"), "zeros").IsIdentity());
}

TEST(AcquisitionProtocol, BadSettingsNameTheFileAndTheKey)
{
  // Each entry pairs a protocol with a fragment its message must contain. An SNR of 0 is accepted
  // elsewhere as "no noise", so 0.5 is refused by a rule of its own, apart from the one for
  // negative numbers. The last two entries differ in kind: an array is valid JSON of the wrong
  // shape, while the unclosed object does not parse at all.
  const struct
  {
    const char * Text;
    const char * Expected;
  } cases[] = {
    { R"({"t3": {}})", "unknown key \"t3\"" },
    { R"({"all": {"snr": 0.5}})", "snr 0.5 is below 1" },
    { R"({"all": {"snr": -3}})", "snr -3 is not a number from 0" },
    { R"({"t1": {"slice_thickness_mm": "5"}})", "slice_thickness_mm \"5\"" },
    { R"({"t1": {"slice_thickness_mm": 25}})", "slice_thickness_mm 25 is not a number from 0 to 20" },
    { R"({"t2": {"slice_orientation": "oblique"}})", "slice_orientation \"oblique\"" },
    { R"({"t2": {"slice_profile": "sinc"}})", "slice_profile \"sinc\"" },
    { R"({"all": {"bias_strength": 1.5}})", "bias_strength 1.5" },
    { R"({"all": {"motion_events": 0}})", "motion_events 0" },
    { R"({"all": {"motion_events": 2.5}})", "motion_events 2.5" },
    { R"({"all": {"phase_encoding": "io"}})", "phase_encoding \"io\"" },
    { R"({"all": {"in_plane_resolution_mm": [1, 2, 3]}})", "in_plane_resolution_mm [1,2,3]" },
    { R"({"all": {"slice_spacing_mm": 5}})", "slice_spacing_mm needs a slice_thickness_mm" },
    { R"({"all": {"noise": 20}})", "unknown acquisition setting \"noise\"" },
    { R"({"seed": -1})", "seed -1 is not a whole number" },
    { R"({"preset": "nope"})", "unknown acquisition preset \"nope\"" },
    { R"([1, 2])", "expected an object" },
    { R"({"all": {"snr": 20)", "is not valid JSON" },
  };
  // The process id keeps test processes that run at the same time from overwriting each other's
  // file.
  const std::string path = ::testing::TempDir() + "acquisition-bad-" + std::to_string(::getpid()) + ".json";
  for (const auto & c : cases)
  {
    {
      // The inner block ends the stream's life, which flushes and closes the file before FromFile
      // opens it.
      std::ofstream out(path);
      out << c.Text;
    }
    try
    {
      AcquisitionProtocol::FromFile(path);
      // Reached only when nothing was thrown. It records a failure without leaving the loop, so
      // the remaining cases are still tried.
      ADD_FAILURE() << c.Text << " was accepted";
    }
    catch (const itk::ExceptionObject & e)
    {
      const std::string message = e.GetDescription();
      EXPECT_NE(message.find(c.Expected), std::string::npos) << message;
      // The message has to name the file as well as the setting, because settings may be spread
      // over several files.
      EXPECT_NE(message.find(path), std::string::npos) << message;
    }
  }
  std::remove(path.c_str());
  // The file has just been removed, so the same path now serves as the missing-file case.
  EXPECT_THROW(AcquisitionProtocol::FromFile(path), itk::ExceptionObject);
}
} // namespace
