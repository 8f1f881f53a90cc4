// The importer on the small phantom written with permuted and flipped axes, as NIfTI
// maps in float 0..1 and in bytes, and on a table of bad inputs.
#include "importer/TissueMapImporter.h"
#include "phantom/BrainPhantomGenerator.h"

#include "common/ToolkitErrorMessage.h"

#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkImageRegionConstIteratorWithIndex.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
using ByteImage = itk::Image<unsigned char, 3>;
using FloatImage = itk::Image<float, 3>;
using TensorFile = itk::Image<float, 4>;

// The returned smart pointer keeps the image alive after the local reader is gone. Update throws
// an itk::ExceptionObject when the file can't be read, which ends the calling test as a failure.
template<typename TImage>
typename TImage::Pointer
Read(const fs::path & file)
{
  auto reader = itk::ImageFileReader<TImage>::New();
  reader->SetFileName(file.string());
  reader->Update();
  return reader->GetOutput();
}

template<typename TImage>
void
Write(const TImage * image, const fs::path & file)
{
  auto writer = itk::ImageFileWriter<TImage>::New();
  writer->SetFileName(file.string());
  writer->SetInput(image);
  writer->Update();
}

// The process id keeps test processes that run at the same time out of each other's folders. Every
// path the tests write lies below this root, so removing it cleans up everything.
fs::path
TemporaryRoot()
{
  return fs::temp_directory_path() / ("quellix-importer-test-" + std::to_string(getpid()));
}

/** How the source axes lie: written (physical) axis i runs along source index axis
 * axis[i], reversed when flip[i]. */
struct Layout
{
  // Must be a permutation of 0, 1, 2, or SourceIndex leaves a component of its result unset. With
  // axis {1, 2, 0} and flip {true, false, true}, written x runs backwards along source axis 1,
  // written y forwards along source axis 2 and written z backwards along source axis 0.
  unsigned axis[3];
  bool     flip[3];
};

// The source index of written voxel w.
itk::Index<3>
SourceIndex(const Layout & layout, const itk::Size<3> & written, const itk::Index<3> & w)
{
  itk::Index<3> s;
  for (unsigned i = 0; i < 3; ++i)
  {
    // Sizes are those of the written grid, since i counts written axes. With 10 voxels along
    // written x, axis[0] = 1 and a flip, w[0] = 2 gives s[1] = 10 - 1 - 2 = 7.
    s[layout.axis[i]] = layout.flip[i] ? static_cast<long>(written[i]) - 1 - w[i] : w[i];
  }
  return s;
}

// An image on the source grid of the layout holding the values of an image on the
// written (axis-aligned) grid at the same physical points.
template<typename TOut, typename TIn, typename TConvert>
typename itk::Image<TOut, 3>::Pointer
ToSource(const itk::Image<TIn, 3> * written, const Layout & layout, TConvert convert)
{
  using OutImage = itk::Image<TOut, 3>;
  // The geometry is set up first and the voxels are copied afterwards through SourceIndex. Both
  // have to follow the same layout, otherwise a value would land at another physical point than
  // the one it came from.
  const auto                       n = written->GetLargestPossibleRegion().GetSize();
  auto                             source = OutImage::New();
  itk::Size<3>                     size;
  typename OutImage::DirectionType direction;
  direction.Fill(0.0);
  // The written voxel that becomes source voxel (0, 0, 0). On a flipped axis the source starts at
  // the far end, so its corner component is n - 1 instead of 0.
  itk::Index<3> corner;
  for (unsigned i = 0; i < 3; ++i)
  {
    size[layout.axis[i]] = n[i];
    // Column j of an ITK direction matrix is the physical direction of index axis j, so row i gets
    // its single entry in column axis[i]. The flip shows as the sign.
    direction[i][layout.axis[i]] = layout.flip[i] ? -1.0 : 1.0;
    corner[i] = layout.flip[i] ? static_cast<long>(n[i]) - 1 : 0;
  }
  source->SetRegions(typename OutImage::RegionType(size));
  // The spacing is taken over without permuting it, which fits grids that are equally spaced along
  // the three axes.
  source->SetSpacing(written->GetSpacing());
  typename OutImage::PointType origin;
  // The origin of an image is the physical position of its voxel (0, 0, 0), hence the written
  // image is asked where the corner voxel lies.
  written->TransformIndexToPhysicalPoint(corner, origin);
  source->SetOrigin(origin);
  source->SetDirection(direction);
  source->Allocate();
  for (itk::IndexValueType z = 0; z < static_cast<long>(n[2]); ++z)
    for (itk::IndexValueType y = 0; y < static_cast<long>(n[1]); ++y)
      for (itk::IndexValueType x = 0; x < static_cast<long>(n[0]); ++x)
      {
        const itk::Index<3> w = { { x, y, z } };
        source->SetPixel(SourceIndex(layout, n, w), convert(written->GetPixel(w)));
      }
  return source;
}

