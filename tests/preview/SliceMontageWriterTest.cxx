// Slice montages on small fixtures: size and orientation, grey scaling, label
// colours, tensor and vector files, whole directories, and slices through a chosen point.
#include "preview/SliceMontageWriter.h"
#include "preview/DirectoryPreviewWriter.h"
#include "preview/PreviewVolume.h"
#include "preview/SlicePosition.h"

#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkMetaImageIO.h"
#include "itkPNGImageIO.h"
#include "itkVector.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
using RGBImage = SliceMontageWriter::RGBImageType;

fs::path
Scratch(const std::string & name)
{
  const fs::path path = fs::temp_directory_path() / ("quellix-preview-" + std::to_string(getpid())) / name;
  fs::create_directories(path.parent_path());
  return path;
}

// Writes a 3-D image whose voxel (x, y, z) holds value(x, y, z).
template<typename TPixel>
void
WriteVolume(const fs::path &                                            file,
            unsigned                                                    nx,
            unsigned                                                    ny,
            unsigned                                                    nz,
            const double                                                spacing[3],
            const std::function<TPixel(unsigned, unsigned, unsigned)> & value,
            const std::array<double, 3> &                               origin = { { 0.0, 0.0, 0.0 } })
{
  using ImageType = itk::Image<TPixel, 3>;
  auto                         image = ImageType::New();
  typename ImageType::SizeType size { { nx, ny, nz } };
  image->SetRegions(size);
  typename ImageType::SpacingType s;
  for (unsigned a = 0; a < 3; ++a)
  {
    s[a] = spacing[a];
  }
  image->SetSpacing(s);
  image->SetOrigin(origin.data());
  image->Allocate();
  for (unsigned z = 0; z < nz; ++z)
  {
    for (unsigned y = 0; y < ny; ++y)
    {
      for (unsigned x = 0; x < nx; ++x)
      {
        image->SetPixel({ { x, y, z } }, value(x, y, z));
      }
    }
  }
  auto writer = itk::ImageFileWriter<ImageType>::New();
  writer->SetImageIO(itk::MetaImageIO::New());
  writer->SetFileName(file.string());
  writer->SetInput(image);
  writer->Update();
}

RGBImage::Pointer
ReadPng(const fs::path & file)
{
  auto reader = itk::ImageFileReader<RGBImage>::New();
  reader->SetImageIO(itk::PNGImageIO::New());
  reader->SetFileName(file.string());
  reader->Update();
  return reader->GetOutput();
}

itk::RGBPixel<unsigned char>
At(const RGBImage * image, unsigned column, unsigned row)
{
  return image->GetPixel({ { column, row } });
}

const double Isotropic[3] = { 1.0, 1.0, 1.0 };
} // namespace

class SliceMontageWriterTest : public ::testing::Test
{
protected:
  static void TearDownTestSuite() { fs::remove_all(Scratch("").parent_path()); }
};

TEST_F(SliceMontageWriterTest, PanelsKeepThePhysicalAspectInRadiologicalOrientation)
{
  // 10 x 12 x 8 voxels of 1 x 1 x 2 mm; the value encodes the position so that the
  // orientation of every panel can be read back.
  const fs::path image = Scratch("ramp.mha");
  const double   spacing[3] = { 1.0, 1.0, 2.0 };
  WriteVolume<float>(image,
                     10,
                     12,
                     8,
                     spacing,
                     [](unsigned x, unsigned y, unsigned z) { return static_cast<float>(x + 20 * y + 400 * z); });
  const fs::path png = Scratch("ramp.png");
  auto           writer = SliceMontageWriter::New();
  writer->SetInputFileName(image.string());
  writer->SetOutputFileName(png.string());
  writer->SetZoom(2);
  writer->Update();

  // Axial 10 x 12 mm, coronal 10 x 16 mm, sagittal 12 x 16 mm, two-pixel gaps, at
  // two pixels per millimetre.
  const auto montage = ReadPng(png);
  const auto size = montage->GetLargestPossibleRegion().GetSize();
  EXPECT_EQ(size[0], 2u * (10 + 10 + 12) + 2 * 2 * 2);
  EXPECT_EQ(size[1], 2u * 16);
  unsigned width, height;
  SliceMontageWriter::ComputeMontageSize(PreviewVolume::Read(image.string()), 2, width, height);
  EXPECT_EQ(width, size[0]);
  EXPECT_EQ(height, size[1]);

  // Axial: brighter to the right (x) and down (posterior y). Coronal and sagittal:
  // superior at the top, so brightness falls downwards.
  const unsigned axialTop = (32 - 24) / 2;
  EXPECT_LT(At(montage, 0, axialTop)[0], At(montage, 19, axialTop)[0]);
  EXPECT_LT(At(montage, 0, axialTop)[0], At(montage, 0, axialTop + 23)[0]);
  const unsigned coronal = 20 + 4;
  EXPECT_GT(At(montage, coronal, 0)[0], At(montage, coronal, 31)[0]);
  const unsigned sagittal = 20 + 4 + 20 + 4;
  EXPECT_GT(At(montage, sagittal, 0)[0], At(montage, sagittal, 31)[0]);
  EXPECT_LT(At(montage, sagittal, 16)[0], At(montage, sagittal + 23, 16)[0]);
  EXPECT_EQ(At(montage, 20, 5)[0], 48) << "gap between the panels";
}

