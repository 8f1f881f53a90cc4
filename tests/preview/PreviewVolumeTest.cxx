// PreviewVolume in the anatomical voxel order: the same physical image stored with
// different direction matrices (MetaImage and NIfTI) reads the same, and the
// montage's size is bounded before anything is allocated.
#include "preview/PreviewVolume.h"
#include "preview/SliceMontageWriter.h"
#include "preview/SlicePosition.h"

#include "itkImage.h"
#include "itkImageFileWriter.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
using ImageType = itk::Image<float, 3>;

fs::path
Scratch(const std::string & name)
{
  const fs::path path = fs::temp_directory_path() / ("quellix-preview-volume-" + std::to_string(getpid())) / name;
  fs::create_directories(path.parent_path());
  return path;
}

class PreviewVolumeTest : public ::testing::Test
{
protected:
  void TearDown() override
  {
    std::error_code ignored;
    fs::remove_all(Scratch("x").parent_path(), ignored);
  }
};

// A reference image with identity direction: 4 x 3 x 2 voxels of 1 x 2 x 3 mm, each
// value telling its voxel (x + 10 y + 100 z), and the same voxels stored along the
// axes `axis` (stored axis i runs along physical axis axis[i], against it where
// sign[i] is -1), as a file of another direction would hold them.
ImageType::Pointer
StoredImage(const std::array<int, 3> & axis, const std::array<int, 3> & sign)
{
  const std::size_t        n[3] = { 4, 3, 2 };
  const double             spacing[3] = { 1.0, 2.0, 3.0 };
  const double             origin[3] = { -10.0, 20.0, 5.0 };
  auto                     image = ImageType::New();
  ImageType::SizeType      size;
  ImageType::SpacingType   s;
  ImageType::DirectionType direction;
  direction.Fill(0.0);
  for (int i = 0; i < 3; ++i)
  {
    size[i] = n[axis[i]];
    s[i] = spacing[axis[i]];
    direction[axis[i]][i] = sign[i];
  }
  // Stored voxel 0 is the reference voxel at the far end of every reversed axis.
  ImageType::PointType o;
  for (int r = 0; r < 3; ++r)
  {
    o[r] = origin[r];
  }
  for (int i = 0; i < 3; ++i)
  {
    if (sign[i] < 0)
    {
      o[axis[i]] += static_cast<double>(n[axis[i]] - 1) * spacing[axis[i]];
    }
  }
  image->SetRegions(size);
  image->SetSpacing(s);
  image->SetOrigin(o);
  image->SetDirection(direction);
  image->Allocate();
  for (std::size_t k = 0; k < size[2]; ++k)
  {
    for (std::size_t j = 0; j < size[1]; ++j)
    {
      for (std::size_t i = 0; i < size[0]; ++i)
      {
        const std::size_t stored[3] = { i, j, k };
        std::size_t       reference[3];
        for (int a = 0; a < 3; ++a)
        {
          reference[axis[a]] = sign[a] > 0 ? stored[a] : n[axis[a]] - 1 - stored[a];
        }
        image->SetPixel({ { static_cast<long>(i), static_cast<long>(j), static_cast<long>(k) } },
                        static_cast<float>(reference[0] + 10 * reference[1] + 100 * reference[2]));
      }
    }
  }
  return image;
}

void
Write(const ImageType * image, const fs::path & file)
{
  auto writer = itk::ImageFileWriter<ImageType>::New();
  writer->SetFileName(file.string());
  writer->SetInput(image);
  writer->Update();
}
} // namespace

TEST_F(PreviewVolumeTest, EveryDirectionReadsInTheAnatomicalOrder)
{
  const PreviewVolume reference = []
  {
    const fs::path file = Scratch("reference.mha");
    Write(StoredImage({ { 0, 1, 2 } }, { { 1, 1, 1 } }), file);
    return PreviewVolume::Read(file.string());
  }();
  ASSERT_EQ(reference.GetSize(), (std::array<std::size_t, 3> { { 4, 3, 2 } }));

  struct Case
  {
    const char *       name;
    std::array<int, 3> axis;
    std::array<int, 3> sign;
  };
  // NIfTI's RAS storage as the toolkit reads it, a full reversal, and permutations.
  const Case cases[] = { { "ras.nii.gz", { { 0, 1, 2 } }, { { -1, -1, 1 } } },
                         { "ras.mha", { { 0, 1, 2 } }, { { -1, -1, 1 } } },
                         { "reversed.nii", { { 0, 1, 2 } }, { { -1, -1, -1 } } },
                         { "swapped.mha", { { 1, 0, 2 } }, { { 1, -1, 1 } } },
                         { "rotated.nii.gz", { { 2, 0, 1 } }, { { -1, 1, -1 } } } };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    const fs::path file = Scratch(c.name);
    Write(StoredImage(c.axis, c.sign), file);
    const PreviewVolume volume = PreviewVolume::Read(file.string());
    EXPECT_FALSE(volume.IsOblique());
    ASSERT_EQ(volume.GetSize(), reference.GetSize());
    for (int a = 0; a < 3; ++a)
    {
      EXPECT_NEAR(volume.GetSpacing()[a], reference.GetSpacing()[a], 1e-6);
      EXPECT_NEAR(volume.GetOrigin()[a], reference.GetOrigin()[a], 1e-4);
    }
    EXPECT_EQ(volume.GetValues(), reference.GetValues());
    // The stored order is still there for those who need it.
    EXPECT_NE(PreviewVolume::ReadAsStored(file.string()).GetValues(), reference.GetValues());
  }
}

