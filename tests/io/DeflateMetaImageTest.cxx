/*
 * Holds the project's deflate reader and writer for MetaImage files against ITK's own, with ITK as
 * the reference. The write test saves each synthetic image through both writers, compares the
 * headers as text and then the voxels after ITK has read both files back. The read test saves
 * through ITK alone, measures where the header ends and how many compressed bytes follow, and
 * passes those numbers to the project's reader. Its image must equal ITK's, while altered numbers
 * or stream bytes must yield no image.
 */
#include "io/DeflateMetaImage.h"

#include <gtest/gtest.h>
#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkVector.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace
{

// The process id keeps test processes that run at the same time from overwriting or deleting one
// another's files.
std::string
TempPath(const std::string & name)
{
  return ::testing::TempDir() + "deflate_metaimage_" + std::to_string(getpid()) + "_" + name;
}

/** Removes a file when the test leaves its scope, also after a failed assertion. */
struct RemovedAtExit
{
  std::string Path;
  // The result of the removal is ignored, so a path that was never written does no harm.
  ~RemovedAtExit() { std::remove(Path.c_str()); }
};

// Binary mode keeps the compressed bytes and their count unchanged. A file that cannot be opened
// gives an empty string.
std::string
FileText(const std::string & path)
{
  std::ifstream      in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/** The header lines up to ElementDataFile, without CompressedDataSize (the one field a
 * different deflate may change). */
std::string
HeaderWithoutCompressedSize(const std::string & path)
{
  std::istringstream lines(FileText(path));
  std::string        line;
  std::string        header;
  while (std::getline(lines, line))
  {
    // A search limited to position 0 is a prefix test, so the name appearing later in a line does
    // not drop that line.
    if (line.rfind("CompressedDataSize", 0) != 0)
    {
      header += line + "\n";
    }
    // This line is kept, then the loop stops: compressed binary data follows it, not text.
    if (line.rfind("ElementDataFile", 0) == 0)
    {
      break;
    }
  }
  return header;
}

template <class TImage>
typename TImage::Pointer
MakeImage(const itk::Size<3> & size, const double (&spacing)[3], const double (&origin)[3], bool flipped)
{
  auto image = TImage::New();
  image->SetRegions(size);
  image->SetSpacing(spacing);
  image->SetOrigin(origin);
  if (flipped)
  {
    typename TImage::DirectionType direction;
    direction.SetIdentity();
    // Negating both x and y is a half turn about z, so the determinant stays 1 and the axes stay
    // right-handed.
    direction(0, 0) = -1;
    direction(1, 1) = -1;
    image->SetDirection(direction);
  }
  image->Allocate();
  // Bytes of a pseudo-random walk: every value type sees runs and noise.
  auto *        bytes = reinterpret_cast<unsigned char *>(image->GetBufferPointer());
  // The container counts pixels, not bytes: 12 x 11 x 10 vectors of three floats are 1320 pixels
  // but 15840 bytes.
  const size_t  count = image->GetPixelContainer()->Size() * sizeof(typename TImage::PixelType);
  std::uint32_t state = 12345;
  for (size_t i = 0; i < count; ++i)
  {
    state = state * 1664525u + 1013904223u;
    // The top four bits choose the kind of byte: 6 of their 16 values take noise from bits 20 to
    // 27, the others give 0, or 0x3f at indices divisible by 7. In the first step 12345 becomes
    // 87628868, whose top bits are 0, so byte 0 is 83.
    bytes[i] = (state >> 28) < 6 ? static_cast<unsigned char>(state >> 20) : (i % 7 == 0 ? 0x3f : 0);
  }
  return image;
}

template <class TImage>
void
WriteWithToolkit(const std::string & path, const TImage * image)
{
  auto writer = itk::ImageFileWriter<TImage>::New();
  writer->SetFileName(path);
  writer->SetInput(image);
  writer->UseCompressionOn();
  writer->Update();
}

template <class TImage>
typename TImage::Pointer
ReadWithToolkit(const std::string & path)
{
  auto reader = itk::ImageFileReader<TImage>::New();
  reader->SetFileName(path);
  reader->Update();
  // The returned smart pointer keeps the image alive after the reader is destroyed here.
  return reader->GetOutput();
}

template <class TImage>
void
ExpectSameImage(const TImage * expected, const TImage * actual)
{
  // A fatal check, because the memcmp below takes its length from the expected image and would run
  // past a smaller actual one.
  ASSERT_EQ(expected->GetLargestPossibleRegion(), actual->GetLargestPossibleRegion());
  EXPECT_EQ(expected->GetSpacing(), actual->GetSpacing());
  EXPECT_EQ(expected->GetOrigin(), actual->GetOrigin());
  EXPECT_EQ(expected->GetDirection(), actual->GetDirection());
  // Compared as bytes because the noise can form NaN floats, which are unequal even to themselves.
  EXPECT_EQ(0, std::memcmp(expected->GetBufferPointer(), actual->GetBufferPointer(),
                           expected->GetPixelContainer()->Size() * sizeof(typename TImage::PixelType)));
}

/** The file our writer makes against the toolkit's: the same header but for the compressed
 * size, and the toolkit reads back the same voxels, bit for bit. */
template <class TImage>
void
ExpectWrittenLikeToolkit(const std::string & name, const TImage * image)
{
  SCOPED_TRACE(name);
  const std::string toolkitPath = TempPath(name + "_toolkit.mha");
  const std::string ownPath = TempPath(name + "_own.mha");
  // Both guards exist before the first write, so an exception from a writer also leaves no file
  // behind.
  const RemovedAtExit removeToolkit{ toolkitPath };
  const RemovedAtExit removeOwn{ ownPath };
  WriteWithToolkit(toolkitPath, image);
  WriteCompressedImageFile(ownPath, image);
  EXPECT_EQ(HeaderWithoutCompressedSize(toolkitPath), HeaderWithoutCompressedSize(ownPath));
  ExpectSameImage(ReadWithToolkit<TImage>(toolkitPath).GetPointer(), ReadWithToolkit<TImage>(ownPath).GetPointer());
}

TEST(DeflateMetaImage, WritesTheToolkitsHeaderAndVoxelsForEveryOutputType)
{
  const double unit[3] = { 1, 1, 1 };
  const double zero[3] = { 0, 0, 0 };
  // Headers are compared as text, so values such as 0.1, 1/3 and 1e-7 also check the precision and
  // notation of the printed numbers.
  const double fine[3] = { 0.1, 0.9375, 1.0 / 3 };
  const double awkward[3] = { -90.3, 1e-7, 123456.789012345 };
  const double negative[3] = { -82, -96, -80 };
  ExpectWrittenLikeToolkit("uchar", MakeImage<itk::Image<unsigned char, 3>>({ { 7, 5, 3 } }, unit, negative, false).GetPointer());
  ExpectWrittenLikeToolkit("ushort", MakeImage<itk::Image<unsigned short, 3>>({ { 16, 9, 4 } }, fine, awkward, false).GetPointer());
  ExpectWrittenLikeToolkit("float", MakeImage<itk::Image<float, 3>>({ { 33, 17, 5 } }, fine, zero, false).GetPointer());
  ExpectWrittenLikeToolkit(
    "vector", MakeImage<itk::Image<itk::Vector<float, 3>, 3>>({ { 12, 11, 10 } }, unit, awkward, false).GetPointer());
  ExpectWrittenLikeToolkit("single", MakeImage<itk::Image<float, 3>>({ { 1, 1, 1 } }, unit, zero, false).GetPointer());
  // Other directions fall back to the toolkit's writer, whose header then carries more fields.
  ExpectWrittenLikeToolkit("flipped", MakeImage<itk::Image<float, 3>>({ { 4, 3, 2 } }, fine, awkward, true).GetPointer());
}

TEST(DeflateMetaImage, ReadsWhatTheToolkitReadsAndDeclinesDamagedData)
{
  using ByteImageType = itk::Image<unsigned char, 3>;
  using FloatImageType = itk::Image<float, 3>;
  const double      spacing[3] = { 0.5, 1.25, 2 };
  const double      origin[3] = { -10.5, 3, 7.125 };
  const auto        bytes = MakeImage<ByteImageType>({ { 20, 13, 6 } }, spacing, origin, false);
  const auto        floats = MakeImage<FloatImageType>({ { 9, 8, 7 } }, spacing, origin, false);
  const std::string bytePath = TempPath("read_bytes.mha");
  const std::string floatPath = TempPath("read_floats.mha");
  const RemovedAtExit removeBytes{ bytePath };
  const RemovedAtExit removeFloats{ floatPath };
  WriteWithToolkit(bytePath, bytes.GetPointer());
  WriteWithToolkit(floatPath, floats.GetPointer());

  // The data starts just past the newline that ends the ElementDataFile line, and everything from
  // there to the end of the file counts as compressed.
  const auto facts = [](const std::string & path, std::uint64_t & headerLength, std::uint64_t & compressed) {
    const std::string text = FileText(path);
    const std::size_t end = text.find('\n', text.find("ElementDataFile")) + 1;
    headerLength = end;
    compressed = text.size() - end;
  };
  std::uint64_t headerLength = 0;
  std::uint64_t compressed = 0;

  facts(bytePath, headerLength, compressed);
  // Uncompressed size in the file's own element type: 20 x 13 x 6 = 1560 bytes. It stays 1560 when
  // the output is float, because it describes the stream and not the result.
  const std::uint64_t byteCount = bytes->GetPixelContainer()->Size();
  auto                ownBytes = ReadDeflatedMetaImage<ByteImageType>(bytePath, headerLength, compressed, byteCount);
  ASSERT_TRUE(ownBytes);
  ExpectSameImage(ReadWithToolkit<ByteImageType>(bytePath).GetPointer(), ownBytes.GetPointer());
  // Bytes read as floats: the toolkit's cast of every value.
  auto ownFloatsOfBytes = ReadDeflatedMetaImage<FloatImageType>(bytePath, headerLength, compressed, byteCount);
  ASSERT_TRUE(ownFloatsOfBytes);
  ExpectSameImage(ReadWithToolkit<FloatImageType>(bytePath).GetPointer(), ownFloatsOfBytes.GetPointer());
  // Wrong sizes, a stream cut short and a damaged stream are declined (the slow path names them).
  EXPECT_FALSE(ReadDeflatedMetaImage<ByteImageType>(bytePath, headerLength, compressed, byteCount + 1));
  EXPECT_FALSE(ReadDeflatedMetaImage<ByteImageType>(bytePath, headerLength, compressed - 5, byteCount));
  // Here the claimed stream reaches five bytes beyond the end of the file.
  EXPECT_FALSE(ReadDeflatedMetaImage<ByteImageType>(bytePath, headerLength, compressed + 5, byteCount));
  {
    std::string text = FileText(bytePath);
    // The XOR is sure to change the byte and keeps the file length, so the sizes measured earlier
    // still hold and only the content is wrong. It comes after the other reads of this file
    // because it overwrites it.
    text[headerLength + compressed / 2] = static_cast<char>(text[headerLength + compressed / 2] ^ 0x55);
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the next read.
    std::ofstream(bytePath, std::ios::binary | std::ios::trunc) << text;
  }
  EXPECT_FALSE(ReadDeflatedMetaImage<ByteImageType>(bytePath, headerLength, compressed, byteCount));

  facts(floatPath, headerLength, compressed);
  // Here pixels and bytes differ: 9 x 8 x 7 = 504 floats make 2016 bytes.
  const std::uint64_t floatBytes = floats->GetPixelContainer()->Size() * sizeof(float);
  auto                ownFloats = ReadDeflatedMetaImage<FloatImageType>(floatPath, headerLength, compressed, floatBytes);
  ASSERT_TRUE(ownFloats);
  ExpectSameImage(ReadWithToolkit<FloatImageType>(floatPath).GetPointer(), ownFloats.GetPointer());
  // Floats are never narrowed to bytes here; the toolkit's reader does that.
  EXPECT_FALSE(ReadDeflatedMetaImage<ByteImageType>(floatPath, headerLength, compressed, floatBytes));
}

} // namespace
