/*
 * Compares what a MetaImage header announces with the bytes that are really on disk, before an
 * image reader allocates or decodes anything. CheckMetaImageFile takes the parsed header, finds
 * the data file and the offset of its voxel data, and then either compares sizes or, for
 * compressed data, has DecodedLength run the whole stream. The cheap size tests come before the
 * decoding, and a trial allocation comes last. Every failure goes through Fail, which names the
 * image file the caller asked for, even if the fault lies in a separate data file.
 */
#include "io/MetaImageFileCheck.h"

#include "io/MetaImageHeader.h"

#include <itksys/SystemTools.hxx>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
[[noreturn]] void
Fail(const std::string & fileName, const std::string & reason)
{
  throw std::runtime_error("Cannot read image file " + fileName + ": " + reason);
}

/** zlib's deflate cannot compress by more than about 1032:1; a header that
 * announces more voxel data than that from its compressed size lies. */
constexpr std::uint64_t LargestDeflateRatio = 1032;

struct FileCloser
{
  void operator()(std::FILE * file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

/** Decodes `length` bytes of a zlib or gzip stream from `offset` on, keeping
 * none of the output, and returns the number of bytes it decodes to. */
std::uint64_t
DecodedLength(const std::string & dataFile, std::uint64_t offset, std::uint64_t length, std::uint64_t expected,
              const std::string & fileName)
{
  FileHandle file(std::fopen(dataFile.c_str(), "rb"));
  if (!file || std::fseek(file.get(), static_cast<long>(offset), SEEK_SET) != 0)
  {
    Fail(fileName, "cannot open its data file " + dataFile + ": " + std::strerror(errno));
  }
  // Zeroed fields select zlib's own allocator, and avail_in = 0 makes the first pass of the loop
  // fill the input buffer.
  z_stream stream{};
  // 15 window bits, +32: accept the zlib and the gzip wrapping, as the toolkit does.
  if (inflateInit2(&stream, 15 + 32) != Z_OK)
  {
    Fail(fileName, "cannot start the decompression of its voxel data");
  }
  std::vector<unsigned char> in(1 << 16);
  std::vector<unsigned char> out(1 << 18);
  std::uint64_t              remaining = length;
  int                        status = Z_OK;
  while (status != Z_STREAM_END)
  {
    // Input is fetched only once inflate has used up the last chunk; one chunk may need several
    // passes, as each pass yields at most 256 KiB of output.
    if (stream.avail_in == 0)
    {
      if (remaining == 0)
      {
        break;
      }
      const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, in.size()));
      const std::size_t got = std::fread(in.data(), 1, wanted, file.get());
      if (got == 0)
      {
        break;
      }
      remaining -= got;
      stream.next_in = in.data();
      stream.avail_in = static_cast<uInt>(got);
    }
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    status = inflate(&stream, Z_NO_FLUSH);
    // Z_BUF_ERROR only means that this call could make no progress; the next pass supplies more
    // input or ends the loop.
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
    {
      const std::string reason = stream.msg ? stream.msg : "error " + std::to_string(status);
      // Fail throws and nothing else releases the zlib state, so it is freed first.
      inflateEnd(&stream);
      Fail(fileName, "its compressed voxel data is corrupt (" + reason + ")");
    }
    // One byte too many already settles the mismatch, so a stream that expands far beyond the
    // announced size is not decoded to its end.
    if (stream.total_out > expected)
    {
      break;
    }
  }
  const std::uint64_t decoded = stream.total_out;
  inflateEnd(&stream);
  // A stream stopped for being too long also lacks Z_STREAM_END; it is returned instead, and the
  // caller reports it as "more than".
  if (status != Z_STREAM_END && decoded <= expected)
  {
    Fail(fileName, "its compressed voxel data ends after " + std::to_string(length - remaining) +
                     " bytes, before the stream is complete (" + std::to_string(decoded) + " of " +
                     std::to_string(expected) + " bytes decoded): the file is cut short or its CompressedDataSize is wrong");
  }
  return decoded;
}
} // namespace