TEST_F(PreviewVolumeTest, MaskCentroidOfANiftiMaskIsTheMetaImageOne)
{
  // One voxel set in the reference order: (3, 0, 1), at (-7, 20, 8) mm.
  for (const char * name : { "mask.mha", "mask.nii.gz" })
  {
    SCOPED_TRACE(name);
    const bool         nifti = std::string(name).find(".nii") != std::string::npos;
    ImageType::Pointer image =
      StoredImage({ { 0, 1, 2 } }, nifti ? std::array<int, 3> { { -1, -1, 1 } } : std::array<int, 3> { { 1, 1, 1 } });
    float * buffer = image->GetBufferPointer();
    for (std::size_t i = 0; i < image->GetPixelContainer()->Size(); ++i)
    {
      buffer[i] = buffer[i] == 103.0f ? 1.0f : 0.0f;
    }
    const fs::path file = Scratch(name);
    Write(image, file);
    const SlicePosition position = SlicePosition::MaskCentroid(file.string());
    EXPECT_NEAR(position.GetPoint()[0], -7.0, 1e-4);
    EXPECT_NEAR(position.GetPoint()[1], 20.0, 1e-4);
    EXPECT_NEAR(position.GetPoint()[2], 8.0, 1e-4);
  }
}

TEST_F(PreviewVolumeTest, MontagesBeyondTheLimitAreRefusedBeforeAllocation)
{
  struct Case
  {
    std::array<std::size_t, 3> size;
    std::array<double, 3>      spacing;
    unsigned                   zoom;
    const char *               message;
  };
  const Case refused[] = {
    // One voxel of 2 km beside 1 um: a panel 2e9 pixels wide, whose width once wrapped.
    { { { 1, 1, 1 } }, { { 2147484.648, 0.001, 0.001 } }, 1, "limit of 8192" },
    { { { 300, 300, 300 } }, { { 1.0, 1.0, 1.0 } }, 16, "limit of 8192" },
    { { { 1, 1, 1 } }, { { 1.0, 4100.0, 8192.0 } }, 1, "pixels, more than the limit of 33554432" },
    { { { 2, 2, 2 } }, { { 0.0, 1.0, 1.0 } }, 1, "must be positive and finite" },
  };
  for (const Case & c : refused)
  {
    SCOPED_TRACE(c.message);
    const PreviewVolume volume(c.size, c.spacing, PreviewVolume::Kind::Scalar);
    unsigned            width = 0, height = 0;
    try
    {
      SliceMontageWriter::ComputeMontageSize(volume, c.zoom, width, height);
      ADD_FAILURE() << "accepted: " << width << " x " << height;
    }
    catch (const itk::ExceptionObject & e)
    {
      EXPECT_NE(std::string(e.GetDescription()).find(c.message), std::string::npos) << e.GetDescription();
    }
  }
  // The small phantom's grid is drawn readably wide by default, and 1 mm grids at zoom 2.
  const PreviewVolume small({ { 80, 96, 80 } }, { { 2.0, 2.0, 2.0 } }, PreviewVolume::Kind::Scalar);
  const PreviewVolume standard({ { 160, 192, 160 } }, { { 1.0, 1.0, 1.0 } }, PreviewVolume::Kind::Scalar);
  EXPECT_EQ(SliceMontageWriter::ReadableZoom(small), 4u);
  EXPECT_EQ(SliceMontageWriter::ReadableZoom(standard), 2u);
  unsigned width = 0, height = 0;
  SliceMontageWriter::ComputeMontageSize(standard, 2, width, height);
  EXPECT_GE(width, SliceMontageWriter::ReadableWidth);
}