// The phantom's stacked tensors as a 4-D tensor fit on the layout's source grid,
// components along the source index axes, in the given file order.
TensorFile::Pointer
TensorsToSource(const FloatImage * stacked, const ByteImage * grid, const Layout & layout, const unsigned order[6])
{
  const auto                n = grid->GetLargestPossibleRegion().GetSize();
  // Only the size, spacing, origin and direction of this image are used below. Sending the label
  // grid through ToSource gives the tensor file the same geometry as the maps, which are built by
  // the same function.
  const auto                reference = ToSource<unsigned char>(grid, layout, [](unsigned char v) { return v; });
  auto                      fit = TensorFile::New();
  TensorFile::SizeType      size;
  TensorFile::SpacingType   spacing;
  TensorFile::PointType     origin;
  TensorFile::DirectionType direction;
  // The loop below overwrites just the spatial 3 x 3 block; the identity supplies the fourth row
  // and column for the component axis.
  direction.SetIdentity();
  for (unsigned a = 0; a < 3; ++a)
  {
    size[a] = reference->GetLargestPossibleRegion().GetSize(a);
    spacing[a] = reference->GetSpacing()[a];
    origin[a] = reference->GetOrigin()[a];
    for (unsigned b = 0; b < 3; ++b)
    {
      direction[a][b] = reference->GetDirection()[a][b];
    }
  }
  size[3] = 6;
  spacing[3] = 1.0;
  origin[3] = 0.0;
  fit->SetRegions(TensorFile::RegionType(size));
  fit->SetSpacing(spacing);
  fit->SetOrigin(origin);
  fit->SetDirection(direction);
  fit->Allocate();
  const std::size_t     voxels = n[0] * n[1] * n[2];
  // Row and column of each of the six distinct components in the order xx, xy, xz, yy, yz, zz. The
  // table serves both to unpack the phantom's tensor and to pick the components for the file.
  static const unsigned pair[6][2] = { { 0, 0 }, { 0, 1 }, { 0, 2 }, { 1, 1 }, { 1, 2 }, { 2, 2 } };
  for (itk::IndexValueType z = 0; z < static_cast<long>(n[2]); ++z)
    for (itk::IndexValueType y = 0; y < static_cast<long>(n[1]); ++y)
      for (itk::IndexValueType x = 0; x < static_cast<long>(n[0]); ++x)
      {
        // Offset of the voxel within one component of the stacked image. The components follow
        // each other as whole volumes, so component c of this voxel sits at o + c * voxels.
        const std::size_t o = x + n[0] * (y + n[1] * z);
        double            t[3][3];
        for (unsigned c = 0; c < 6; ++c)
        {
          // Both triangles are filled because permuting the axes can move an upper-triangle entry
          // into the lower triangle, and the reverse.
          t[pair[c][0]][pair[c][1]] = t[pair[c][1]][pair[c][0]] = stacked->GetBufferPointer()[o + c * voxels];
        }
        // T_source[p[a]][p[b]] = s_a s_b T[a][b]
        double source[3][3];
        for (unsigned a = 0; a < 3; ++a)
          for (unsigned b = 0; b < 3; ++b)
          {
            // One flipped axis changes the sign of a mixed component, two flipped axes cancel. For
            // axis {1, 2, 0} and flip {true, false, true}, xy goes to source[1][2] with a minus,
            // xz goes to source[1][0] with its sign kept, and the diagonal never changes sign.
            source[layout.axis[a]][layout.axis[b]] = (layout.flip[a] != layout.flip[b] ? -1.0 : 1.0) * t[a][b];
          }
        const itk::Index<3> s = SourceIndex(layout, n, { { x, y, z } });
        for (unsigned c = 0; c < 6; ++c)
        {
          // order[c] is the place in the file where component c is stored. With the by-axis order,
          // yy (c = 3) goes to place 1 along the fourth axis.
          TensorFile::IndexType index = { { s[0], s[1], s[2], static_cast<long>(order[c]) } };
          fit->SetPixel(index, static_cast<float>(source[pair[c][0]][pair[c][1]]));
        }
      }
  return fit;
}

// The phantom is generated once for the whole suite and the tests only read it. Each test writes
// into folders of its own below the temporary root, so they don't depend on the order in which
// they run.
class TissueMapImporterTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // Clears what an earlier process with the same id may have left, so that no old file can be
    // taken for a new result.
    fs::remove_all(TemporaryRoot());
    auto generator = BrainPhantomGenerator::New();
    generator->SetPreset("small");
    generator->SetSeed(1);
    generator->SetOutputDirectory((TemporaryRoot() / "phantom").string());
    generator->Update();
    // Kept in a static because the generator is gone once the set-up ends. The orientation test
    // feeds this point to the importer and expects it back.
    s_SeedCentre = generator->GetSeedCentre();
  }
  static void     TearDownTestSuite() { fs::remove_all(TemporaryRoot()); }
  static fs::path Phantom(const std::string & name) { return TemporaryRoot() / "phantom" / name; }
  // In the physical LPS millimetres of ITK, not in the RAS millimetres that SetTumourCentre takes.
  static Vec3     s_SeedCentre; // in white matter
};
Vec3 TissueMapImporterTest::s_SeedCentre;

// One way of storing the phantom: how its axes lie, the value scale of the maps, the component
// order of the tensor file and the spacing asked of the importer. The expected result is the same
// phantom in every case.
struct OrientationCase
{
  const char * name;
  Layout       layout;
  bool         bytes;       // maps as 0..255 instead of float 0..1
  bool         orderByAxis; // tensor file in the order xx,yy,zz,xy,xz,yz
  double       spacing;     // 0: no resampling
};

