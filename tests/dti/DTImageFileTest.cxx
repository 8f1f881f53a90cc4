/*
 * Checks how tensor images pass to and from files, using real files in the test's temporary
 * directory. A tensor image of nz slices is stored as one scalar volume of 6 * nz slices, one
 * block of nz slices per component. Some tests write such a volume with the toolkit and read it
 * back as tensors, which shows how invalid values, integer pixels and bad sizes are handled;
 * others start from tensors and inspect the file written. The fixture hands out the paths and
 * deletes the files after each test.
 */
#include "dti/DTImageReader.h"
#include "dti/DTImageScalarSource.h"
#include "dti/DTImageWriter.h"

#include "TensorTestHelpers.h"

#include <gtest/gtest.h>
#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkMultiThreaderBase.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace
{
using tensortest::Diagonal;
using tensortest::FromComponents;
using tensortest::TensorImageType;
using tensortest::TensorNear;
using tensortest::ToolkitErrorText;

// The value to which eigenvalues of zero or below are expected to be lifted on reading; a float,
// like the stored components.
constexpr float Floor = 1e-20f;

// The framework makes a new fixture object for each test, so the list of paths starts empty and
// cleanup touches only the running test's files.
class DTImageFileTest : public ::testing::Test
{
protected:
  // Runs after a failed assertion too. The result of remove is ignored because some paths, such as
  // missing.mha, are handed out without a file being written.
  void TearDown() override
  {
    for (const std::string & path : m_Paths)
    {
      std::remove(path.c_str());
    }
  }

  std::string Path(const std::string & name)
  {
    // The path is recorded before anything is written, so a file left by a test that stops halfway
    // is still removed.
    m_Paths.push_back(::testing::TempDir() + "quellix_dti_" + name);
    return m_Paths.back();
  }

  /** Writes a stacked volume of nx x ny x nt voxels with the given values, x fastest. */
  template<typename TPixel>
  std::string WriteStacked(const std::string &         name,
                           unsigned int                nx,
                           unsigned int                ny,
                           unsigned int                nt,
                           const std::vector<double> & values)
  {
    using ImageType = itk::Image<TPixel, 3>;
    auto                           image = ImageType::New();
    typename ImageType::RegionType region;
    region.SetSize({ { nx, ny, nt } });
    image->SetRegions(region);
    image->Allocate();
    // There is no bounds check: values must hold no more than nx * ny * nt entries, and with fewer
    // the remaining voxels stay uninitialised.
    for (size_t i = 0; i < values.size(); ++i)
    {
      image->GetBufferPointer()[i] = static_cast<TPixel>(values[i]);
    }
    const std::string path = Path(name);
    auto              writer = itk::ImageFileWriter<ImageType>::New();
    writer->SetFileName(path);
    writer->SetInput(image);
    writer->Update();
    return path;
  }

  std::vector<std::string> m_Paths;
};

TEST_F(DTImageFileTest, RoundTripKeepsTensorsOriginSpacingAndTheStackedLayout)
{
  const double origin[3] = { -10.5, 2.0, 7.25 };
  const double spacing[3] = { 0.5, 1.0, 2.5 };
  // The diagonal outweighs the off-diagonal entries in every voxel, so the tensors are positive
  // definite and the eigenvalue floor has nothing to lift.
  auto         image = tensortest::MakeTensorImage(
    3,
    2,
    2,
    [](unsigned x, unsigned y, unsigned z)
    { return FromComponents(2 + x, 0.1 * y, -0.2 * z, 3 + y, 0.05 * x, 1.5 + z); },
    origin,
    spacing);
  TensorImageType::DirectionType tilted;
  tilted.SetIdentity();
  // A shear keeps the determinant at 1, so the toolkit accepts the matrix, yet it is not the
  // identity: the checks below can tell that the direction is left out of the file.
  tilted(0, 1) = 0.5;
  image->SetDirection(tilted);

  const std::string path = Path("roundtrip.mha");
  auto              writer = DTImageWriter::New();
  writer->SetInput(image);
  writer->WriteStackedImage(path.c_str());

  // The file: 3 x 2 x 12 floats, component c of voxel (x, y, z) at slice c * 2 + z, identity direction.
  auto stackedReader = itk::ImageFileReader<itk::Image<float, 3>>::New();
  stackedReader->SetFileName(path);
  stackedReader->Update();
  const auto * stacked = stackedReader->GetOutput();
  EXPECT_EQ(stacked->GetLargestPossibleRegion().GetSize(), (itk::Size<3> { { 3, 2, 12 } }));
  EXPECT_TRUE(stacked->GetDirection().GetVnlMatrix().is_identity());
  for (unsigned int c = 0; c < 6; ++c)
  {
    // Looks at the last voxel, (2, 1, 1), where a wrong stride would show: its component 3 has to
    // be in slice 3 * 2 + 1 = 7. Equality is exact because the floats should only be moved.
    EXPECT_EQ(stacked->GetPixel({ { 2, 1, c * 2 + 1 } }), image->GetPixel({ { 2, 1, 1 } }).GetComponent(c));
  }

  auto reader = DTImageReader::New();
  reader->ReadStackedImage(path.c_str());
  const TensorImageType * read = reader->GetOutput();
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->GetLargestPossibleRegion(), image->GetLargestPossibleRegion());
  for (unsigned int a = 0; a < 3; ++a)
  {
    EXPECT_EQ(read->GetOrigin()[a], origin[a]);
    EXPECT_EQ(read->GetSpacing()[a], spacing[a]);
  }
  EXPECT_TRUE(read->GetDirection().GetVnlMatrix().is_identity());
  const auto count = image->GetLargestPossibleRegion().GetNumberOfPixels();
  for (itk::SizeValueType v = 0; v < count; ++v)
  {
    EXPECT_TRUE(TensorNear(read->GetBufferPointer()[v], image->GetBufferPointer()[v], 1e-6)) << "voxel " << v;
  }
}

