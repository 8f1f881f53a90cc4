// End-to-end: a run on the small phantom exported plainly and through
// acquisition protocols; the effects measured against the plain export.
#include "CommandRunner.h"
#include "ResampleOnGrid.h"

#include "acquisition/AcquisitionMasks.h"

#include <gtest/gtest.h>
#include <itkImageFileReader.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace
{
namespace fs = std::filesystem;
using Json = nlohmann::json;
using FloatImageType = itk::Image<float, 3>;
using ProbabilityImageType = itk::Image<unsigned short, 3>;

// The three programs' paths are supplied as macros by the build.
const std::string  Quellix = QUELLIX_EXECUTABLE;
const std::string  Phantom = QUELLIX_PHANTOM_EXECUTABLE;
const std::string  Export = QUELLIX_EXPORT_EXECUTABLE;
const char * const Sequences[] = { "t1", "t1ce", "t2", "flair" };

// The returned smart pointer keeps the image alive after the reader is gone. A file that cannot be
// read makes Update throw, which fails the test.
template<class TImage>
typename TImage::Pointer
Read(const std::string & path)
{
  auto reader = itk::ImageFileReader<TImage>::New();
  reader->SetFileName(path);
  reader->Update();
  return reader->GetOutput();
}

// Reads the file in binary mode without decoding it, so comparisons cover the header and the
// compressed stream as well as the voxels.
std::string
Bytes(const std::string & path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holds one simulated run that all tests of the suite share, since only the export step differs
// between them. Every test adds cases under its own ids and measures them against the case
// "plain".
class QuellixExportAcquisition : public ::testing::Test
{
protected:
  // The steps build on each other: the phantom writes the parameters, the simulation turns them
  // into a run, the run is exported without effects, and that export supplies the grid for the
  // masks. Each ASSERT stops the setup at the first step that fails.
  static void SetUpTestSuite()
  {
    s_Work = FreshDirectory("acquisition_export");
    const CommandResult generated = RunCommand(Phantom, { "--preset", "small", s_Work + "/phantom" });
    ASSERT_EQ(generated.ExitStatus, 0) << generated.StandardError;
    const CommandResult run = RunCommand(Quellix, { s_Work + "/phantom/params.xml" });
    ASSERT_EQ(run.ExitStatus, 0) << run.StandardError;
    s_Run = s_Work + "/phantom/output";
    ASSERT_EQ(ExportCase("plain", {}), 0);
    // The tissue classes of the run, in the exported cases' voxel order.
    const auto                                 exported = Read<FloatImageType>(File("plain", "t1.nii.gz"));
    std::vector<ProbabilityImageType::Pointer> classes;
    for (int k = 1; k <= 6; ++k)
    {
      // The run's class maps are brought onto the exported grid, so index i means the same voxel
      // in the masks and in every exported image. Without this the buffer loops below would
      // compare different places.
      classes.push_back(OnGridOf<ProbabilityImageType>(
        Read<ProbabilityImageType>(s_Run + "/phantom_enh_prob" + std::to_string(k) + ".mha").GetPointer(),
        exported.GetPointer()));
    }
    s_Masks = AcquisitionMasks::FromClassProbabilities<ProbabilityImageType>(classes);
  }
  // The error_code overload keeps a failed clean-up from throwing. Resetting the masks releases
  // their images here and not during static destruction.
  static void TearDownTestSuite()
  {
    std::error_code error;
    fs::remove_all(s_Work, error);
    s_Masks = AcquisitionMasks();
  }

  /** Exports the run as case `id` with the given options; returns the exit status. */
  static int ExportCase(const std::string &              id,
                        std::vector<std::string>         options,
                        std::string *                    error = nullptr,
                        const std::vector<std::string> & environment = {})
  {
    // The options arrive by value, so the case id and the two directories can be appended without
    // changing the caller's list.
    options.insert(options.end(), { "--case-id", id, s_Run, s_Work + "/cases" });
    const CommandResult result = RunCommand(Export, options, environment);
    if (error != nullptr)
    {
      *error = result.StandardError;
    }
    // A non-zero exit status counts as a failure unless the caller passed an error string, which
    // is how a test says that it expects the export to be refused.
    EXPECT_TRUE(result.ExitStatus == 0 || error != nullptr) << result.StandardError;
    return result.ExitStatus;
  }
  static std::string Protocol(const std::string & name, const std::string & text)
  {
    const std::string path = s_Work + "/" + name + ".json";
    // The temporary stream is destroyed at the end of this statement, so the file is complete
    // before its path is handed to the exporter.
    std::ofstream(path) << text;
    return path;
  }
  // Case files repeat the id in directory and name: ("plain", "t1.nii.gz") gives
  // cases/plain/plain_t1.nii.gz.
  static std::string File(const std::string & id, const std::string & suffix)
  {
    return s_Work + "/cases/" + id + "/" + id + "_" + suffix;
  }
  // Metadata of all cases shares one directory beside the case directories, so only the file name
  // tells the cases apart.
  static std::string Metadata(const std::string & id, const std::string & suffix)
  {
    return s_Work + "/cases/metadata/" + id + "_" + suffix;
  }

  // Static because SetUpTestSuite runs once, before any test object exists.
  static std::string      s_Work;
  static std::string      s_Run;
  static AcquisitionMasks s_Masks;
};

std::string      QuellixExportAcquisition::s_Work;
std::string      QuellixExportAcquisition::s_Run;
AcquisitionMasks QuellixExportAcquisition::s_Masks;

// Compares "zero" with "plain" for equality and "axial" for difference, so the test cannot pass
// merely because the acquisition options are ignored.
TEST_F(QuellixExportAcquisition, ZeroSettingsChangeNoBitAndLabelsNeverChange)
{
  ASSERT_EQ(
    ExportCase("zero", { "--acquisition", Protocol("zero", R"({"seed": 4, "all": {"snr": 0, "motion_mm": 0}})") }), 0);
  ASSERT_EQ(ExportCase("axial", { "--acquisition-preset", "2d-5mm-axial", "--acquisition-seed", "11" }), 0);
  for (const char * sequence : Sequences)
  {
    const std::string suffix = std::string(sequence) + ".nii.gz";
    EXPECT_EQ(Bytes(File("zero", suffix)), Bytes(File("plain", suffix))) << sequence;
    EXPECT_NE(Bytes(File("axial", suffix)), Bytes(File("plain", suffix))) << sequence;
  }
  for (const char * id : { "zero", "axial" })
  {
    // The segmentation has to match for "axial" as well: acquisition effects apply to the images,
    // and the ground truth stays as simulated.
    EXPECT_EQ(Bytes(File(id, "seg.nii.gz")), Bytes(File("plain", "seg.nii.gz"))) << id;
  }
  std::ifstream in(Metadata("axial", "case.json"));
  const Json    acquisition = Json::parse(in)["acquisition"];
  EXPECT_EQ(acquisition["preset"], "2d-5mm-axial");
  // The preset came without a seed in the options, so the 11 recorded here is the one given by
  // --acquisition-seed.
  EXPECT_EQ(acquisition["seed"], 11);
  EXPECT_EQ(acquisition["sequences"]["flair"]["slice_thickness_mm"], 5.0);
  EXPECT_EQ(acquisition["sequences"]["flair"]["slice_axis"], 2);
  EXPECT_GT(acquisition["sequences"]["t1"]["noise_sigma"].get<double>(), 0.0);
  std::ifstream plain(Metadata("plain", "case.json"));
  // A plain export leaves the key out altogether instead of writing an empty entry.
  EXPECT_FALSE(Json::parse(plain).contains("acquisition"));
}

TEST_F(QuellixExportAcquisition, SameBitsForAnyThreadCount)
{
  // Every effect at once, motion included.
  for (const char * threads : { "1", "3" })
  {
    // Every export is a process of its own, so the thread count is passed through ITK's
    // environment variable and the global setting of the test process stays as it is.
    ASSERT_EQ(ExportCase(std::string("mixed") + threads,
                         { "--acquisition-preset", "clinical-mixed", "--acquisition-seed", "5" },
                         nullptr,
                         { std::string("ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=") + threads }),
              0);
  }
  for (const char * sequence : Sequences)
  {
    const std::string suffix = std::string(sequence) + ".nii.gz";
    EXPECT_EQ(Bytes(File("mixed1", suffix)), Bytes(File("mixed3", suffix))) << sequence;
    // Guards the comparison above: two exports without any effect would agree as well.
    EXPECT_NE(Bytes(File("mixed1", suffix)), Bytes(File("plain", suffix))) << sequence;
  }
}

TEST_F(QuellixExportAcquisition, NoiseAndBiasMatchWhatWasAskedAndTheBackgroundStaysZero)
{
  // Noise and bias are exported as separate cases, so each can be measured without the other
  // disturbing it.
  ASSERT_EQ(ExportCase("noise", { "--acquisition", Protocol("noise", R"({"seed": 2, "all": {"snr": 20}})") }), 0);
  ASSERT_EQ(ExportCase("bias", { "--acquisition", Protocol("bias", R"({"seed": 2, "all": {"bias_strength": 0.4}})") }),
            0);
  for (const char * sequence : Sequences)
  {
    const std::string suffix = std::string(sequence) + ".nii.gz";
    const auto        plain = Read<FloatImageType>(File("plain", suffix));
    const auto        noisy = Read<FloatImageType>(File("noise", suffix));
    const auto        biased = Read<FloatImageType>(File("bias", suffix));
    const std::size_t count = plain->GetPixelContainer()->Size();
    // Skull-stripped: noise and bias stop at the brain mask the case ships.
    const auto stripped = Read<itk::Image<unsigned char, 3>>(Metadata("noise", "brainmask.nii.gz"));
    for (std::size_t i = 0; i < count; ++i)
    {
      // Works in both directions: a voxel is zero exactly where the shipped brain mask is zero.
      // Noise may neither leak into the background nor push a brain voxel to zero.
      ASSERT_EQ(noisy->GetBufferPointer()[i] == 0.0f, stripped->GetBufferPointer()[i] == 0) << sequence << " " << i;
      ASSERT_EQ(biased->GetBufferPointer()[i] == 0.0f, stripped->GetBufferPointer()[i] == 0) << sequence << " " << i;
    }
    double      signal = 0, differences = 0, squares = 0, low = 1e9, high = -1e9;
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i)
    {
      const double v = plain->GetBufferPointer()[i];
      if (s_Masks.WhiteMatter->GetBufferPointer()[i])
      {
        // Subtracting the plain image voxel by voxel removes the anatomy, so the spread of what
        // remains is due to noise and not to intensity differences within the white matter.
        const double d = noisy->GetBufferPointer()[i] - v;
        signal += v;
        differences += d;
        squares += d * d;
        ++n;
      }
      if (s_Masks.Brain->GetBufferPointer()[i] && v > 200)
      {
        // Dim voxels are left out because a ratio magnifies small absolute errors: half a unit is
        // 0.0025 at 200 but 0.05 at 10, more than the tolerance of 0.02 on the span.
        const double ratio = biased->GetBufferPointer()[i] / v;
        low = std::min(low, ratio);
        high = std::max(high, ratio);
      }
    }
    // The standard deviation of the differences. Taking off their squared mean removes any
    // constant shift, so only the random part counts.
    const double sigma = std::sqrt(squares / n - (differences / n) * (differences / n));
    // Mean signal over noise, with 10 % allowed either way: anything from 18 to 22 passes.
    EXPECT_NEAR(signal / n / sigma, 20.0, 2.0) << sequence;
    EXPECT_NEAR(high - low, 0.4, 0.02) << sequence;
  }
}

TEST_F(QuellixExportAcquisition, GhostEnergyOutsideTheBrainGrowsWithMotion)
{
  // The full head: the ghosts in the air are what is measured.
  ASSERT_EQ(ExportCase("head", { "--keep-head" }), 0);
  // Starting from zero means the weakest motion only has to produce some energy; each later
  // strength must exceed the one before by 30 %.
  double previous = 0.0;
  // Kept as text because each value goes unchanged into both the case id and the JSON, so "0.5"
  // makes the case "motion0.5".
  for (const char * strength : { "0.5", "1", "2" })
  {
    const std::string id = std::string("motion") + strength;
    ASSERT_EQ(
      ExportCase(
        id,
        { "--keep-head",
          "--acquisition",
          Protocol(id, std::string(R"({"seed": 6, "all": {"motion_events": 2, "motion_mm": )") + strength + "}}") }),
      0);
    const auto plain = Read<FloatImageType>(File("head", "t1.nii.gz"));
    const auto moved = Read<FloatImageType>(File(id, "t1.nii.gz"));
    double     energy = 0.0;
    for (std::size_t i = 0; i < plain->GetPixelContainer()->Size(); ++i)
    {
      if (!s_Masks.Brain->GetBufferPointer()[i])
      {
        // Measured against the head export without motion, so the still skull and scalp cancel and
        // what is left outside the brain comes from the motion.
        const double d = moved->GetBufferPointer()[i] - plain->GetBufferPointer()[i];
        energy += d * d;
      }
    }
    EXPECT_GT(energy, 1.3 * previous) << strength << " mm";
    previous = energy;
  }
  EXPECT_GT(previous, 0.0);
}

TEST_F(QuellixExportAcquisition, BadProtocolsAreOneLineAndWriteNothing)
{
  // The last entry writes its protocol file while the table is being built; the nonexistent path
  // stays missing on purpose.
  const struct
  {
    std::vector<std::string> Options;
    const char *             Expected;
  } cases[] = {
    { { "--acquisition-preset", "7t" }, "Unknown acquisition preset \"7t\"" },
    { { "--acquisition-preset", "3d-1mm", "--acquisition", "x.json" }, "not both" },
    { { "--acquisition", "/nonexistent/protocol.json" },
      "Cannot read the acquisition file /nonexistent/protocol.json" },
    { { "--acquisition-seed", "-3" }, "invalid acquisition seed" },
    { { "--acquisition", Protocol("bad", R"({"t1": {"snr": "high"}})") }, "snr \"high\"" },
  };
  for (const auto & c : cases)
  {
    std::string error;
    // Passing the error string tells ExportCase that this refusal is expected, so only the status
    // and text checked here decide the outcome.
    EXPECT_EQ(ExportCase("bad", c.Options, &error), 255) << c.Expected;
    EXPECT_NE(error.find(c.Expected), std::string::npos) << error;
    // Exactly one newline: the message is a single line, with no usage text or stack of messages
    // around it.
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
  }
  // All the refused exports used the id "bad", so one check after the loop shows that none of them
  // left a case directory.
  EXPECT_FALSE(fs::exists(s_Work + "/cases/bad"));
}
} // namespace