TEST_F(SliceMontageWriterTest, GreyLevelsSpanThe1stTo99thPercentile)
{
  // A ramp with one huge outlier: the outlier must not darken everything else.
  PreviewVolume volume({ { 100, 1, 1 } }, { { 1.0, 1.0, 1.0 } }, PreviewVolume::Kind::Scalar);
  for (unsigned x = 0; x < 100; ++x)
  {
    volume.GetValues()[x] = static_cast<float>(x);
  }
  volume.GetValues()[99] = 1e6f;
  EXPECT_NEAR(volume.Percentile(0.01), 1.0f, 1.0f);
  EXPECT_NEAR(volume.Percentile(0.99), 98.0f, 1.0f);
  const auto montage = SliceMontageWriter::Render(volume, 1);
  EXPECT_EQ(At(montage, 0, 0)[0], 0);
  EXPECT_GT(At(montage, 50, 0)[0], 120);
  EXPECT_LT(At(montage, 50, 0)[0], 135);
  EXPECT_EQ(At(montage, 99, 0)[0], 255);
}

TEST_F(SliceMontageWriterTest, SparseMapsScaleToTheVoxelsAboveBackground)
{
  // A map that is mostly 0 with a faint tail (0.001) and a small core of 1,
  // like an infiltration map: the tail stays dark, the core white.
  PreviewVolume volume({ { 1000, 1, 1 } }, { { 1.0, 1.0, 1.0 } }, PreviewVolume::Kind::Scalar);
  for (unsigned x = 800; x < 995; ++x)
  {
    volume.GetValues()[x] = 0.001f;
  }
  for (unsigned x = 995; x < 1000; ++x)
  {
    volume.GetValues()[x] = 1.0f;
  }
  ASSERT_EQ(volume.Percentile(0.99), 0.001f) << "the plain percentile lies in the tail";
  const auto montage = SliceMontageWriter::Render(volume, 1);
  EXPECT_EQ(At(montage, 10, 0)[0], 0);
  EXPECT_LT(At(montage, 900, 0)[0], 5);
  EXPECT_EQ(At(montage, 999, 0)[0], 255);
}

TEST_F(SliceMontageWriterTest, LabelImagesInColoursProbabilitiesInGrey)
{
  const fs::path labels = Scratch("labels.mha");
  WriteVolume<unsigned char>(
    labels, 8, 8, 8, Isotropic, [](unsigned x, unsigned, unsigned) { return static_cast<unsigned char>(x / 2); });
  const PreviewVolume labelVolume = PreviewVolume::Read(labels.string());
  EXPECT_EQ(labelVolume.GetKind(), PreviewVolume::Kind::Labels);
  const auto montage = SliceMontageWriter::Render(labelVolume, 1);
  for (unsigned x = 0; x < 8; ++x)
  {
    EXPECT_EQ(At(montage, x, 0), SliceMontageWriter::LabelColour(x / 2)) << x;
  }
  std::set<unsigned> colours;
  for (int label = 0; label < 16; ++label)
  {
    const auto c = SliceMontageWriter::LabelColour(label);
    colours.insert(c[0] << 16 | c[1] << 8 | c[2]);
  }
  EXPECT_EQ(colours.size(), 16u) << "distinct colours";

  // Bytes with many values (a probability image) are grey levels.
  const fs::path probability = Scratch("p_white.mha");
  WriteVolume<unsigned char>(probability,
                             32,
                             8,
                             8,
                             Isotropic,
                             [](unsigned x, unsigned y, unsigned) { return static_cast<unsigned char>(8 * x + y); });
  EXPECT_EQ(PreviewVolume::Read(probability.string()).GetKind(), PreviewVolume::Kind::Scalar);
}