TEST_F(TissueMapImporterTest, PermutedAndFlippedInputsGiveThePhantomOnTheSamePhysicalPoints)
{
  // The two three-way permutations are inverses of each other, so an importer that mixed up a
  // permutation with its inverse would fail on them. The swap and the identity could not show
  // this, as each is its own inverse. The flips cover zero, one and two reversed axes among the
  // different positions.
  const OrientationCase cases[] = {
    { "float-yzx-flipped", { { 1, 2, 0 }, { true, false, true } }, false, false, 0.0 },
    { "bytes-yxz-order", { { 1, 0, 2 }, { false, true, false } }, true, true, 0.0 },
    { "bytes-ras", { { 0, 1, 2 }, { true, true, false } }, true, false, 0.0 },
    { "float-zxy-resampled", { { 2, 0, 1 }, { false, false, true } }, false, false, 2.0 },
  };
  const auto         labels = Read<ByteImage>(Phantom("labels.mha"));
  const auto         stacked = Read<FloatImage>(Phantom("dti.mha"));
  const char * const maps[3] = { "p_white.mha", "p_gray.mha", "p_csf.mha" };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.name);
    const fs::path inputs = TemporaryRoot() / c.name;
    fs::create_directories(inputs);
    const char * const names[3] = { "wm.nii.gz", "gm.nii.gz", "csf.nii.gz" };
    for (unsigned k = 0; k < 3; ++k)
    {
      const auto map = Read<ByteImage>(Phantom(maps[k]));
      if (c.bytes)
      {
        // Bytes go out unchanged, so this branch tests the 0..255 scale.
        Write(ToSource<unsigned char>(map.GetPointer(), c.layout, [](unsigned char v) { return v; }).GetPointer(),
              inputs / names[k]);
      }
      else
      {
        // A byte v becomes v / 255, for example 51 becomes 0.2. The importer has to arrive at the
        // same byte again, because the maps are compared below for exact equality.
        Write(ToSource<float>(map.GetPointer(), c.layout, [](unsigned char v) { return v / 255.0f; }).GetPointer(),
              inputs / names[k]);
      }
    }
    const unsigned natural[6] = { 0, 1, 2, 3, 4, 5 };
    // Read as component to place: xx 0, xy 3, xz 4, yy 1, yz 5, zz 2. Sorted by place this is xx,
    // yy, zz, xy, xz, yz, the text parsed below; the two must be changed together.
    const unsigned byAxis[6] = { 0, 3, 4, 1, 5, 2 }; // xx xy xz yy yz zz stored at these places
    Write(TensorsToSource(stacked, labels, c.layout, c.orderByAxis ? byAxis : natural).GetPointer(),
          inputs / "dti.nii.gz");

    auto importer = TissueMapImporter::New();
    importer->SetWhiteMatterFileName((inputs / names[0]).string());
    importer->SetGrayMatterFileName((inputs / names[1]).string());
    importer->SetCsfFileName((inputs / names[2]).string());
    importer->SetTensorFileName((inputs / "dti.nii.gz").string());
    // In the other cases no order is set, which checks that the importer's default is the natural
    // order xx, xy, xz, yy, yz, zz.
    if (c.orderByAxis)
    {
      TissueMapImporter::TensorOrder order;
      ASSERT_TRUE(TissueMapImporter::ParseTensorOrder("xx,yy,zz,xy,xz,yz", order));
      importer->SetTensorOrder(order);
    }
    importer->SetSpacing(c.spacing);
    // The phantom's own seed centre, given in world (RAS) millimetres as a NIfTI viewer shows it.
    const Vec3 lps = s_SeedCentre;
    // RAS and LPS differ in the sign of x and y. The importer negates them back, and as negation
    // is exact in floating point the seed centre can be compared with EXPECT_EQ.
    importer->SetTumourCentre(Vec3(-lps.x, -lps.y, lps.z));
    const fs::path out = inputs / "data-set";
    importer->SetOutputDirectory(out.string());
    importer->Update();
    EXPECT_EQ(importer->GetSeedCentre().x, lps.x);
    EXPECT_EQ(importer->GetSeedCentre().y, lps.y);
    EXPECT_EQ(importer->GetSeedCentre().z, lps.z);

    const auto imported = Read<ByteImage>(out / "labels.mha");
    // Fatal on purpose: the loops below walk both buffers with the voxel count of the phantom and
    // would read past the end of a smaller image.
    ASSERT_EQ(imported->GetLargestPossibleRegion(), labels->GetLargestPossibleRegion());
    for (unsigned a = 0; a < 3; ++a)
    {
      // The origin has passed through a NIfTI header, which stores it in single precision, so it
      // is compared with a tolerance.
      EXPECT_NEAR(imported->GetOrigin()[a], labels->GetOrigin()[a], 1e-4);
      EXPECT_NEAR(imported->GetSpacing()[a], labels->GetSpacing()[a], 1e-6);
    }
    const std::size_t voxels = labels->GetLargestPossibleRegion().GetNumberOfPixels();
    for (unsigned k = 0; k < 3; ++k)
    {
      const auto  expected = Read<ByteImage>(Phantom(maps[k]));
      const auto  actual = Read<ByteImage>(out / maps[k]);
      std::size_t differing = 0;
      // Differences are counted and checked once, so a wrong orientation gives one failure per map
      // instead of one per voxel.
      for (std::size_t i = 0; i < voxels; ++i)
      {
        differing += expected->GetBufferPointer()[i] != actual->GetBufferPointer()[i];
      }
      EXPECT_EQ(differing, 0u) << maps[k];
    }
    std::size_t labelDiffering = 0, falx = 0;
    for (std::size_t i = 0; i < voxels; ++i)
    {
      const int e = labels->GetBufferPointer()[i], a = imported->GetBufferPointer()[i];
      falx += a == 4;
      // Labels 3 and 4 count as equal here, in both directions, while any other pairing with 4 is
      // a difference. Expected 3 and imported 4 adds nothing; expected 1 and imported 4 adds one.
      if (a == 4 || e == 4)
      {
        labelDiffering += !((a == 4 || a == 3) && (e == 4 || e == 3));
        continue;
      }
      labelDiffering += a != e;
    }
    EXPECT_EQ(labelDiffering, 0u);
    // As the comparison accepts 3 in place of 4, it would pass without a single voxel of label 4.
    // This lower bound makes sure the importer does set that label.
    EXPECT_GT(falx, 500u);
    const auto tensors = Read<FloatImage>(out / "dti.mha");
    double     largest = 0.0;
    for (std::size_t i = 0; i < 6 * voxels; ++i)
    {
      largest = std::max(largest, std::fabs(double(tensors->GetBufferPointer()[i]) - stacked->GetBufferPointer()[i]));
    }
    // Permuting components and changing signs loses no bits, so without resampling the tensors
    // must match exactly. Interpolation rounds, hence the small allowance in the resampled case.
    EXPECT_LE(largest, c.spacing > 0.0 ? 1e-8 : 0.0);

    std::ifstream  json(out / "source_grid.json");
    nlohmann::json grid = nlohmann::json::parse(json);
    EXPECT_EQ(grid["resampled"].get<bool>(), c.spacing > 0.0);
    // The recorded grid has to describe the layout the inputs were written with, index i counting
    // written axes. The source size is therefore looked up at axis[i], and the direction, a flat
    // row-major 3 x 3 matrix, at row i and column axis[i]. In the first case i = 0 reads entry 1
    // and expects -1.
    for (unsigned i = 0; i < 3; ++i)
    {
      EXPECT_EQ(grid["permutation"][i].get<unsigned>(), c.layout.axis[i]);
      EXPECT_EQ(grid["flip"][i].get<bool>(), c.layout.flip[i]);
      EXPECT_EQ(grid["written"]["size"][i].get<unsigned>(), labels->GetLargestPossibleRegion().GetSize(i));
      EXPECT_EQ(grid["source"]["size"][c.layout.axis[i]].get<unsigned>(),
                labels->GetLargestPossibleRegion().GetSize(i));
      EXPECT_EQ(grid["source"]["direction"][3 * i + c.layout.axis[i]].get<double>(), c.layout.flip[i] ? -1.0 : 1.0);
    }
  }
}

