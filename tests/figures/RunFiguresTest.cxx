/*
 * Checks the figures measured from a finished run's output folder: displacements, volumes,
 * enclosed core and run time. The fixture writes a small synthetic run anew for each test, with
 * voxel values placed just above and below the cuts so that the expected numbers can be counted by
 * hand. The tests then measure it as it stands, add a timings table, remove files or put one file
 * on another grid. Errors have to name the file concerned.
 */
#include "figures/RunFigures.h"

#include <gtest/gtest.h>
#include <itkImage.h>
#include <itkImageFileWriter.h>
#include <itkVector.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace
{
using ShortImage = itk::Image<unsigned short, 3>;
using FieldImage = itk::Image<itk::Vector<float, 3>, 3>;

constexpr unsigned int Side = 9;

template<typename TImage>
typename TImage::Pointer
MakeImage(double spacing)
{
  auto                      image = TImage::New();
  typename TImage::SizeType size;
  size.Fill(Side);
  image->SetRegions(size);
  image->SetSpacing(spacing);
  // The argument sets the voxels to zero, so whatever a test does not write counts as no
  // probability and no displacement.
  image->Allocate(true);
  return image;
}

template<typename TImage>
void
Write(const TImage * image, const fs::path & file)
{
  auto writer = itk::ImageFileWriter<TImage>::New();
  writer->SetFileName(file.string());
  writer->SetInput(image);
  // Update does the writing, and the toolkit throws from here if it fails.
  writer->Update();
}

ShortImage::IndexType
At(long x, long y, long z)
{
  return { { x, y, z } };
}

/** A run of 2 mm voxels (8 uL): a 3-voxel tumour, 5 voxels of edema, one closed
 * ring (a core voxel with enhancement on all six sides) and one open core voxel. */
class RunFiguresTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The test's name is part of the path, so tests running at the same time do not share a
    // folder.
    m_Directory = fs::path(::testing::TempDir()) /
                  (std::string("run_figures_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Logs or tables left by an earlier run would change the dataset name or the run time that is
    // found.
    fs::remove_all(m_Directory);
    fs::create_directories(m_Directory);
    const double spacing = 2.0;

    auto                  def1 = MakeImage<FieldImage>(spacing);
    auto                  def2 = MakeImage<FieldImage>(spacing);
    FieldImage::PixelType v;
    // The length is 5, from 3 and 4. The second field adds 12 along z in the same voxel, so the
    // total is 13, while adding the two maxima would give 17.
    v[0] = 3.0f, v[1] = 4.0f, v[2] = 0.0f;
    def1->SetPixel(At(1, 1, 1), v);
    v[0] = -2.0f, v[1] = 0.0f, v[2] = 0.0f;
    def1->SetPixel(At(7, 7, 7), v);
    v[0] = 0.0f, v[1] = 0.0f, v[2] = 12.0f;
    def2->SetPixel(At(1, 1, 1), v);
    Write(def1.GetPointer(), File("_def1.mha"));
    Write(def2.GetPointer(), File("_def2.mha"));

    auto tumour = MakeImage<ShortImage>(spacing);
    tumour->SetPixel(At(0, 0, 0), 32768); // 0.50001: counted
    tumour->SetPixel(At(1, 0, 0), 32767); // 0.49999: not counted
    tumour->SetPixel(At(2, 0, 0), 65535);
    tumour->SetPixel(At(3, 0, 0), 40000);
    Write(tumour.GetPointer(), File("_prob5.mha"));
    auto edema = MakeImage<ShortImage>(spacing);
    for (long x = 0; x < 5; ++x)
    {
      // 20000 / 65535 is about 0.305 and has to count, whereas the 19000 below, about 0.290, must
      // not. The cut for edema is thus lower than the one for the tumour.
      edema->SetPixel(At(x, 8, 8), 20000);
    }
    edema->SetPixel(At(5, 8, 8), 19000);
    Write(edema.GetPointer(), File("_prob4.mha"));

    auto core = MakeImage<ShortImage>(spacing);
    auto enhancing = MakeImage<ShortImage>(spacing);
    core->SetPixel(At(4, 4, 4), 50000);
    for (const auto & d : { At(1, 0, 0), At(-1, 0, 0), At(0, 1, 0), At(0, -1, 0), At(0, 0, 1), At(0, 0, -1) })
    {
      // 30000 / 65535 is about 0.458, which counts as enhancement although it is below half.
      enhancing->SetPixel(At(4 + d[0], 4 + d[1], 4 + d[2]), 30000);
    }
    // Open core: two voxels with enhancement beside them, but not on every side.
    core->SetPixel(At(2, 2, 7), 50000);
    // Along x the pair is closed at 0 and 3. Voxel (2, 2, 7) also has enhancement on both y sides
    // and above, leaving just the way down open, so five closed sides out of six must not count as
    // enclosed.
    core->SetPixel(At(1, 2, 7), 50000);
    enhancing->SetPixel(At(0, 2, 7), 30000);
    enhancing->SetPixel(At(3, 2, 7), 30000);
    enhancing->SetPixel(At(2, 3, 7), 30000);
    enhancing->SetPixel(At(2, 1, 7), 30000);
    enhancing->SetPixel(At(2, 2, 8), 30000);
    Write(core.GetPointer(), File("_enh_prob5.mha"));
    Write(enhancing.GetPointer(), File("_enh_prob6.mha"));

    // The time adds up to 3600 + 120 + 3 = 3723 seconds. The dataset name comes from the part of
    // the file name after the underscore.
    std::ofstream(m_Directory / "quellix_case.log") << "Writing final images\n"
                                                    << "All simulation processes took 1 hours, 2 minutes, 3 seconds\n";
  }

  fs::path File(const std::string & suffix) const { return m_Directory / ("case" + suffix); }

  fs::path m_Directory;
};

TEST_F(RunFiguresTest, MeasuresDisplacementsVolumesRingAndTime)
{
  ASSERT_EQ(RunFigures::FindDatasetName(m_Directory.string()), "case");
  const RunFigures f = RunFigures::Measure(m_Directory.string(), "case");
  EXPECT_DOUBLE_EQ(f.largestMassEffectDisplacement, 5.0);
  EXPECT_DOUBLE_EQ(f.largestBodyForceDisplacement, 12.0);
  EXPECT_DOUBLE_EQ(f.largestTotalDisplacement, 13.0); // (3, 4, 12) added voxel by voxel
  // A voxel of 2 mm holds 8 cubic millimetres, or 0.008 mL. Of the four tumour voxels set, the one
  // at 32767 falls just short of half.
  EXPECT_DOUBLE_EQ(f.tumourVolume, 3 * 0.008);
  EXPECT_DOUBLE_EQ(f.edemaVolume, 5 * 0.008);
  EXPECT_DOUBLE_EQ(f.nonEnhancingVolume, 3 * 0.008);
  // Six voxels around the closed core and five around the open pair.
  EXPECT_DOUBLE_EQ(f.enhancingVolume, 11 * 0.008);
  // The closed voxel, and of the open pair neither (the walk down from (2,2,7) and
  // (1,2,7) leaves the tumour without meeting enhancement).
  EXPECT_DOUBLE_EQ(f.enclosedCoreFraction, 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(f.enclosedCoreVolume, 0.008);
  EXPECT_DOUBLE_EQ(f.runSeconds, 3723.0);

  std::ostringstream text;
  f.Print(text);
  EXPECT_NE(text.str().find("largest-total-displacement 13.00 mm\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("edema-volume 0.04 mL"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("run-time 3723.00 s\n"), std::string::npos) << text.str();
}

TEST_F(RunFiguresTest, TimingsTableTakesPrecedenceOverTheLog)
{
  std::ofstream(File("_timings.tsv")) << "stage\twall_seconds\tcpu_seconds\tpeak_rss_mb\n"
                                      << "startup\t0.100\t0.100\t10.0\n"
                                      << "total\t41.250\t150.000\t1600.0\n";
  // The expected value is the wall time in the total row, neither the CPU time of 150 nor the 3723
  // seconds of the log.
  EXPECT_DOUBLE_EQ(RunFigures::Measure(m_Directory.string(), "case").runSeconds, 41.25);
}

TEST_F(RunFiguresTest, MissingFilesAndAmbiguousLogsAreNamed)
{
  fs::remove(File("_prob4.mha"));
  try
  {
    RunFigures::Measure(m_Directory.string(), "case");
    FAIL() << "no error for a missing edema file";
  }
  catch (const std::runtime_error & e)
  {
    EXPECT_NE(std::string(e.what()).find("case_prob4.mha"), std::string::npos) << e.what();
  }
  std::ofstream(m_Directory / "quellix_other.log") << "\n";
  // Two logs leave the dataset name undecided, and no log at all is refused below in the same way.
  EXPECT_THROW(RunFigures::FindDatasetName(m_Directory.string()), std::runtime_error);
  fs::remove(m_Directory / "quellix_other.log");
  fs::remove(m_Directory / "quellix_case.log");
  EXPECT_THROW(RunFigures::FindDatasetName(m_Directory.string()), std::runtime_error);
  // Without a log or table the time is unknown, and the other figures still come.
  ASSERT_NO_THROW(Write(MakeImage<ShortImage>(2.0).GetPointer(), File("_prob4.mha")));
  // A negative time stands for unknown, so callers must test for it before using the value.
  EXPECT_LT(RunFigures::Measure(m_Directory.string(), "case").runSeconds, 0.0);
}

// A 20 mm tumour probability on the grid of 2 mm voxels would count every voxel a
// thousand times over; each file that the figures combine is checked against it.
TEST_F(RunFiguresTest, FilesOnAnotherGridAreNamed)
{
  struct Case
  {
    const char * suffix;
    double       spacing;
    double       origin;
    unsigned     side;
  };
  // Each row changes one property of one file, spacing, origin or size, so that a single
  // difference has to be enough for a refusal.
  const Case cases[] = {
    { "_prob5.mha", 20.0, 0.0, Side }, // the reference itself: every other file differs from it
    { "_prob4.mha", 2.0, 1.0, Side },  { "_enh_prob5.mha", 2.0, 0.0, Side + 1 }, { "_enh_prob6.mha", 2.5, 0.0, Side },
    { "_def1.mha", 2.0, -0.5, Side },  { "_def2.mha", 4.0, 0.0, Side },
  };
  for (const Case & c : cases)
  {
    const fs::path file = File(c.suffix);
    const fs::path keep = m_Directory / "kept.mha";
    // The original is put back at the end of the round, so one file at a time is wrong. Both
    // copies need the overwrite option because their targets already exist.
    fs::copy_file(file, keep, fs::copy_options::overwrite_existing);
    // True if the suffix starts with _def. Those files hold vectors and need the other image type.
    const bool           field = std::string(c.suffix).rfind("_def", 0) == 0;
    ShortImage::SizeType size;
    size.Fill(c.side);
    const double origin[3] = { c.origin, 0.0, 0.0 };
    if (field)
    {
      auto image = MakeImage<FieldImage>(c.spacing);
      image->SetRegions(size);
      image->SetOrigin(origin);
      // MakeImage has already allocated the usual size, so the buffer is allocated and zeroed
      // again for the new region.
      image->Allocate(true);
      Write(image.GetPointer(), file);
    }
    else
    {
      auto image = MakeImage<ShortImage>(c.spacing);
      image->SetRegions(size);
      image->SetOrigin(origin);
      image->Allocate(true);
      Write(image.GetPointer(), file);
    }
    try
    {
      RunFigures::Measure(m_Directory.string(), "case");
      ADD_FAILURE() << "no error for " << c.suffix;
    }
    catch (const std::runtime_error & e)
    {
      const std::string message = e.what();
      // If the reference itself is changed, the other files all differ from it, and the first one
      // reported is the mass-effect field.
      const std::string named =
        std::string(c.suffix) == "_prob5.mha" ? "case_def1.mha" : std::string("case") + c.suffix;
      EXPECT_NE(message.find(named + " lies on another grid than " + File("_prob5.mha").string()), std::string::npos)
        << message;
      EXPECT_NE(message.find(" voxels of ("), std::string::npos) << message;
    }
    fs::copy_file(keep, file, fs::copy_options::overwrite_existing);
  }
  // With the originals back the run is measured without error, so the refusals above came from the
  // changed grids.
  EXPECT_NO_THROW(RunFigures::Measure(m_Directory.string(), "case"));
}
} // namespace
