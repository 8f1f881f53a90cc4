// Fuzz target of the MetaImage header check: any bytes, as the start of an
// image file, must either pass the check with a consistent description of the
// voxel data or be refused with one line naming the file; no crash, no hang,
// no other exception. The bytes are also written to a file and run through the
// whole file check, which decodes compressed data.
#include "FuzzMain.h"

#include "io/MetaImageFileCheck.h"
#include "io/MetaImageHeader.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace
{
/** A private file for the whole-file check, removed at exit. */
const std::string &
ScratchFile()
{
  static const std::string path = [] {
    const char * directory = std::getenv("TMPDIR");
    std::string  name = std::string(directory && *directory ? directory : "/tmp") + "/quellix-fuzz-XXXXXX.mha";
    const int    descriptor = ::mkstemps(&name[0], 4);
    FUZZ_CHECK(descriptor >= 0, "scratch file");
    ::close(descriptor);
    static struct Remover
    {
      std::string Path;
      ~Remover() { ::unlink(Path.c_str()); }
    } remover{ name };
    return name;
  }();
  return path;
}
} // namespace

void
FuzzOneInput(const unsigned char * data, std::size_t size)
{
  const std::string text(reinterpret_cast<const char *>(data), size);
  try
  {
    const MetaImageHeader header = MetaImageHeader::Parse(text, "fuzz.mha");
    FUZZ_CHECK(header.NumberOfDimensions >= 1 && header.NumberOfDimensions <= 10, "dimension count");
    FUZZ_CHECK(header.DimensionSizes.size() == header.NumberOfDimensions, "one size per dimension");
    FUZZ_CHECK(header.HeaderLength <= text.size(), "header inside the text");
    FUZZ_CHECK(header.ElementSize == 1 || header.ElementSize == 2 || header.ElementSize == 4 || header.ElementSize == 8,
               "element size");
    std::uint64_t bytes = header.ElementSize * header.NumberOfChannels;
    for (std::uint64_t d : header.DimensionSizes)
    {
      FUZZ_CHECK(d > 0, "positive size");
      bytes *= d;
    }
    FUZZ_CHECK(bytes == header.DataBytes, "data size is the product, without wrap-around");
  }
  catch (const std::runtime_error & e)
  {
    FUZZ_CHECK(std::string(e.what()).find("fuzz.mha") != std::string::npos, "message names the file");
  }

  {
    FILE * file = std::fopen(ScratchFile().c_str(), "wb");
    FUZZ_CHECK(file != nullptr, "scratch file opens");
    std::fwrite(data, 1, size, file);
    std::fclose(file);
  }
  try
  {
    CheckMetaImageFile(ScratchFile());
  }
  catch (const std::runtime_error & e)
  {
    FUZZ_CHECK(std::string(e.what()).find(ScratchFile()) != std::string::npos, "message names the file");
  }
}
