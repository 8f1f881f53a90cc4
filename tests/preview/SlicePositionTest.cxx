// Where the preview slices cross: parsing a point, the nearest voxel of a physical
// point, and the centroid of a mask, with the errors a user can run into.
#include "preview/SlicePosition.h"

#include "itkImageFileWriter.h"
#include "itkMetaImageIO.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
// The process id in the directory name keeps runs at the same time apart. The directory is created
// on every call, so a caller can write the returned path at once. An empty name gives a path
// ending in a separator, whose parent is the directory itself.
fs::path
Scratch(const std::string & name)
{
  const fs::path path = fs::temp_directory_path() / ("quellix-slice-position-" + std::to_string(getpid())) / name;
  fs::create_directories(path.parent_path());
  return path;
}

// Writes a float image of 6 x 5 x nz voxels of 2 x 1 x 0.5 mm with its origin at
// (-3, 10, 1), whose voxels are set by value(x, y, z).
template<typename TValue>
void
WriteImage(const fs::path & file, unsigned nz, TValue value)
{
  using ImageType = itk::Image<float, 3>;
  auto image = ImageType::New();
  image->SetRegions(ImageType::SizeType { { 6, 5, nz } });
  const double spacing[3] = { 2.0, 1.0, 0.5 };
  const double origin[3] = { -3.0, 10.0, 1.0 };
  image->SetSpacing(spacing);
  image->SetOrigin(origin);
  // The buffer is not initialised here; the loops below set each voxel, so value decides the whole
  // image.
  image->Allocate();
  for (unsigned z = 0; z < nz; ++z)
  {
    for (unsigned y = 0; y < 5; ++y)
    {
      for (unsigned x = 0; x < 6; ++x)
      {
        image->SetPixel({ { x, y, z } }, value(x, y, z));
      }
    }
  }
  auto writer = itk::ImageFileWriter<ImageType>::New();
  // Naming the MetaImage format directly keeps the writer from having to find one through the
  // registered IO factories.
  writer->SetImageIO(itk::MetaImageIO::New());
  writer->SetFileName(file.string());
  writer->SetInput(image);
  writer->Update();
}

// Only toolkit exceptions become text; another type passes through and fails the test. When
// nothing is thrown, "no error" contains none of the fragments searched for, so a missing
// exception also fails the check.
std::string
ErrorOf(const std::function<void()> & action)
{
  try
  {
    action();
  }
  catch (const itk::ExceptionObject & e)
  {
    return e.GetDescription();
  }
  return "no error";
}
} // namespace

class SlicePositionTest : public ::testing::Test
{
protected:
  // Runs once, after the last test of the suite. Until then the tests share the directory, so
  // their file names must differ.
  static void TearDownTestSuite() { fs::remove_all(Scratch("").parent_path()); }
};

TEST_F(SlicePositionTest, ParsesThreeFiniteNumbersAndNothingElse)
{
  // Spaces after a comma, signs and exponents are accepted: 3e1 is read as 30.
  const SlicePosition point = SlicePosition::Parse("-12.5, 0,3e1");
  EXPECT_FALSE(point.IsCentral());
  EXPECT_EQ(point.GetPoint(), (std::array<double, 3> { { -12.5, 0.0, 30.0 } }));
  EXPECT_TRUE(SlicePosition().IsCentral());

  // In turn: too few or too many numbers, an empty field, letters, a unit suffix, a wrong
  // separator, a number beyond the range of a double, and one that is not finite.
  for (const char * text :
       { "", "1,2", "1,2,3,4", "1,2,3,", "1,,3", "a,2,3", "1,2,3mm", "1;2;3", "1e999,0,0", "nan,0,0" })
  {
    const std::string error = ErrorOf([text] { SlicePosition::Parse(text); });
    // The message must quote the text exactly as it was typed, even when it is empty.
    EXPECT_NE(error.find("invalid point \"" + std::string(text) + "\" (three numbers in mm, X,Y,Z)"), std::string::npos)
      << text << ": " << error;
  }
}