// A sphere brain on a small 2 mm grid: white matter within 8 mm of the centre, gray
// matter to 16 mm, nothing beyond.
FloatImage::Pointer
SphereMap(bool whiteMatter, double spacing = 2.0, unsigned n = 24)
{
  auto image = FloatImage::New();
  image->SetRegions(FloatImage::RegionType(itk::Size<3> { { n, n, n } }));
  FloatImage::SpacingType s;
  s.Fill(spacing);
  image->SetSpacing(s);
  FloatImage::PointType origin;
  // Puts voxel n / 2 exactly at physical (0, 0, 0): with the defaults, -24 + 12 * 2 = 0. The grid
  // then runs from -24 to 22 mm on each axis.
  origin.Fill(-spacing * (n / 2));
  image->SetOrigin(origin);
  image->Allocate();
  for (itk::IndexValueType z = 0; z < n; ++z)
    for (itk::IndexValueType y = 0; y < n; ++y)
      for (itk::IndexValueType x = 0; x < n; ++x)
      {
        FloatImage::PointType p;
        image->TransformIndexToPhysicalPoint({ { x, y, z } }, p);
        const double r = p.GetVectorFromOrigin().GetNorm();
        // The two maps never overlap: a radius of exactly 8 mm is white and gray begins just above
        // it. Their sum is thus 1 inside 16 mm and 0 outside, which makes the pair a valid input.
        image->SetPixel({ { x, y, z } }, whiteMatter ? (r <= 8.0 ? 1.0f : 0.0f) : (r > 8.0 && r <= 16.0 ? 1.0f : 0.0f));
      }
  return image;
}

// A row of the table of bad inputs. The folder is prepared first, then the importer gets its usual
// settings, and configure runs last so that it can replace them. The message is a part of the
// expected text, not the whole of it.
struct ErrorCase
{
  const char *                          name;
  std::function<void(const fs::path &)> prepare; // writes gm.nii and wm.nii (and others) into the folder
  std::function<void(TissueMapImporter *, const fs::path &)> configure;
  const char *                                               message;
};

