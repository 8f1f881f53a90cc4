/*
 * The tests write small images with the toolkit, damage the files on disk and compare the text of
 * the resulting error. A file is made by Write, edited through Text and SetText, and judged by
 * Failure, which turns a thrown error into a string. The last two tests work on images in memory
 * instead: one looks for non-finite voxels, the other for a seed with nothing marked.
 */
#include "io/InputChecks.h"

#include <gtest/gtest.h>
#include <itkImageFileWriter.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>

namespace
{

using FloatImageType = itk::Image<float, 3>;

class InputChecksTest : public ::testing::Test
{
protected:
  // Holds 4 * 3 * 2 = 24 floats valued 0 to 23, so the uncompressed data takes 96 bytes, the
  // figure expected in a message below.
  static FloatImageType::Pointer Ramp()
  {
    auto image = FloatImageType::New();
    image->SetRegions(itk::Size<3>{ { 4, 3, 2 } });
    image->Allocate();
    float * buffer = image->GetBufferPointer();
    for (std::size_t i = 0; i < image->GetPixelContainer()->Size(); ++i)
    {
      buffer[i] = static_cast<float>(i);
    }
    return image;
  }

  // For a name ending in .mhd the writer puts the voxels in a second file of the same stem, .raw
  // when uncompressed. Tests that touch that file rebuild its path by hand, so they depend on the
  // prefix used here.
  std::string Write(const std::string & name, const FloatImageType * image, bool compress)
  {
    const std::string path = ::testing::TempDir() + "input_checks_" + name;
    auto              writer = itk::ImageFileWriter<FloatImageType>::New();
    writer->SetFileName(path);
    writer->SetInput(image);
    writer->SetUseCompression(compress);
    writer->Update();
    return path;
  }

  static std::string Text(const std::string & path)
  {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static void SetText(const std::string & path, const std::string & text)
  {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  /** The message of the check's error, or "" when it passes. */
  static std::string Failure(const std::string & path)
  {
    // An exception of another type is not turned into text; it escapes and fails the test.
    try
    {
      CheckMetaImageFile(path);
      return std::string();
    }
    catch (const std::runtime_error & e)
    {
      return e.what();
    }
  }
};

TEST_F(InputChecksTest, IntactFilesPassInEveryLayout)
{
  EXPECT_EQ(Failure(Write("compressed.mha", Ramp(), true)), "");
  EXPECT_EQ(Failure(Write("raw.mha", Ramp(), false)), "");
  const std::string header = Write("separate.mhd", Ramp(), false);
  EXPECT_EQ(Failure(header), "");
  EXPECT_EQ(Failure(Write("separate_compressed.mhd", Ramp(), true)), "");
  // Data at the end of a longer file, as HeaderSize = -1 says.
  const std::string raw = ::testing::TempDir() + "input_checks_separate.raw";
  // Text(raw) has read the whole file before SetText truncates it.
  SetText(raw, "leading bytes" + Text(raw));
  std::string text = Text(header);
  // Replacing zero characters inserts the line in front of ElementDataFile, which has to stay the
  // last header entry.
  text.replace(text.find("ElementDataFile"), 0, "HeaderSize = -1\n");
  SetText(header, text);
  EXPECT_EQ(Failure(header), "");
  // Other formats and missing files are the toolkit reader's to report.
  EXPECT_EQ(Failure(::testing::TempDir() + "input_checks_missing.mha"), "");
  EXPECT_EQ(Failure(::testing::TempDir() + "input_checks_image.nii"), "");
}

TEST_F(InputChecksTest, SeparateDataFilesAreCheckedLikeLocalData)
{
  const std::string header = Write("short.mhd", Ramp(), false);
  const std::string raw = ::testing::TempDir() + "input_checks_short.raw";
  SetText(raw, Text(raw).substr(0, 90));
  EXPECT_EQ(Failure(header), "Cannot read image file " + header +
                               ": its header announces 96 bytes of voxel data, but only 90 follow (the file is cut short)");

  std::remove(raw.c_str());
  EXPECT_EQ(Failure(header), "Cannot read image file " + header + ": its data file " + raw +
                               " (ElementDataFile) does not exist");

  std::string text = Text(header);
  text.replace(text.find("ElementDataFile = "), std::string::npos, "ElementDataFile = LIST 2D\na.raw\nb.raw\n");
  SetText(header, text);
  EXPECT_NE(Failure(header).find("spreads the voxel data over several files"), std::string::npos);
}

TEST_F(InputChecksTest, AnnouncedSizesBeyondTheDataOrTheMemoryAreRefused)
{
  // A compressed stream cannot hold more than about 1032 times its size.
  const std::string path = Write("bomb.mha", Ramp(), true);
  std::string       text = Text(path);
  // The pattern is 15 characters long, so this entry alone changes. 10^15 voxels of 4 bytes still
  // fit a 64-bit count, so it is the short stream that gives the size away.
  text.replace(text.find("DimSize = 4 3 2"), 15, "DimSize = 100000 100000 100000");
  SetText(path, text);
  EXPECT_NE(Failure(path).find("more than its "), std::string::npos) << Failure(path);
}

TEST_F(InputChecksTest, NonFiniteVoxelsAreNamedByTheFirstIndex)
{
  auto image = Ramp();
  EXPECT_NO_THROW(CheckFiniteVoxels(image, "p.mha"));
  // In buffer order this voxel is number 3 + 4 * 1 + 12 * 1 = 19 and the NaN below is number 22,
  // so the infinity is the one named.
  image->SetPixel({ { 3, 1, 1 } }, -std::numeric_limits<float>::infinity());
  image->SetPixel({ { 2, 2, 1 } }, std::nanf(""));
  try
  {
    CheckFiniteVoxels(image, "p.mha");
    FAIL() << "no exception";
  }
  catch (const std::runtime_error & e)
  {
    EXPECT_EQ(std::string(e.what()), "Invalid voxel values in p.mha: voxel (3, 1, 1) holds -inf, and 2 voxels are not finite");
  }
}

TEST_F(InputChecksTest, ASeedWithoutMarkedVoxelsIsRefused)
{
  auto seed = itk::Image<unsigned char, 3>::New();
  seed->SetRegions(itk::Size<3>{ { 3, 3, 3 } });
  seed->Allocate();
  // Allocate does not clear the buffer, so the empty seed has to be filled.
  seed->FillBuffer(0);
  EXPECT_THROW(CheckSeedMarksVoxels(seed, "seed.mha"), std::runtime_error);
  // The last of the 27 voxels, which a scan that stops early would miss.
  seed->SetPixel({ { 2, 2, 2 } }, 255);
  EXPECT_NO_THROW(CheckSeedMarksVoxels(seed, "seed.mha"));
}

} // namespace