TEST_F(DTImageFileTest, InvalidVoxelsBecomePositiveDefinite)
{
  // One slice of three voxels: all non-finite, -1 x identity, eigenvalues (1, 0, -1).
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // One row per voxel, with the components in the order Dxx, Dxy, Dxz, Dyy, Dyz, Dzz.
  const double voxels[3][6] = { { nan, inf, -inf, nan, nan, inf }, { -1, 0, 0, -1, 0, -1 }, { 1, 0, 0, 0, 0, -1 } };
  std::vector<double> values;
  // The file keeps all voxels of one component together, so the component is the outer loop and
  // the table is written out transposed.
  for (unsigned int c = 0; c < 6; ++c)
  {
    for (const auto & voxel : voxels)
    {
      values.push_back(voxel[c]);
    }
  }
  const std::string path = WriteStacked<float>("invalid.mha", 3, 1, 6, values);

  auto reader = DTImageReader::New();
  reader->ReadStackedImage(path.c_str());
  const TensorImageType * read = reader->GetOutput();
  EXPECT_EQ(read->GetLargestPossibleRegion().GetSize(), (itk::Size<3> { { 3, 1, 1 } }));
  EXPECT_TRUE(TensorNear(read->GetPixel({ { 0, 0, 0 } }), DiffusionTensor(), 1e-6));
  EXPECT_TRUE(TensorNear(read->GetPixel({ { 1, 0, 0 } }), DiffusionTensor(), 1e-6));
  EXPECT_TRUE(TensorNear(read->GetPixel({ { 2, 0, 0 } }), Diagonal(1, Floor, Floor), 1e-6));
  // The tolerance is a millionth of the floor, so a plain zero, which a tolerance of 1e-6 could
  // let through, fails here.
  EXPECT_NEAR(read->GetPixel({ { 2, 0, 0 } }).GetComponent(3), Floor, 1e-26);
}

TEST_F(DTImageFileTest, RejectingNonFiniteValuesNamesTheFileAndTheStackedVoxel)
{
  // 2 x 1 x 1 tensors; the Dyy block (z = 3) of the second voxel is infinite.
  std::vector<double> values(12, 1.0);
  // Two voxels per slice: index 3 * 2 + 1 = 7 is x = 1 in slice 3. The message names this position
  // in the stacked volume, not the tensor's voxel (1, 0, 0).
  values[3 * 2 + 1] = std::numeric_limits<double>::infinity();
  const std::string path = WriteStacked<float>("infinite.mha", 2, 1, 6, values);

  auto reader = DTImageReader::New();
  // Without this switch the reader repairs non-finite values, as in the test above, instead of
  // throwing.
  reader->SetRejectNonFiniteValues(true);
  try
  {
    reader->ReadStackedImage(path.c_str());
    FAIL() << "no exception";
  }
  catch (const std::runtime_error & e)
  {
    EXPECT_EQ(std::string(e.what()),
              "Invalid voxel values in " + path + ": voxel (1, 0, 3) holds inf, and 1 voxel is not finite");
  }
  // This reader has not read a file before, so after the refusal there is no image to hand out.
  EXPECT_EQ(reader->GetOutput(), nullptr);
}

TEST_F(DTImageFileTest, IntegerPixelsAreConvertedToFloat)
{
  // 1 x 2 x 6: two tensors stored as short integers.
  const std::vector<double> values = { 300, 7, -20, 0, 5, 1, 400, 9, 0, 0, 200, 3 };
  const std::string         path = WriteStacked<short>("integer.mha", 1, 2, 6, values);

  auto reader = DTImageReader::New();
  reader->ReadStackedImage(path.c_str());
  EXPECT_TRUE(
    TensorNear(reader->GetOutput()->GetPixel({ { 0, 0, 0 } }), FromComponents(300, -20, 5, 400, 0, 200), 1e-6));
  EXPECT_TRUE(TensorNear(reader->GetOutput()->GetPixel({ { 0, 1, 0 } }), FromComponents(7, 0, 1, 9, 0, 3), 1e-6));
}