TEST_F(SliceMontageWriterTest, TensorFilesShowTheMeanDiffusivityAndVectorsTheirLength)
{
  // A stacked tensor file of 4 x 4 x 2 voxels: Dxx = x, Dyy = 2, Dzz = 3z, no shear.
  const fs::path tensors = Scratch("case_dti.mha");
  WriteVolume<float>(tensors,
                     4,
                     4,
                     12,
                     Isotropic,
                     [](unsigned x, unsigned, unsigned k)
                     {
                       const unsigned component = k / 2, z = k % 2;
                       return component == 0 ? static_cast<float>(x)
                                             : (component == 3 ? 2.0f : (component == 5 ? 3.0f * z : 0.0f));
                     });
  const PreviewVolume md = PreviewVolume::Read(tensors.string());
  EXPECT_EQ(md.GetKind(), PreviewVolume::Kind::MeanDiffusivity);
  ASSERT_EQ(md.GetSize()[2], 2u);
  EXPECT_FLOAT_EQ(md.At(3, 1, 1), (3.0f + 2.0f + 3.0f) / 3.0f);
  EXPECT_FLOAT_EQ(md.At(0, 0, 0), 2.0f / 3.0f);
  // The same file under a name without "dti" is an ordinary image of 12 slices.
  const fs::path plain = Scratch("stack.mha");
  fs::copy_file(tensors, plain);
  EXPECT_EQ(PreviewVolume::Read(plain.string()).GetSize()[2], 12u);

  const fs::path field = Scratch("def.mha");
  WriteVolume<itk::Vector<float, 3>>(field,
                                     3,
                                     3,
                                     3,
                                     Isotropic,
                                     [](unsigned x, unsigned, unsigned)
                                     {
                                       itk::Vector<float, 3> v;
                                       v[0] = 3.0f * x;
                                       v[1] = 4.0f * x;
                                       v[2] = 0.0f;
                                       return v;
                                     });
  const PreviewVolume length = PreviewVolume::Read(field.string());
  EXPECT_EQ(length.GetKind(), PreviewVolume::Kind::VectorMagnitude);
  EXPECT_FLOAT_EQ(length.At(2, 1, 1), 10.0f);
}

TEST_F(SliceMontageWriterTest, DirectoriesAreMirroredAndBadFilesReported)
{
  const fs::path input = Scratch("in");
  fs::create_directories(input / "textures");
  WriteVolume<float>(input / "a.mha", 6, 6, 6, Isotropic, [](unsigned x, unsigned, unsigned) { return x * 1.0f; });
  WriteVolume<float>(
    input / "textures" / "b.mha", 6, 6, 6, Isotropic, [](unsigned, unsigned y, unsigned) { return y * 1.0f; });
  std::ofstream(input / "notes.txt") << "not an image\n";
  const fs::path output = Scratch("out");
  auto           writer = DirectoryPreviewWriter::New();
  writer->SetInputDirectory(input.string());
  writer->SetOutputDirectory(output.string());
  writer->Update();
  EXPECT_EQ(writer->GetWrittenFiles().size(), 2u);
  EXPECT_TRUE(fs::is_regular_file(output / "a.png"));
  EXPECT_TRUE(fs::is_regular_file(output / "textures" / "b.png"));
  const auto    montage = ReadPng(output / "a.png");
  std::set<int> greys;
  for (unsigned x = 0; x < 6; ++x)
  {
    greys.insert(At(montage, x, 0)[0]);
  }
  EXPECT_GT(greys.size(), 3u) << "not blank";

  std::ofstream(input / "broken.mha") << "ObjectType = Image\nNDims = 3\n";
  EXPECT_THROW(writer->Update(), itk::ExceptionObject);
  ASSERT_EQ(writer->GetFailures().size(), 1u);
  EXPECT_NE(writer->GetFailures()[0].find("broken.mha"), std::string::npos);
  EXPECT_EQ(writer->GetWrittenFiles().size(), 2u) << "the good files are still written";
}