TEST_F(TissueMapImporterTest, BadInputsFailWithOneMessageAndLeaveNothingBehind)
{
  // The valid pair of maps. Most cases start from it and spoil a single thing, so that the message
  // checked can only come from that.
  const auto sphere = [](const fs::path & folder)
  {
    Write(SphereMap(false).GetPointer(), folder / "gm.nii");
    Write(SphereMap(true).GetPointer(), folder / "wm.nii");
  };
  const auto withValue = [sphere](float value)
  {
    // Captures by value, because the returned function runs long after withValue has returned. The
    // voxel (10, 10, 10) lies at (-4, -4, -4) mm, about 6.9 mm from the centre and so within the
    // white matter.
    return [sphere, value](const fs::path & folder)
    {
      sphere(folder);
      auto map = SphereMap(true);
      map->SetPixel({ { 10, 10, 10 } }, value);
      Write(map.GetPointer(), folder / "wm.nii");
    };
  };
  const auto      none = [](TissueMapImporter *, const fs::path &) {};
  const ErrorCase cases[] = {
    { "missing-file", [](const fs::path &) {}, none, "no such file" },
    { "different-grids",
      [sphere](const fs::path & folder)
      {
        sphere(folder);
        // The voxel count stays at 24 per axis; the spacing differs, and with it the origin, which
        // moves from -24 to -30 mm.
        Write(SphereMap(true, 2.5).GetPointer(), folder / "wm.nii");
      },
      none,
      "are on different grids" },
    { "four-dimensional-map",
      [sphere](const fs::path & folder)
      {
        sphere(folder);
        auto map = TensorFile::New();
        // Spacing and origin are left at ITK's defaults and don't match the white matter map. The
        // expected message thus also requires the dimension to be reported before the grids are
        // compared.
        map->SetRegions(TensorFile::RegionType(itk::Size<4> { { 24, 24, 24, 2 } }));
        map->Allocate();
        map->FillBuffer(0.5f);
        Write(map.GetPointer(), folder / "gm.nii");
      },
      none,
      "is 4-D (24 x 24 x 24 x 2); a 3-D image is expected" },
    { "tensor-of-five-components",
      [sphere](const fs::path & folder)
      {
        sphere(folder);
        auto fit = TensorFile::New();
        fit->SetRegions(TensorFile::RegionType(itk::Size<4> { { 24, 24, 24, 5 } }));
        fit->Allocate();
        fit->FillBuffer(1e-3f);
        Write(fit.GetPointer(), folder / "dti.nii");
      },
      [](TissueMapImporter * importer, const fs::path & folder)
      { importer->SetTensorFileName((folder / "dti.nii").string()); },
      "a tensor file needs six components" },
    { "above-one", withValue(1.5f), none, "value 1.5 at voxel (10, 10, 10) is outside 0..1" },
    { "negative", withValue(-0.25f), none, "value -0.25 at voxel (10, 10, 10) is outside 0..1" },
    // The toolkit's NIfTI reader turns NaN into 0; MetaImage keeps it.
    { "not-a-number",
      [sphere](const fs::path & folder)
      {
        sphere(folder);
        auto map = SphereMap(true);
        map->SetPixel({ { 10, 10, 10 } }, std::numeric_limits<float>::quiet_NaN());
        // The valid wm.nii stays in the folder, but configure points the importer at this file
        // instead.
        Write(map.GetPointer(), folder / "wm.mha");
      },
      [](TissueMapImporter * importer, const fs::path & folder)
      { importer->SetWhiteMatterFileName((folder / "wm.mha").string()); },
      "value nan at voxel (10, 10, 10)" },
    { "byte-scale-above-255",
      [sphere](const fs::path & folder)
      {
        sphere(folder);
        // An integer map is judged on the scale 0..255, so the type has to be one that can hold
        // 300. Spacing and origin are copied from the sphere to get past the grid comparison.
        auto map = itk::Image<unsigned short, 3>::New();
        map->SetRegions(itk::ImageRegion<3>(itk::Size<3> { { 24, 24, 24 } }));
        map->SetSpacing(SphereMap(true)->GetSpacing());
        map->SetOrigin(SphereMap(true)->GetOrigin());
        map->Allocate();
        map->FillBuffer(0);
        map->SetPixel({ { 3, 4, 5 } }, 300);
        Write(map.GetPointer(), folder / "wm.nii");
      },
      none,
      "value 300 at voxel (3, 4, 5) is outside 0..255" },
    { "empty-brain",
      [](const fs::path & folder)
      {
        auto empty = SphereMap(true);
        empty->FillBuffer(0.0f);
        Write(empty.GetPointer(), folder / "gm.nii");
        Write(empty.GetPointer(), folder / "wm.nii");
      },
      none,
      "hold no brain" },
    { "oblique-direction",
      [sphere](const fs::path & folder)
      {
        for (const char * name : { "gm.nii", "wm.nii" })
        {
          // Both maps are turned by the same angle, so their grids agree and just the direction is
          // at fault. No output spacing is set here; the oblique test further down sets one and
          // succeeds.
          auto                      map = SphereMap(std::string(name) == "wm.nii");
          FloatImage::DirectionType d;
          d.SetIdentity();
          d[0][0] = d[1][1] = std::cos(0.2);
          d[0][1] = -std::sin(0.2);
          d[1][0] = std::sin(0.2);
          map->SetDirection(d);
          Write(map.GetPointer(), folder / name);
        }
      },
      none,
      "has an oblique direction" },
    // Shares of one voxel: gray matter laid over the white core sums to 2 there.
    { "tissue-sum-above-one",
      [sphere](const fs::path & folder)
      {
        sphere(folder);
        auto gray = SphereMap(false);
        // Voxel (12, 12, 12) is the centre at 0 mm, where the white map holds 1 already, so the
        // sum is 1 + 1 = 2.
        gray->SetPixel({ { 12, 12, 12 } }, 1.0f);
        Write(gray.GetPointer(), folder / "gm.nii");
      },
      none,
      "gray + white + CSF is 2 at (0, 0, 0) mm (LPS), above 1.1: the maps are not shares of one voxel" },
    { "csf-over-the-brain",
      [sphere](const fs::path & folder)
      {
        sphere(folder);
        auto csf = SphereMap(true);
        // CSF of 1 everywhere adds to the 1 of gray or white throughout the brain. Many voxels
        // break the limit, so the expected text stops before the position.
        csf->FillBuffer(1.0f);
        Write(csf.GetPointer(), folder / "csf.nii");
      },
      [](TissueMapImporter * importer, const fs::path & folder)
      { importer->SetCsfFileName((folder / "csf.nii").string()); },
      "gray + white + CSF is 2 at" },
    { "binary-mask",
      [sphere](const fs::path & folder)
      {
        sphere(folder);
        const auto white = SphereMap(true);
        auto       mask = ByteImage::New();
        mask->CopyInformation(white);
        mask->SetRegions(white->GetLargestPossibleRegion());
        mask->Allocate();
        for (std::size_t i = 0; i < white->GetLargestPossibleRegion().GetNumberOfPixels(); ++i)
        {
          // The values are stored as bytes, and this matters: the float sphere maps also hold just
          // 0 and 1, yet other tests import them successfully.
          mask->GetBufferPointer()[i] = white->GetBufferPointer()[i] > 0.5f ? 1 : 0;
        }
        Write(mask.GetPointer(), folder / "wm.nii");
      },
      none,
      "wm.nii holds only the values 0 and 1: a mask, not a probability map" },
    { "indefinite-tensor",
      [sphere](const fs::path & folder)
      {
        sphere(folder);
        auto fit = TensorFile::New();
        fit->SetRegions(TensorFile::RegionType(itk::Size<4> { { 24, 24, 24, 6 } }));
        // Matches the grid of the sphere maps, 2 mm from -24 mm, so that the import gets as far as
        // the tensor values. The entries for the component axis are filled along with the others.
        TensorFile::SpacingType spacing;
        spacing.Fill(2.0);
        fit->SetSpacing(spacing);
        TensorFile::PointType origin;
        origin.Fill(-24.0);
        fit->SetOrigin(origin);
        fit->Allocate();
        fit->FillBuffer(0.0f);
        for (itk::IndexValueType z = 0; z < 24; ++z)
          for (itk::IndexValueType y = 0; y < 24; ++y)
            for (itk::IndexValueType x = 0; x < 24; ++x)
              for (const itk::IndexValueType c : { 0, 3, 5 })
              {
                // Components 0, 3 and 5 are xx, yy and zz, which gives every voxel an isotropic,
                // positive tensor.
                fit->SetPixel({ { x, y, z, c } }, 1e-3f);
              }
        // With a diagonal tensor the eigenvalues are the diagonal itself, listed in ascending
        // order in the message. The voxel lies at (-14, -12, -10) mm, about 21 mm from the centre,
        // so the check has to cover tensors outside the 16 mm brain too.
        fit->SetPixel({ { 5, 6, 7, 3 } }, -1e-3f); // yy
        Write(fit.GetPointer(), folder / "dti.nii");
      },
      [](TissueMapImporter * importer, const fs::path & folder)
      { importer->SetTensorFileName((folder / "dti.nii").string()); },
      "dti.nii: the tensor at voxel (5, 6, 7) has the eigenvalues (-0.001, 0.001, 0.001), one of them negative" },
    { "tumour-outside-the-brain",
      sphere,
      [](TissueMapImporter * importer, const fs::path &) { importer->SetTumourCentre(Vec3(17.0, 17.0, 17.0)); },
      "The tumour centre (-17, -17, 17) mm is outside the brain" },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.name);
    const fs::path folder = TemporaryRoot() / "errors" / c.name;
    fs::create_directories(folder);
    c.prepare(folder);
    auto importer = TissueMapImporter::New();
    importer->SetGrayMatterFileName((folder / "gm.nii").string());
    importer->SetWhiteMatterFileName((folder / "wm.nii").string());
    importer->SetTumourRadius(4.0);
    importer->SetOutputDirectory((folder / "out" / "case").string());
    // Runs after the defaults above, so a case can override a file name or add one. The last case
    // sets the tumour centre in RAS, and the message names it in LPS: (17, 17, 17) becomes (-17,
    // -17, 17).
    c.configure(importer, folder);
    try
    {
      importer->Update();
      // Reached only when Update does not throw. It records the failure and lets the remaining
      // cases run.
      ADD_FAILURE() << "the import succeeded";
    }
    catch (const itk::ExceptionObject & e)
    {
      const std::string message = ToolkitErrorMessage(e);
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
    // The importer may have created the parent folder "out", but neither the data set nor a
    // working folder beside it may remain.
    EXPECT_FALSE(fs::exists(folder / "out" / "case"));
    EXPECT_TRUE(!fs::exists(folder / "out") || fs::is_empty(folder / "out")) << "a partial data set is left";
  }
}