TEST_F(DTImageFileTest, ThirdSizeNotAMultipleOfSixFailsAndKeepsThePreviousOutput)
{
  const std::string good = WriteStacked<float>("good.mha", 1, 1, 6, { 1, 0, 0, 2, 0, 3 });
  const std::string bad = WriteStacked<float>("bad.mha", 1, 1, 7, { 1, 0, 0, 2, 0, 3, 4 });

  auto reader = DTImageReader::New();
  reader->ReadStackedImage(good.c_str());
  // Holding a reference keeps the first image alive, so its address cannot be reused and the
  // pointer comparisons below really mean the same image.
  const TensorImageType::Pointer previous = reader->GetOutput();
  try
  {
    reader->ReadStackedImage(bad.c_str());
    FAIL() << "no exception";
  }
  catch (const std::runtime_error & e)
  {
    // One line that names the file, not a toolkit dump.
    EXPECT_EQ(std::string(e.what()), "Cannot read diffusion tensor file " + bad +
                                         ": Z-axis dimension not a multiple of 6 (it is 7; the six components are "
                                         "stacked along z)");
  }
  EXPECT_EQ(reader->GetOutput(), previous.GetPointer());
  EXPECT_TRUE(TensorNear(reader->GetOutput()->GetPixel({ { 0, 0, 0 } }), Diagonal(1, 2, 3), 1e-6));

  // Errors of the toolkit's file reader come through as they are.
  EXPECT_THROW(reader->ReadStackedImage(Path("missing.mha").c_str()), itk::ExceptionObject);
  // The second kind of failure, a file that cannot be opened, must leave the first image in place
  // as well.
  EXPECT_EQ(reader->GetOutput(), previous.GetPointer());
}

TEST_F(DTImageFileTest, NullFileNamesAndMissingInputAreReported)
{
  auto reader = DTImageReader::New();
  auto writer = DTImageWriter::New();
  auto image = tensortest::MakeTensorImage(1, 1, 1, [](unsigned, unsigned, unsigned) { return DiffusionTensor(); });
  const std::string path = Path("unused.mha");

  struct Case
  {
    const char *          name;
    std::function<void()> call;
    // The object that throws; its address is part of the toolkit's error text, so the expected
    // message has to be built from the same object.
    const itk::Object *   object;
    const char *          message;
  };
  // The second case has two faults at once, no name and no input; expecting the message about the
  // name fixes the order of the writer's checks.
  const Case cases[] = {
    { "reader, null name", [&] { reader->ReadStackedImage(nullptr); }, reader.GetPointer(), "NULL argument" },
    { "writer, null name and no input",
      [&] { writer->WriteStackedImage(nullptr); },
      writer.GetPointer(),
      "NULL argument" },
    { "writer, no input",
      [&] { writer->WriteStackedImage(path.c_str()); },
      writer.GetPointer(),
      "No DTI data specified" },
  };
  for (const Case & c : cases)
  {
    try
    {
      c.call();
      // Records the failure and carries on, where FAIL() would return from the test and skip the
      // remaining cases.
      ADD_FAILURE() << c.name << ": no exception";
    }
    catch (const itk::ExceptionObject & e)
    {
      EXPECT_EQ(std::string(e.GetDescription()), ToolkitErrorText("Object", c.object, c.message)) << c.name;
    }
  }
  EXPECT_EQ(reader->GetOutput(), nullptr);

  // With an input present, the null name alone has to be enough for an exception.
  writer->SetInput(image);
  EXPECT_THROW(writer->WriteStackedImage(nullptr), itk::ExceptionObject);
}

} // namespace

