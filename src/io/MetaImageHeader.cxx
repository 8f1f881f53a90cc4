/*
 * Turns the text at the start of a MetaImage file into checked numbers, from which a caller can
 * work out where the voxel data lies and how long it must be. Read loads a bounded piece of the
 * file and hands it to Parse, which first collects all "key = value" lines up to ElementDataFile
 * and then checks them one key at a time. The small parsers report failure by their return value,
 * and Parse turns that into an exception quoting the offending value. A header is returned only
 * after every check has passed.
 */
#include "io/MetaImageHeader.h"

#include <metaTypes.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>

namespace
{
/** A header longer than this is no header: the ElementDataFile line must come before. */
constexpr std::size_t MaximumHeaderLength = 65536;
constexpr unsigned int MaximumDimensions = 10;

[[noreturn]] void
Fail(const std::string & fileName, const std::string & reason)
{
  throw std::runtime_error("Invalid MetaImage header in " + fileName + ": " + reason);
}

std::string
Trimmed(const std::string & text)
{
  const char *      blanks = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos)
  {
    return std::string();
  }
  const std::size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

/** The value as it may be quoted in a message: printable and short. */
std::string
Quoted(const std::string & value)
{
  std::string shown;
  for (char c : value.substr(0, 40))
  {
    // The cast matters: isprint is undefined for negative char values, which bytes above 127 can
    // be.
    shown += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
  }
  return "\"" + shown + (value.size() > 40 ? "...\"" : "\"");
}

// Accepts digits only, so signs, blanks and an empty text fail, and leaves value untouched on
// failure. The largest 64-bit number, 18446744073709551615, has 20 digits, hence the length limit.
bool
ParseUnsigned(const std::string & text, std::uint64_t & value)
{
  if (text.empty() || text.size() > 20)
  {
    return false;
  }
  std::uint64_t result = 0;
  for (char c : text)
  {
    if (c < '0' || c > '9')
    {
      return false;
    }
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently. With result
    // 1844674407370955161 a digit 5 still fits; for a digit 6 the bound drops to
    // 1844674407370955160 and the text is refused.
    if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
    {
      return false;
    }
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

// Takes one leading minus; "+5" and "--5" fail in ParseUnsigned. The magnitude may not exceed the
// largest positive value, so negating it cannot overflow.
bool
ParseSigned(const std::string & text, std::int64_t & value)
{
  const bool    negative = !text.empty() && text[0] == '-';
  std::uint64_t magnitude = 0;
  if (!ParseUnsigned(negative ? text.substr(1) : text, magnitude) ||
      magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
  {
    return false;
  }
  value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

bool
IsTrue(const std::string & value)
{
  std::string lower = value;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "true" || lower == "t" || lower == "1" || lower == "yes";
}

/** Bytes per element of the toolkit's scalar element types; 0 for other names. */
unsigned int
ElementSizeOf(const std::string & type)
{
  // Relies on the scalar types being consecutive in the toolkit's enumeration, whose values index
  // both tables.
  for (int t = MET_CHAR; t <= MET_DOUBLE; ++t)
  {
    if (type == MET_ValueTypeName[t])
    {
      return MET_ValueTypeSize[t];
    }
  }
  return 0;
}

// On failure product keeps its old value. For 2^33 times 2^31 the quotient is 2^33 - 1, which is
// smaller than product, so the overflow is caught without multiplying.
bool
MultiplyWithoutOverflow(std::uint64_t & product, std::uint64_t factor)
{
  if (factor != 0 && product > std::numeric_limits<std::uint64_t>::max() / factor)
  {
    return false;
  }
  product *= factor;
  return true;
}
} // namespace

MetaImageHeader
MetaImageHeader::Parse(const std::string & text, const std::string & fileName)
{
  MetaImageHeader                    header;
  std::map<std::string, std::string> values;
  std::size_t                        position = 0;
  bool                               complete = false;
  // Stopping at ElementDataFile keeps voxel bytes that follow it from being read as keys.
  while (position < text.size() && position < MaximumHeaderLength && !complete)
  {
    std::size_t end = text.find('\n', position);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(position, (end == std::string::npos ? text.size() : end) - position);
    position = next;
    const std::size_t equals = line.find('=');
    // Lines without "=" are skipped, not refused.
    if (equals == std::string::npos)
    {
      continue;
    }
    const std::string key = Trimmed(line.substr(0, equals));
    // A repeated key keeps its last value.
    values[key] = Trimmed(line.substr(equals + 1));
    if (key == "ElementDataFile")
    {
      complete = true;
      // position is already past the line break, so this is where the voxel data of a "LOCAL" file
      // begins.
      header.HeaderLength = position;
    }
  }
  if (!complete)
  {
    Fail(fileName, "no ElementDataFile line in its first " + std::to_string(std::min(text.size(), MaximumHeaderLength)) +
                     " bytes (not a MetaImage file, or its header is cut short)");
  }

  // A missing key and an empty value look the same to the checks below: both give an empty string.
  const auto valueOf = [&values](const char * key) {
    const auto found = values.find(key);
    return found == values.end() ? std::string() : found->second;
  };
  header.ElementDataFile = valueOf("ElementDataFile");
  if (header.ElementDataFile.empty())
  {
    Fail(fileName, "ElementDataFile names no data file");
  }

  std::uint64_t dimensions = 0;
  if (!ParseUnsigned(valueOf("NDims"), dimensions) || dimensions < 1 || dimensions > MaximumDimensions)
  {
    Fail(fileName, "NDims = " + Quoted(valueOf("NDims")) + " is not a dimension count from 1 to " +
                     std::to_string(MaximumDimensions));
  }
  header.NumberOfDimensions = static_cast<unsigned int>(dimensions);

  std::istringstream sizes(valueOf("DimSize"));
  std::string        word;
  while (sizes >> word)
  {
    std::uint64_t size = 0;
    // The count is tested first, so a surplus word fails even if it is a valid number; too few
    // words are caught after the loop.
    if (header.DimensionSizes.size() == header.NumberOfDimensions || !ParseUnsigned(word, size) || size == 0)
    {
      Fail(fileName, "DimSize = " + Quoted(valueOf("DimSize")) + " is not " + std::to_string(dimensions) +
                       " positive whole numbers");
    }
    header.DimensionSizes.push_back(size);
  }
  if (header.DimensionSizes.size() != header.NumberOfDimensions)
  {
    Fail(fileName, "DimSize = " + Quoted(valueOf("DimSize")) + " is not " + std::to_string(dimensions) +
                     " positive whole numbers");
  }

  header.ElementType = valueOf("ElementType");
  header.ElementSize = ElementSizeOf(header.ElementType);
  if (header.ElementSize == 0)
  {
    Fail(fileName, "ElementType = " + Quoted(header.ElementType) + " is not a known element type");
  }

  const std::string channels = valueOf("ElementNumberOfChannels");
  // Without the key the member keeps its default of one channel.
  if (!channels.empty() && (!ParseUnsigned(channels, header.NumberOfChannels) || header.NumberOfChannels == 0))
  {
    Fail(fileName, "ElementNumberOfChannels = " + Quoted(channels) + " is not a positive whole number");
  }

  // Short voxels (2 bytes) with one channel and DimSize 256 256 100 give 13107200 bytes. Once a
  // step overflows, fits stays false and the remaining sizes are not multiplied.
  std::uint64_t bytes = header.ElementSize;
  bool          fits = MultiplyWithoutOverflow(bytes, header.NumberOfChannels);
  for (std::uint64_t size : header.DimensionSizes)
  {
    fits = fits && MultiplyWithoutOverflow(bytes, size);
  }
  // The limit is the signed maximum, so a byte count also fits signed 64-bit file offsets.
  if (!fits || bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
  {
    Fail(fileName, "DimSize = " + Quoted(valueOf("DimSize")) + " describes more voxel data than any file can hold");
  }
  header.DataBytes = bytes;

  header.Binary = IsTrue(valueOf("BinaryData"));
  header.Compressed = IsTrue(valueOf("CompressedData"));
  const std::string compressedSize = valueOf("CompressedDataSize");
  // An absent key leaves -1, while a written negative number is refused; -1 therefore means only
  // "not given".
  if (!compressedSize.empty() && (!ParseSigned(compressedSize, header.CompressedDataSize) ||
                                  header.CompressedDataSize < 0))
  {
    Fail(fileName, "CompressedDataSize = " + Quoted(compressedSize) + " is not a byte count");
  }
  const std::string headerSize = valueOf("HeaderSize");
  // Here -1 is a legal value of its own, unlike above.
  if (!headerSize.empty() && (!ParseSigned(headerSize, header.HeaderSize) || header.HeaderSize < -1))
  {
    Fail(fileName, "HeaderSize = " + Quoted(headerSize) + " is not a byte count or -1");
  }
  return header;
}

MetaImageHeader
MetaImageHeader::Read(const std::string & fileName)
{
  std::ifstream file(fileName, std::ios::binary);
  if (!file)
  {
    throw std::runtime_error("Cannot read image file " + fileName + ": " + std::strerror(errno));
  }
  std::string text(MaximumHeaderLength, '\0');
  file.read(&text[0], static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer is normal: the read then stops early, and the text is cut to
  // the bytes received so that no padding is parsed.
  text.resize(static_cast<std::size_t>(file.gcount()));
  return Parse(text, fileName);
}

bool
MetaImageHeader::IsMetaImageFileName(const std::string & fileName)
{
  // Keeps the subtraction below from wrapping around for short names.
  if (fileName.size() < 4)
  {
    return false;
  }
  std::string extension = fileName.substr(fileName.size() - 4);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".mha" || extension == ".mhd";
}