TEST_F(TissueMapImporterTest, ObliqueInputIsResampledAndItsTensorsRotatedIntoTheWrittenAxes)
{
  // The sphere brain on a grid turned by 0.3 rad about z, with tensors elongated
  // along the grid's first voxel axis: in the written (physical) axes that axis is
  // (cos 0.3, sin 0.3, 0).
  const double              angle = 0.3;
  FloatImage::DirectionType d;
  d.SetIdentity();
  d[0][0] = d[1][1] = std::cos(angle);
  // Column 0 is the first voxel axis, (cos, sin, 0), and column 1 the second, (-sin, cos, 0): a
  // right-handed turn about z.
  d[0][1] = -std::sin(angle);
  d[1][0] = std::sin(angle);
  const fs::path folder = TemporaryRoot() / "oblique";
  fs::create_directories(folder);
  for (const bool white : { false, true })
  {
    auto map = SphereMap(white);
    // Set after the voxels are filled, so the values stay with their indices and the sphere turns
    // with the grid about the origin corner. Its centre therefore moves away from 0 mm.
    map->SetDirection(d);
    Write(map.GetPointer(), folder / (white ? "wm.nii.gz" : "gm.nii.gz"));
  }
  auto                      fit = TensorFile::New();
  TensorFile::DirectionType d4;
  d4.SetIdentity();
  for (unsigned a = 0; a < 3; ++a)
    for (unsigned b = 0; b < 3; ++b)
      d4[a][b] = d[a][b];
  fit->SetRegions(TensorFile::RegionType(itk::Size<4> { { 24, 24, 24, 6 } }));
  TensorFile::SpacingType spacing;
  spacing.Fill(2.0);
  fit->SetSpacing(spacing);
  TensorFile::PointType origin;
  origin.Fill(-24.0);
  fit->SetOrigin(origin);
  fit->SetDirection(d4);
  fit->Allocate();
  // In the order xx, xy, xz, yy, yz, zz along the voxel axes of the file: 1.7e-3 along the first
  // axis and 0.3e-3 across it.
  const float components[6] = { 1.7e-3f, 0.0f, 0.0f, 0.3e-3f, 0.0f, 0.3e-3f };
  for (unsigned c = 0; c < 6; ++c)
  {
    // The fourth index varies slowest in the buffer, so each component is one run of 24 * 24 * 24
    // = 13824 values.
    std::fill(
      fit->GetBufferPointer() + c * 24 * 24 * 24, fit->GetBufferPointer() + (c + 1) * 24 * 24 * 24, components[c]);
  }
  Write(fit.GetPointer(), folder / "dti.nii.gz");

  auto importer = TissueMapImporter::New();
  importer->SetGrayMatterFileName((folder / "gm.nii.gz").string());
  importer->SetWhiteMatterFileName((folder / "wm.nii.gz").string());
  importer->SetTensorFileName((folder / "dti.nii.gz").string());
  // An oblique input needs an output spacing; the same kind of input without one is refused in the
  // table of bad inputs.
  importer->SetSpacing(2.0);
  importer->SetTumourRadius(4.0);
  // In LPS this is (-8, 6, 0), about 0.2 mm from the sphere's centre at roughly (-8.16, 6.02, 0).
  importer->SetTumourCentre(Vec3(8.0, -6.0, 0.0)); // RAS, near the sphere's centre
  importer->SetOutputDirectory((folder / "data-set").string());
  importer->Update();

  // The sphere keeps its size and its centre.
  const auto  labels = Read<ByteImage>(folder / "data-set" / "labels.mha");
  std::size_t white = 0;
  double      centre[3] = { 0.0, 0.0, 0.0 };
  for (itk::ImageRegionConstIteratorWithIndex<ByteImage> it(labels, labels->GetLargestPossibleRegion()); !it.IsAtEnd();
       ++it)
  {
    // Label 1 is white matter. Summing the positions of its voxels gives the centre of mass once
    // divided by their number below.
    if (it.Get() == 1)
    {
      ByteImage::PointType p;
      labels->TransformIndexToPhysicalPoint(it.GetIndex(), p);
      for (unsigned a = 0; a < 3; ++a)
      {
        centre[a] += p[a];
      }
      ++white;
    }
  }
  // The sphere of 8 mm radius has about 2145 mm^3, or 268 voxels. The 20 percent allowance takes
  // up the coarse surface, which is large for a ball just four voxels in radius.
  const double expected = 4.0 / 3.0 * 3.14159265 * 8.0 * 8.0 * 8.0 / 8.0; // voxels of 8 mm^3
  EXPECT_NEAR(static_cast<double>(white), expected, 0.2 * expected);
  // The sphere is centred on source voxel (12, 12, 12), 24 mm along each turned axis
  // from the origin (-24, -24, -24).
  const double sphereCentre[3] = { -24.0 + 24.0 * (std::cos(angle) - std::sin(angle)),
                                   -24.0 + 24.0 * (std::sin(angle) + std::cos(angle)),
                                   0.0 };
  for (unsigned a = 0; a < 3; ++a)
  {
    EXPECT_NEAR(centre[a] / static_cast<double>(white), sphereCentre[a], 0.5) << a;
  }
  // Inside, every tensor has its long axis along the turned first voxel axis.
  const auto        tensors = Read<FloatImage>(folder / "data-set" / "dti.mha");
  const auto        n = labels->GetLargestPossibleRegion().GetSize();
  const std::size_t voxels = n[0] * n[1] * n[2];
  // The middle voxel of the written grid. As in the phantom's file, component c lies at o + c *
  // voxels, so the offsets 0, 1, 3 and 5 below are xx, xy, yy and zz.
  const std::size_t o = n[0] / 2 + n[0] * (n[1] / 2 + n[1] * (n[2] / 2));
  const double      c = std::cos(angle), s = std::sin(angle);
  const double      dxx = tensors->GetBufferPointer()[o], dxy = tensors->GetBufferPointer()[o + voxels];
  const double dyy = tensors->GetBufferPointer()[o + 3 * voxels], dzz = tensors->GetBufferPointer()[o + 5 * voxels];
  // A tensor with 1.7e-3 along the unit vector u and 0.3e-3 across it is 0.3e-3 * I + 1.4e-3 * u *
  // u^T. With u = (cos 0.3, sin 0.3, 0) this gives about 1.578e-3 for xx, 0.395e-3 for xy and
  // 0.422e-3 for yy. Copying the components without turning them would leave xx at 1.7e-3 and xy
  // at 0.
  EXPECT_NEAR(dxx, 0.3e-3 + 1.4e-3 * c * c, 1e-7);
  EXPECT_NEAR(dxy, 1.4e-3 * c * s, 1e-7);
  EXPECT_NEAR(dyy, 0.3e-3 + 1.4e-3 * s * s, 1e-7);
  EXPECT_NEAR(dzz, 0.3e-3, 1e-7);

  std::ifstream  json(folder / "data-set" / "source_grid.json");
  nlohmann::json grid = nlohmann::json::parse(json);
  EXPECT_TRUE(grid["resampled"].get<bool>());
  // Entry 1 of the row-major matrix is row 0, column 1, which is -sin 0.3, about -0.296.
  EXPECT_NEAR(grid["source"]["direction"][1].get<double>(), -s, 1e-6);
}
} // namespace

