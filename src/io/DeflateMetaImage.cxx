#include "io/DeflateMetaImage.h"

#include <libdeflate.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace
{
/** libdeflate's level 6 gives smaller files than the toolkit's zlib setting in less time. */
constexpr int CompressionLevel = 6;

struct FileCloser
{
  void operator()(std::FILE * file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

struct CompressorFree
{
  void operator()(libdeflate_compressor * c) const { libdeflate_free_compressor(c); }
};
struct DecompressorFree
{
  void operator()(libdeflate_decompressor * d) const { libdeflate_free_decompressor(d); }
};

} // namespace

const char *
MetaImageElementType(itk::IOComponentEnum component)
{
  switch (component)
  {
    case itk::IOComponentEnum::UCHAR:
      return "MET_UCHAR";
    case itk::IOComponentEnum::CHAR:
      return "MET_CHAR";
    case itk::IOComponentEnum::USHORT:
      return "MET_USHORT";
    case itk::IOComponentEnum::SHORT:
      return "MET_SHORT";
    case itk::IOComponentEnum::UINT:
      return "MET_UINT";
    case itk::IOComponentEnum::INT:
      return "MET_INT";
    case itk::IOComponentEnum::FLOAT:
      return "MET_FLOAT";
    case itk::IOComponentEnum::DOUBLE:
      return "MET_DOUBLE";
    default:
      return nullptr;
  }
}

std::string
CompressedMetaImageHeader(const MetaImageVoxels & voxels, std::uint64_t compressedBytes)
{
  std::ostringstream text;
  text.precision(17);
  text << "ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\n"
       << "CompressedData = True\nCompressedDataSize = " << compressedBytes << "\n"
       << "TransformMatrix = 1 0 0 0 1 0 0 0 1\n";
  text << "Offset = " << voxels.Origin[0] << " " << voxels.Origin[1] << " " << voxels.Origin[2] << "\n";
  text << "CenterOfRotation = 0 0 0\nAnatomicalOrientation = RAI\n";
  text << "ElementSpacing = " << voxels.Spacing[0] << " " << voxels.Spacing[1] << " " << voxels.Spacing[2] << "\n";
  text << "DimSize = " << voxels.Size[0] << " " << voxels.Size[1] << " " << voxels.Size[2] << "\n";
  if (voxels.Channels > 1)
  {
    text << "ElementNumberOfChannels = " << voxels.Channels << "\n";
  }
  text << "ElementType = " << voxels.ElementType << "\nElementDataFile = LOCAL\n";
  return text.str();
}

namespace
{
/** The stream of the voxels in an uninitialised buffer of the compressor's
 * bound, and its length. The bound is a little above the voxel bytes, but the
 * stream is usually far shorter: only the pages the compressor writes are
 * ever touched (a zeroed buffer would make a second resident copy of the image
 * for as long as the file is written). */
std::unique_ptr<unsigned char[]>
Deflate(const MetaImageVoxels & voxels, std::size_t & length)
{
  std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(libdeflate_alloc_compressor(CompressionLevel));
  if (!compressor)
  {
    throw std::runtime_error("cannot start the compression");
  }
  const std::size_t                bound = libdeflate_zlib_compress_bound(compressor.get(), voxels.Bytes);
  std::unique_ptr<unsigned char[]> compressed(new unsigned char[bound]);
  length = libdeflate_zlib_compress(compressor.get(), voxels.Data, voxels.Bytes, compressed.get(), bound);
  if (length == 0)
  {
    throw std::runtime_error("the compression failed");
  }
  return compressed;
}

void
WriteStream(const std::string & fileName, const MetaImageVoxels & voxels, const unsigned char * stream,
            std::size_t length)
{
  const std::string header = CompressedMetaImageHeader(voxels, length);
  FileHandle        file(std::fopen(fileName.c_str(), "wb"));
  if (!file)
  {
    throw std::runtime_error(std::strerror(errno));
  }
  // A write cut short (a full disk) is not raised here: like the toolkit's
  // writer, this one leaves the short file to the size check of the caller
  // (WriteFileSafely), which names the reason with the bytes present.
  if (std::fwrite(header.data(), 1, header.size(), file.get()) == header.size())
  {
    std::fwrite(stream, 1, length, file.get());
  }
  std::fclose(file.release());
}
} // namespace

void
WriteDeflatedMetaImage(const std::string & fileName, const MetaImageVoxels & voxels)
{
  std::size_t                            length = 0;
  const std::unique_ptr<unsigned char[]> compressed = Deflate(voxels, length);
  WriteStream(fileName, voxels, compressed.get(), length);
}

std::vector<unsigned char>
DeflateMetaImageVoxels(const MetaImageVoxels & voxels)
{
  std::size_t                            length = 0;
  const std::unique_ptr<unsigned char[]> compressed = Deflate(voxels, length);
  return std::vector<unsigned char>(compressed.get(), compressed.get() + length);
}

void
WriteDeflatedMetaImage(const std::string & fileName, const MetaImageVoxels & voxels,
                       const std::vector<unsigned char> & stream)
{
  WriteStream(fileName, voxels, stream.data(), stream.size());
}

bool
InflateVoxels(const unsigned char * stream, std::size_t length, void * buffer, std::uint64_t bytes)
{
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(libdeflate_alloc_decompressor());
  if (!decompressor)
  {
    return false;
  }
  std::size_t             consumed = 0;
  std::size_t             produced = 0;
  const libdeflate_result result =
    libdeflate_zlib_decompress_ex(decompressor.get(), stream, length, buffer, bytes, &consumed, &produced);
  return result == LIBDEFLATE_SUCCESS && produced == bytes;
}

bool
DecodeMetaImageVoxels(const std::string & fileName, std::uint64_t headerLength, std::uint64_t compressedBytes,
                      void * buffer, std::uint64_t bytes)
{
  FileHandle file(std::fopen(fileName.c_str(), "rb"));
  if (!file || std::fseek(file.get(), static_cast<long>(headerLength), SEEK_SET) != 0)
  {
    return false;
  }
  // Filled by the read at once: no need to zero it first.
  std::unique_ptr<unsigned char[]> compressed(new unsigned char[compressedBytes]);
  if (std::fread(compressed.get(), 1, compressedBytes, file.get()) != compressedBytes)
  {
    return false;
  }
  file.reset();
  return InflateVoxels(compressed.get(), compressedBytes, buffer, bytes);
}