void
CheckMetaImageFile(const std::string & fileName)
{
  // Missing files and other formats are the toolkit reader's to report.
  if (!MetaImageHeader::IsMetaImageFileName(fileName) || !itksys::SystemTools::FileExists(fileName, true))
  {
    return;
  }
  const MetaImageHeader header = MetaImageHeader::Read(fileName);

  std::string   dataFile = fileName;
  std::uint64_t offset = header.HeaderLength;
  if (header.ElementDataFile != "LOCAL" && header.ElementDataFile != "Local" && header.ElementDataFile != "local")
  {
    if (header.ElementDataFile.rfind("LIST", 0) == 0 || header.ElementDataFile.find('%') != std::string::npos)
    {
      Fail(fileName, "ElementDataFile = " + header.ElementDataFile +
                       " spreads the voxel data over several files, which this program does not read");
    }
    dataFile = header.ElementDataFile;
    if (!itksys::SystemTools::FileIsFullPath(dataFile))
    {
      // A relative name is taken from the header's directory, not the working directory:
      // "/data/a.mhd" naming "a.raw" leads to "/data/a.raw".
      dataFile = itksys::SystemTools::GetFilenamePath(fileName);
      dataFile = (dataFile.empty() ? std::string() : dataFile + "/") + header.ElementDataFile;
    }
    if (!itksys::SystemTools::FileExists(dataFile, true))
    {
      Fail(fileName, "its data file " + dataFile + " (ElementDataFile) does not exist");
    }
    offset = header.HeaderSize > 0 ? static_cast<std::uint64_t>(header.HeaderSize) : 0;
  }
  const std::uint64_t fileSize = itksys::SystemTools::FileLength(dataFile);

  // Uncompressed text voxels enter neither branch, since their length on disk does not follow from
  // DataBytes.
  if (header.Binary && !header.Compressed)
  {
    // With -1 the offset is counted back from the end: a file of 1000 bytes with 600 bytes of
    // voxels starts them at 400. A file that is too small gets offset 0, so the test below fails
    // and reports its full size.
    if (header.HeaderSize == -1 && dataFile != fileName)
    {
      offset = fileSize >= header.DataBytes ? fileSize - header.DataBytes : 0;
    }
    const std::uint64_t available = fileSize > offset ? fileSize - offset : 0;
    if (available < header.DataBytes)
    {
      Fail(fileName, "its header announces " + std::to_string(header.DataBytes) + " bytes of voxel data, but only " +
                       std::to_string(available) + " follow (the file is cut short)");
    }
  }
  else if (header.Compressed)
  {
    const std::uint64_t available = fileSize > offset ? fileSize - offset : 0;
    std::uint64_t       length = available;
    // Without a positive CompressedDataSize the stream may take up the rest of the file.
    if (header.CompressedDataSize > 0)
    {
      length = static_cast<std::uint64_t>(header.CompressedDataSize);
      if (length > available)
      {
        Fail(fileName, "its header announces CompressedDataSize = " + std::to_string(length) + " bytes, but only " +
                         std::to_string(available) + " follow (the file is cut short)");
      }
    }
    if (length == 0)
    {
      Fail(fileName, "its header is not followed by any voxel data");
    }
    // Dividing avoids the overflow that multiplying length could cause. For 1032000 announced
    // bytes the quotient is 1000, so 999 compressed bytes are refused and 1000 go on to be
    // decoded.
    if (header.DataBytes / LargestDeflateRatio > length)
    {
      Fail(fileName, "its header announces " + std::to_string(header.DataBytes) +
                       " bytes of voxel data, more than its " + std::to_string(length) +
                       " compressed bytes can hold");
    }
    const std::uint64_t decoded = DecodedLength(dataFile, offset, length, header.DataBytes, fileName);
    if (decoded != header.DataBytes)
    {
      Fail(fileName, "its compressed voxel data decodes to " + std::string(decoded > header.DataBytes ? "more than " : "") +
                       std::to_string(decoded) + " bytes, but its header announces " +
                       std::to_string(header.DataBytes));
    }
  }

  // The reader allocates the image next; a size beyond the machine's memory
  // would fail there with a message that names no file.
  void * probe = header.DataBytes <= static_cast<std::uint64_t>(PTRDIFF_MAX) ? std::malloc(header.DataBytes) : nullptr;
  // DataBytes is at least 1, as the header parser refuses zero sizes, so null here means failure
  // and not an empty request.
  if (probe == nullptr)
  {
    Fail(fileName, "its image of " + std::to_string(header.DataBytes) + " bytes cannot be allocated");
  }
  // Only the answer was wanted; the block is returned so that the reader can have the memory.
  std::free(probe);
}