TEST_F(SliceMontageWriterTest, SlicesPassThroughTheVoxelNearestToThePoint)
{
  // Three label images of 5 x 6 x 7 voxels of 1 x 2 x 3 mm whose value is the index
  // along one axis: the panel that holds that axis fixed shows the chosen slice as
  // its one colour. Panels at one pixel per mm: axial 5 x 12, coronal 5 x 21,
  // sagittal 12 x 21, two-pixel gaps; the row through the middle crosses all three.
  const double                spacing[3] = { 1.0, 2.0, 3.0 };
  const std::array<double, 3> origin { { 10.0, -20.0, 5.0 } };
  const unsigned              panelCentre[3] = { 5 + 2 + 5 + 2 + 6, 5 + 2 + 2, 2 }; // panel fixing x, y, z
  // Nearest voxel (3, 1, 4), away from the centre (2, 3, 3).
  const SlicePosition              point(std::array<double, 3> { { 13.3, -18.8, 18.2 } });
  const std::array<std::size_t, 3> expected[2] = { { { 3, 1, 4 } }, { { 2, 3, 3 } } };
  for (int axis = 0; axis < 3; ++axis)
  {
    const fs::path image = Scratch("axis" + std::to_string(axis) + ".mha");
    WriteVolume<unsigned char>(
      image,
      5,
      6,
      7,
      spacing,
      [axis](unsigned x, unsigned y, unsigned z)
      { return static_cast<unsigned char>(axis == 0 ? x : (axis == 1 ? y : z)); },
      origin);
    for (int central = 0; central < 2; ++central)
    {
      const fs::path png = Scratch("axis" + std::to_string(axis) + "-" + std::to_string(central) + ".png");
      auto           writer = SliceMontageWriter::New();
      writer->SetInputFileName(image.string());
      writer->SetOutputFileName(png.string());
      if (!central)
      {
        writer->SetSlicePosition(point);
      }
      writer->Update();
      const auto montage = ReadPng(png);
      ASSERT_EQ(montage->GetLargestPossibleRegion().GetSize()[0], 5u + 5 + 12 + 4);
      EXPECT_EQ(At(montage, panelCentre[axis], 10), SliceMontageWriter::LabelColour(expected[central][axis]))
        << "axis " << axis << (central ? ", central" : ", at the point");
    }
  }
}

TEST_F(SliceMontageWriterTest, DirectoriesUseOnePhysicalPointForEveryImage)
{
  // The same point falls on different slices of images with different origins; an
  // image that does not reach it fails alone, naming the point.
  const fs::path input = Scratch("at-in");
  fs::create_directories(input);
  const auto zIndex = [](unsigned, unsigned, unsigned z) { return static_cast<unsigned char>(z); };
  WriteVolume<unsigned char>(input / "a.mha", 4, 4, 8, Isotropic, zIndex);
  WriteVolume<unsigned char>(input / "b.mha", 4, 4, 8, Isotropic, zIndex, { { 0.0, 0.0, -2.0 } });
  WriteVolume<unsigned char>(input / "c.mha", 4, 4, 3, Isotropic, zIndex);
  const fs::path output = Scratch("at-out");
  auto           writer = DirectoryPreviewWriter::New();
  writer->SetInputDirectory(input.string());
  writer->SetOutputDirectory(output.string());
  writer->SetSlicePosition(SlicePosition(std::array<double, 3> { { 1.0, 2.0, 5.0 } }));
  EXPECT_THROW(writer->Update(), itk::ExceptionObject);
  ASSERT_EQ(writer->GetWrittenFiles().size(), 2u);
  ASSERT_EQ(writer->GetFailures().size(), 1u);
  EXPECT_NE(writer->GetFailures()[0].find("c.mha"), std::string::npos);
  EXPECT_NE(writer->GetFailures()[0].find("point (1, 2, 5) mm lies outside"), std::string::npos)
    << writer->GetFailures()[0];
  // Axial panel 4 x 4 pixels, vertically centred in a montage 8 pixels high.
  EXPECT_EQ(At(ReadPng(output / "a.png"), 1, 3), SliceMontageWriter::LabelColour(5));
  EXPECT_EQ(At(ReadPng(output / "b.png"), 1, 3), SliceMontageWriter::LabelColour(7));
}