namespace
{
TEST_F(DTImageFileTest, TensorsAndTheirMeanDiffusivityAreTheSameForAnyNumberOfWorkers)
{
  // Enough voxels for several blocks of work; random symmetric matrices,
  // many of them indefinite, so the eigenvalue floor is at work too.
  const unsigned      nx = 64, ny = 32, nz = 20;
  std::vector<double> values(nx * ny * nz * 6);
  unsigned            state = 12345;
  for (double & v : values)
  {
    state = state * 1103515245U + 12345U;
    // Values run from -0.7 to 1.3 in steps of 0.0001, so about 35 in 100 diagonal entries are
    // negative.
    v = static_cast<double>((state >> 8) % 20001) / 10000.0 - 0.7;
  }
  const std::string path = WriteStacked<float>("workers.mha", nx, ny, 6 * nz, values);

  // The default thread count is shared by the whole process, so it is saved here and put back
  // after the loop for the tests that follow.
  const unsigned                                  threads = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  std::vector<TensorImageType::Pointer>           tensors;
  std::vector<DTImageScalarSource::ScalarImageType::Pointer> md;
  for (unsigned workers : { 1U, 4U })
  {
    // Set before the reader and the source are created, so both do their work under this count.
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(workers);
    auto reader = DTImageReader::New();
    reader->ReadStackedImage(path.c_str());
    // The smart pointer keeps the image alive once the reader goes out of scope at the end of the
    // pass.
    tensors.push_back(reader->GetOutput());
    auto source = DTImageScalarSource::New();
    source->SetInput(reader->GetOutput());
    md.push_back(source->GetMDImage());
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);

  const std::size_t count = nx * ny * nz;
  ASSERT_EQ(tensors[0]->GetPixelContainer()->Size(), count);
  std::size_t changed = 0;
  for (std::size_t v = 0; v < count; ++v)
  {
    ASSERT_TRUE(tensors[0]->GetBufferPointer()[v] == tensors[1]->GetBufferPointer()[v]) << "voxel " << v;
    ASSERT_EQ(md[0]->GetBufferPointer()[v], md[1]->GetBufferPointer()[v]) << "voxel " << v;
    // Component c of voxel v comes from slice block c: Dxx from the first block.
    changed += tensors[0]->GetBufferPointer()[v].GetComponent(0) != static_cast<float>(values[v]);
  }
  // A positive definite matrix has no negative diagonal entry, so every voxel with a negative Dxx
  // must change: roughly 14000 of the 40960, well above the 4096 asked for.
  EXPECT_GT(changed, count / 10) << "the floor should lift many of these tensors";
}
} // namespace

namespace
{
TEST_F(DTImageFileTest, AStackingImageGivesTheSameFileAndMustBeAnotherBufferOfTheInputsSize)
{
  // Distinct values in every component, so that a misplaced float shows.
  auto image = tensortest::MakeTensorImage(4, 3, 5, [](unsigned x, unsigned y, unsigned z) {
    return FromComponents(1 + x, 0.01 * (y + 1), -0.02 * (z + 1), 2 + y, 0.03 * (x + z), 3 + z);
  });
  const std::string plain = Path("plain.mha");
  auto              writer = DTImageWriter::New();
  writer->SetInput(image);
  writer->WriteStackedImage(plain.c_str());

  // Same size as the input: 60 tensors of six floats offer the room for the 360 floats of the
  // stacked volume.
  auto spare = tensortest::MakeTensorImage(4, 3, 5, [](unsigned, unsigned, unsigned) { return DiffusionTensor(); });
  const std::string stacked = Path("stacked.mha");
  // The spare lends its memory and loses its tensors. Afterwards its float 1 is Dxx of voxel (1,
  // 0, 0), which is 2; in tensor order that place would hold Dxy of voxel (0, 0, 0), which is
  // 0.01.
  writer->SetStackingImage(spare);
  writer->WriteStackedImage(stacked.c_str());
  EXPECT_EQ(writer->GetStackingImage(), spare.GetPointer());

  // Reads a whole file as raw bytes, header included; a file that cannot be opened gives an empty
  // vector.
  const auto bytes = [](const std::string & path) {
    std::FILE *       file = std::fopen(path.c_str(), "rb");
    std::vector<char> content;
    char              buffer[4096];
    for (std::size_t n; file && (n = std::fread(buffer, 1, sizeof(buffer), file)) > 0;)
    {
      content.insert(content.end(), buffer, buffer + n);
    }
    if (file)
    {
      std::fclose(file);
    }
    return content;
  };
  // Needed before the comparison, since two unreadable files would both be empty and compare
  // equal.
  EXPECT_FALSE(bytes(plain).empty());
  EXPECT_EQ(bytes(stacked), bytes(plain));
  // The spare now holds the stacked floats: the first slice of Dxx.
  EXPECT_EQ(reinterpret_cast<const float *>(spare->GetBufferPointer())[1], image->GetPixel({ { 1, 0, 0 } }).GetComponent(0));

  struct Case
  {
    const char *             name;
    TensorImageType::Pointer spare;
  };
  // One slice fewer leaves too little room for the stacked floats, and stacking into the input's
  // own buffer would overwrite tensors that are still to be read.
  const Case cases[] = {
    { "another size", tensortest::MakeTensorImage(4, 3, 4, [](unsigned, unsigned, unsigned) { return DiffusionTensor(); }) },
    { "the input itself", image },
  };
  for (const Case & c : cases)
  {
    writer->SetStackingImage(c.spare);
    EXPECT_THROW(writer->WriteStackedImage(Path("refused.mha").c_str()), std::exception) << c.name;
  }
}
} // namespace