namespace
{
// Imports the sphere brain into a destination; "" on success, else the message.
std::string
ImportSphereInto(const fs::path & maps, const fs::path & destination)
{
  auto importer = TissueMapImporter::New();
  importer->SetGrayMatterFileName((maps / "gm.nii").string());
  importer->SetWhiteMatterFileName((maps / "wm.nii").string());
  // A radius of 4 mm about the centre stays well inside the 8 mm white core, so the tumour is
  // valid and a failure has to come from the destination.
  importer->SetTumourRadius(4.0);
  importer->SetTumourCentre(Vec3(0.0, 0.0, 0.0));
  importer->SetOutputDirectory(destination.string());
  try
  {
    importer->Update();
    return "";
  }
  catch (const itk::ExceptionObject & e)
  {
    return ToolkitErrorMessage(e);
  }
}

// The parts run in a fixed order and share one root: the link filled in the first part is the
// non-empty destination of the last one, and the final scan looks at what all the imports left
// behind.
TEST_F(TissueMapImporterTest, DestinationLinksLongNamesAndAbandonedWorkFolders)
{
  const fs::path root = TemporaryRoot() / "destinations";
  fs::create_directories(root / "maps");
  Write(SphereMap(false).GetPointer(), root / "maps" / "gm.nii");
  Write(SphereMap(true).GetPointer(), root / "maps" / "wm.nii");

  // A link to an empty directory stays a link; the data set appears where it points
  // and its parameter file keeps the linked path.
  fs::create_directories(root / "real");
  fs::create_directory_symlink(root / "real", root / "link");
  ASSERT_EQ(ImportSphereInto(root / "maps", root / "link"), "");
  EXPECT_TRUE(fs::is_symlink(root / "link"));
  EXPECT_TRUE(fs::exists(root / "real" / "labels.mha"));
  std::ifstream     params(root / "real" / "params.xml");
  const std::string text((std::istreambuf_iterator<char>(params)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("<input-directory>" + (root / "link").string() + "</input-directory>"), std::string::npos)
    << text;

  // An abandoned working folder (its process is gone) is removed by the next import
  // into the same place; one of a running process stays.
  const fs::path abandoned = root / ".case.import-99999999";
  // Process 1 is running on any Unix system, while the other number is above the largest process
  // id Linux hands out. The names must start with the ".case.import-" that belongs to the
  // destination "case" used below.
  const fs::path running = root / ".case.import-1";
  for (const fs::path & folder : { abandoned, running })
  {
    // The subfolder makes sure the clean-up removes a whole tree and not just the files in the
    // folder.
    fs::create_directories(folder / "textures");
    std::ofstream(folder / "labels.mha") << "partial";
  }
  ASSERT_EQ(ImportSphereInto(root / "maps", root / "case"), "");
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(running));
  // The importer was right to leave this folder, so the test removes it itself; otherwise the scan
  // for hidden names at the end would fail on it.
  fs::remove_all(running);

  // The longest name, and its working folder, fit a file system's 255 bytes.
  const std::string longest(200, 'n');
  EXPECT_EQ(ImportSphereInto(root / "maps", root / longest), "");
  EXPECT_TRUE(fs::exists(root / longest / "labels.mha"));

  struct Case
  {
    fs::path    destination;
    std::string message;
  };
  // The target is never created, so the link points to nothing.
  fs::create_directory_symlink(root / "nowhere", root / "dangling");
  const Case cases[] = {
    { root / "dangling", "dangling is a symbolic link to no directory" },
    { root / std::string(201, 'n'), "... is 201 characters long; the data set is named after it" },
    { root / "link", "link already exists and is not an empty directory" },
  };
  for (const Case & c : cases)
  {
    const std::string message = ImportSphereInto(root / "maps", c.destination);
    // An import that wrongly succeeds returns an empty string, which contains none of the expected
    // texts, so it fails here as well.
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
  // Nothing hidden is left behind.
  for (const fs::directory_entry & entry : fs::directory_iterator(root))
  {
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
  }
  fs::remove_all(root);
}
} // namespace