TEST_F(SlicePositionTest, NearestVoxelOfAPhysicalPointOrAnErrorWithTheExtent)
{
  // 6 x 5 x 4 voxels of 2 x 1 x 0.5 mm from (-3, 10, 1): the voxels cover x -4 to 8,
  // y 9.5 to 14.5, z 0.75 to 2.75 mm.
  PreviewVolume volume({ { 6, 5, 4 } }, { { 2.0, 1.0, 0.5 } }, PreviewVolume::Kind::Scalar, { { -3.0, 10.0, 1.0 } });
  struct Case
  {
    std::array<double, 3>      point;
    std::array<std::size_t, 3> voxel;
  };
  // The index is (point - origin) / spacing, rounded to the nearest. For the second case this is
  // 4.9 / 2 = 2.45, 2.4 and 1.3 / 0.5 = 2.6, so voxel (2, 2, 3). A lower face lies at index -0.5
  // and still belongs to voxel 0.
  const Case inside[] = { { { { -3.0, 10.0, 1.0 } }, { { 0, 0, 0 } } },
                          { { { 1.9, 12.4, 2.3 } }, { { 2, 2, 3 } } },
                          { { { 2.1, 12.6, 1.6 } }, { { 3, 3, 1 } } },
                          { { { -4.0, 9.5, 0.75 } }, { { 0, 0, 0 } } },     // lower faces
                          { { { 7.99, 14.49, 2.74 } }, { { 5, 4, 3 } } } }; // just inside the upper ones
  for (const Case & c : inside)
  {
    EXPECT_EQ(SlicePosition(c.point).VoxelIn(volume), c.voxel)
      << c.point[0] << ", " << c.point[1] << ", " << c.point[2];
  }
  // Without a point the voxel is half the size on each axis, rounded down: 6, 5 and 4 give 3, 2
  // and 2.
  EXPECT_EQ(SlicePosition().VoxelIn(volume), (std::array<std::size_t, 3> { { 3, 2, 2 } })) << "central by default";

  // The extent is half open: x = 8 lies at index 5.5, which would round to 6, one past the last
  // voxel, so the upper faces are already outside while the lower ones are inside.
  for (const std::array<double, 3> & point : { std::array<double, 3> { { -4.01, 10.0, 1.0 } },
                                               std::array<double, 3> { { 8.0, 10.0, 1.0 } },
                                               std::array<double, 3> { { 0.0, 14.5, 1.0 } },
                                               std::array<double, 3> { { 0.0, 10.0, -30.0 } } })
  {
    const std::string error = ErrorOf([&] { SlicePosition(point).VoxelIn(volume); });
    EXPECT_NE(error.find("lies outside the image, which spans x -4 to 8, y 9.5 to 14.5, z 0.75 to 2.75 mm"),
              std::string::npos)
      << error;
  }
  // Besides the extent, the message names the rejected point itself.
  EXPECT_NE(ErrorOf(
              [&] {
                SlicePosition(std::array<double, 3> { { 8.0, 10.0, 1.0 } }).VoxelIn(volume);
              })
              .find("point (8, 10, 1) mm"),
            std::string::npos);
}

TEST_F(SlicePositionTest, CentroidOfAMaskAndItsErrors)
{
  // Three voxels (1, 1, 1), (3, 1, 1) and (2, 4, 1): centroid at index (2, 2, 1), at
  // (-3 + 4, 10 + 2, 1 + 0.5) mm; the values need not be one.
  const fs::path mask = Scratch("seed.mha");
  WriteImage(mask,
             3,
             [](unsigned x, unsigned y, unsigned z)
             { return z == 1 && ((y == 1 && (x == 1 || x == 3)) || (x == 2 && y == 4)) ? 255.0f : 0.0f; });
  // The centroid is the mean position of the non-zero voxels, here y = (1 + 1 + 4) / 3 = 2. It
  // need not lie in the mask: voxel (2, 2, 1) is zero.
  const SlicePosition centroid = SlicePosition::MaskCentroid(mask.string());
  EXPECT_FALSE(centroid.IsCentral());
  EXPECT_DOUBLE_EQ(centroid.GetPoint()[0], 1.0);
  EXPECT_DOUBLE_EQ(centroid.GetPoint()[1], 12.0);
  EXPECT_DOUBLE_EQ(centroid.GetPoint()[2], 1.5);

  // With no voxel to average there is no centroid, so this must be an error and not a fallback to
  // the central position.
  const fs::path empty = Scratch("empty.mha");
  WriteImage(empty, 3, [](unsigned, unsigned, unsigned) { return 0.0f; });
  EXPECT_NE(ErrorOf([&] { SlicePosition::MaskCentroid(empty.string()); })
              .find("Mask " + empty.string() + " has no non-zero voxel"),
            std::string::npos);
  // This path is never written, so the check for a missing file is met before any reading.
  const fs::path absent = Scratch("absent.mha");
  EXPECT_NE(ErrorOf([&] { SlicePosition::MaskCentroid(absent.string()); })
              .find("Cannot read " + absent.string() + ": no such file"),
            std::string::npos);
  // The file exists but holds no image; only the start of the message is checked.
  const fs::path text = Scratch("seed.txt");
  std::ofstream(text) << "not an image\n";
  EXPECT_NE(ErrorOf([&] { SlicePosition::MaskCentroid(text.string()); }).find("Cannot read " + text.string()),
            std::string::npos);
}

TEST_F(SlicePositionTest, StackedTensorFilesAreAddressedInTheirMeanDiffusivityVolume)
{
  // Six blocks of 4 slices: the point is placed in the 4-slice volume (z 0.75 to
  // 2.75 mm), not in the 24-slice stack.
  const fs::path tensors = Scratch("case_dti.mha");
  WriteImage(tensors, 24, [](unsigned, unsigned, unsigned k) { return k % 4 * 1.0f; });
  const PreviewVolume md = PreviewVolume::Read(tensors.string());
  // The checks below make sense only if the stack was recognised as tensors, hence the assertion
  // that stops the test.
  ASSERT_EQ(md.GetKind(), PreviewVolume::Kind::MeanDiffusivity);
  // (2.5 - 1) / 0.5 = 3, the last slice of the volume.
  EXPECT_EQ(SlicePosition(std::array<double, 3> { { 1.0, 12.0, 2.5 } }).VoxelIn(md)[2], 3u);
  // z = 5 mm would be slice 8 of the stack, but is past the end of the 4-slice volume.
  EXPECT_NE(ErrorOf(
              [&] {
                SlicePosition(std::array<double, 3> { { 1.0, 12.0, 5.0 } }).VoxelIn(md);
              })
              .find("z 0.75 to 2.75 mm"),
            std::string::npos);
}
