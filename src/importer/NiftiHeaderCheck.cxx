// The NIfTI-1 header checks: the header fields read in either byte order, the
// amount of voxel data present (through zlib for compressed files), the voxel
// sizes and the orientation fields.
#include "importer/NiftiHeaderCheck.h"

#include "itkMacro.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <vector>

namespace
{
// A shorter file cannot be judged, and every field offset used below lies within these bytes. The
// same number stands in the first field of a valid header, which is how the byte order is found.
constexpr int HeaderSize = 348;

// The size test comes first because the subtraction would wrap around for a text shorter than the
// ending.
bool
EndsWith(const std::string & text, const std::string & end)
{
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string
Lower(std::string text)
{
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char gives for bytes above 127 in a file name.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Bytes per voxel of the NIfTI data types; 0 for a code that is none of them.
unsigned
BytesPerVoxel(int datatype)
{
  // The sizes count whole voxels, so a colour or complex voxel includes all its components: rgb24
  // is 3 bytes, complex64 two 4-byte floats.
  switch (datatype)
  {
    case 2:   // uint8
    case 256: // int8
      return 1;
    case 4:   // int16
    case 512: // uint16
      return 2;
    case 128: // rgb24
      return 3;
    case 8:    // int32
    case 16:   // float32
    case 768:  // uint32
    case 2304: // rgba32
      return 4;
    case 32:   // complex64
    case 64:   // float64
    case 1024: // int64
    case 1280: // uint64
      return 8;
    case 1536: // float128
    case 1792: // complex128
      return 16;
    case 2048: // complex256
      return 32;
    default:
      // Check refuses the file on 0, so a type left out of this table cannot be imported.
      return 0;
  }
}

// The raw header and the fields read from it in the file's byte order.
class Header
{
public:
  // Keeps only the pointer, so the bytes must outlive this object, and there must be at least 348
  // of them since no accessor checks its offset.
  explicit Header(const unsigned char * bytes)
    : m_Bytes(bytes)
  {
    std::int32_t size = 0;
    std::memcpy(&size, bytes, 4);
    // Read in the wrong order, 348 (0x0000015C) appears as 1543569408. Any other value also sets
    // the flag, so the caller must still compare SizeField with 348 before trusting another field.
    m_Swapped = size != HeaderSize;
  }
  std::int32_t SizeField() const { return Int32(0); }
  std::int16_t Int16(int offset) const
  {
    // The bytes are copied out rather than read through a cast pointer, which keeps the access
    // free of alignment and aliasing trouble.
    unsigned char b[2] = { m_Bytes[offset], m_Bytes[offset + 1] };
    if (m_Swapped)
    {
      std::swap(b[0], b[1]);
    }
    std::int16_t value;
    std::memcpy(&value, b, 2);
    return value;
  }
  std::int32_t Int32(int offset) const
  {
    unsigned char b[4];
    std::memcpy(b, m_Bytes + offset, 4);
    if (m_Swapped)
    {
      std::reverse(b, b + 4);
    }
    std::int32_t value;
    std::memcpy(&value, b, 4);
    return value;
  }
  float Float(int offset) const
  {
    // The bytes are put in order as an integer first, so a pattern in the wrong order is never
    // handled as a float.
    const std::int32_t bits = Int32(offset);
    float              value;
    std::memcpy(&value, &bits, 4);
    return value;
  }
  // Takes exactly three characters whatever they are, zero bytes included, so a comparison over
  // three bytes stays inside the string.
  std::string Magic() const { return std::string(reinterpret_cast<const char *>(m_Bytes + 344), 3); }

private:
  const unsigned char * m_Bytes;
  bool                  m_Swapped;
};

// Reads a whole file through zlib, which reads an uncompressed file as it is:
// the header and the number of bytes after it, or an error text when the
// compressed stream is cut or damaged.
struct FileContent
{
  std::vector<unsigned char> header;
  unsigned long long         length { 0 }; // bytes in the (uncompressed) file
  std::string                error;
};

// Counts every byte up to the end of the stream but keeps only the first headerBytes of them, so a
// large image needs no more memory than the buffer. With headerBytes 0 it only measures the
// length. Bytes read before an error stay counted, and the caller weighs length and error
// together.
FileContent
ReadContent(const std::string & fileName, std::size_t headerBytes)
{
  FileContent content;
  gzFile      file = gzopen(fileName.c_str(), "rb");
  if (!file)
  {
    content.error = "cannot be opened";
    return content;
  }
  std::vector<unsigned char> buffer(1 << 20);
  for (;;)
  {
    const int count = gzread(file, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (count < 0)
    {
      int errorCode = 0;
      // The text belongs to the zlib handle, so it is copied into the string before gzclose
      // releases it.
      content.error = gzerror(file, &errorCode);
      break;
    }
    if (count == 0)
    {
      // A stream that ends without its gzip trailer is cut short; zlib reports it
      // only as an error after the last bytes.
      int          errorCode = 0;
      const char * text = gzerror(file, &errorCode);
      if (errorCode != Z_OK)
      {
        content.error = text;
      }
      break;
    }
    // What the header still lacks, limited to what was read. For 348 bytes and a full first buffer
    // this is 348, then 0 in later rounds; the inner minimum keeps the unsigned subtraction from
    // wrapping.
    const std::size_t take = std::min<std::size_t>(headerBytes - std::min(headerBytes, content.header.size()),
                                                   static_cast<std::size_t>(count));
    content.header.insert(content.header.end(), buffer.begin(), buffer.begin() + static_cast<long>(take));
    content.length += static_cast<unsigned long long>(count);
  }
  gzclose(file);
  return content;
}

[[noreturn]] void
Refuse(const std::string & fileName, const std::string & reason)
{
  itkGenericExceptionMacro(<< fileName << ": " << reason);
}

// Prints in the stream's short form, so a tiny value such as 1e-09 stays visible in a message
// where std::to_string would show 0.000000.
std::string
Number(double value)
{
  std::ostringstream text;
  text << value;
  return text.str();
}

// The image file of a header/image pair: the .img beside the .hdr, compressed or not.
std::string
ImageFileOf(const std::string & fileName)
{
  const std::string lower = Lower(fileName);
  // Cuts an optional .gz and then the four characters of the extension: "a.hdr.gz" has 8
  // characters, cut is 5 and the stem is "a". The lower-case copy serves only the comparison, so
  // the stem keeps its spelling.
  const std::size_t cut = EndsWith(lower, ".gz") ? fileName.size() - 3 : fileName.size();
  const std::string stem = fileName.substr(0, cut - 4);
  for (const char * extension : { ".img", ".img.gz", ".IMG", ".IMG.GZ" })
  {
    const std::string candidate = stem + extension;
    if (FILE * probe = std::fopen(candidate.c_str(), "rb"))
    {
      std::fclose(probe);
      return candidate;
    }
  }
  // With no candidate present the plain name is returned; reading it then fails with nothing read,
  // and Check leaves the fault to the toolkit.
  return stem + ".img";
}

// Checks the voxel sizes of the axes in use, then the qform and sform, each only when its code is
// positive, since a code of 0 marks its fields as unused. The first fault found ends the check
// through Refuse.
void
CheckOrientation(const std::string & fileName, const Header & h, int spatialAxes)
{
  static const char * const axisNames[3] = { "x", "y", "z" };
  for (int i = 1; i <= spatialAxes; ++i)
  {
    // The loop starts at 1 because pixdim[0], at byte 76, holds the handedness sign of the qform
    // and no voxel size.
    const float size = h.Float(76 + 4 * i);
    if (!std::isfinite(size) || !(size > 0.0f))
    {
      Refuse(fileName,
             "pixdim[" + std::to_string(i) + "] (the voxel size along " + axisNames[i - 1] + ") is " + Number(size) +
               "; a voxel size must be a positive number of millimetres");
    }
  }
  const int qformCode = h.Int16(252);
  const int sformCode = h.Int16(254);
  if (qformCode > 0)
  {
    static const char * const names[6] = {
      "quatern_b", "quatern_c", "quatern_d", "qoffset_x", "qoffset_y", "qoffset_z"
    };
    double squares = 0.0;
    for (int k = 0; k < 6; ++k)
    {
      const float value = h.Float(256 + 4 * k);
      if (!std::isfinite(value))
      {
        Refuse(fileName,
               std::string(names[k]) + " is " + Number(value) + " (qform_code " + std::to_string(qformCode) + ")");
      }
      // Only the three quaternion parts count; the offsets are just tested for being finite.
      squares += k < 3 ? static_cast<double>(value) * value : 0.0;
    }
    // The fourth part of the unit quaternion is not stored but follows as sqrt(1 - b² - c² - d²),
    // which has no real value once the sum passes 1. The margin admits single-precision rounding
    // in half turns, where the sum is 1 itself.
    if (squares > 1.0 + 1e-5)
    {
      Refuse(fileName,
             "quatern_b, quatern_c and quatern_d have the squared length " + Number(squares) +
               ", more than 1: they describe no rotation");
    }
  }
  if (sformCode > 0)
  {
    static const char * const rows[3] = { "srow_x", "srow_y", "srow_z" };
    double                    m[3][3];
    for (int r = 0; r < 3; ++r)
    {
      for (int c = 0; c < 4; ++c)
      {
        // The rows start at bytes 280, 296 and 312. All four entries must be finite, but the
        // fourth is the translation and has no part in the angles.
        const float value = h.Float(280 + 16 * r + 4 * c);
        if (!std::isfinite(value))
        {
          Refuse(fileName,
                 std::string(rows[r]) + "[" + std::to_string(c) + "] is " + Number(value) + " (sform_code " +
                   std::to_string(sformCode) + ")");
        }
        if (c < 3)
        {
          m[r][c] = value;
        }
      }
    }
    // The columns of the sform are the voxel axes in world space; a grid the
    // toolkit can hold has them at right angles.
    double length[3];
    for (int c = 0; c < 3; ++c)
    {
      length[c] = std::sqrt(m[0][c] * m[0][c] + m[1][c] * m[1][c] + m[2][c] * m[2][c]);
      // Must hold before the cosines below, which divide by these lengths.
      if (!(length[c] > 0.0))
      {
        Refuse(fileName, "the sform (srow_x, srow_y, srow_z) gives voxel axis " + std::to_string(c + 1) + " no length");
      }
    }
    for (int a = 0; a < 3; ++a)
    {
      for (int b = a + 1; b < 3; ++b)
      {
        // Dividing by both lengths makes the test independent of the voxel size. Columns (1, 0, 0)
        // and (0.1, 1, 0) give 0.1 / 1.005 = 0.0995, an angle of about 84.3 degrees, and are
        // refused; the limit of 1e-4 allows about 0.006 degrees.
        const double cosine = (m[0][a] * m[0][b] + m[1][a] * m[1][b] + m[2][a] * m[2][b]) / (length[a] * length[b]);
        if (std::fabs(cosine) > 1e-4)
        {
          // Rounding can carry the cosine of nearly parallel axes just past 1, where acos returns
          // NaN, hence the clamp.
          const double angle = std::acos(std::max(-1.0, std::min(1.0, cosine))) * 180.0 / M_PI;
          Refuse(fileName,
                 "the sform (srow_x, srow_y, srow_z) is sheared: voxel axes " + std::to_string(a + 1) + " and " +
                   std::to_string(b + 1) + " meet at " + Number(angle) + " degrees; the toolkit would read " +
                   (qformCode > 0 ? std::string("the qform instead, placing the image elsewhere than a "
                                                "viewer of the sform shows it")
                                  : std::string("it without the shear")) +
                   ". Resample it onto an unsheared grid first");
        }
      }
    }
  }
}
} // namespace

bool
NiftiHeaderCheck::HasNiftiName(const std::string & fileName)
{
  const std::string lower = Lower(fileName);
  // Both halves of a pair count, so the user may name either one; Check finds the header from the
  // image name.
  for (const char * extension : { ".nii", ".nii.gz", ".hdr", ".hdr.gz", ".img", ".img.gz" })
  {
    if (EndsWith(lower, extension))
    {
      return true;
    }
  }
  return false;
}

// Works from the header outwards: size and byte order first, then the dimensions, type, offset and
// scaling, then the orientation, and last the amount of data, which needs the earlier values. It
// returns quietly for files it leaves to the toolkit and throws for those it refuses.
void
NiftiHeaderCheck::Check(const std::string & fileName)
{
  const std::string lower = Lower(fileName);
  const bool        pairImage = EndsWith(lower, ".img") || EndsWith(lower, ".img.gz");
  // For a pair, the header is in the .hdr beside the image.
  std::string headerFile = fileName;
  if (pairImage)
  {
    const std::size_t cut = EndsWith(lower, ".gz") ? fileName.size() - 3 : fileName.size();
    // For "a.img.gz" the header "a.hdr.gz" is tried first, then "a.hdr", as the two files of a
    // pair may be compressed independently.
    headerFile = fileName.substr(0, cut - 4) + (EndsWith(lower, ".gz") ? ".hdr.gz" : ".hdr");
    if (FILE * probe = std::fopen(headerFile.c_str(), "rb"))
    {
      std::fclose(probe);
    }
    else
    {
      headerFile = fileName.substr(0, cut - 4) + ".hdr";
    }
  }
  // This reads through to the end of the file, so for a single file the length needed at the end
  // is already known.
  const FileContent content = ReadContent(headerFile, HeaderSize);
  if (content.header.size() < static_cast<std::size_t>(HeaderSize))
  {
    // Only a file that yields no byte and an error passes here. An empty file that opens normally
    // has no error and is refused as 0 of 348 bytes.
    if (!content.error.empty() && content.header.empty())
    {
      return; // unreadable as such: the toolkit names the fault
    }
    Refuse(headerFile, "the NIfTI header is cut short (" + std::to_string(content.header.size()) + " of 348 bytes)");
  }
  const Header header(content.header.data());
  if (header.SizeField() != HeaderSize)
  {
    return; // NIfTI-2, or not NIfTI at all: left to the toolkit
  }
  const std::string magic = header.Magic();
  // Anything else is treated as a pair, including the older Analyze header, which has no such
  // magic.
  const bool        single = std::memcmp(magic.c_str(), "n+1", 3) == 0;

  const int dimensions = header.Int16(40);
  if (dimensions < 1 || dimensions > 7)
  {
    Refuse(headerFile, "dim[0] (the number of dimensions) is " + std::to_string(dimensions) + ", not 1 to 7");
  }
  unsigned long long voxels = 1;
  std::string        sizeText;
  for (int i = 1; i <= dimensions; ++i)
  {
    const int extent = header.Int16(40 + 2 * i);
    if (extent < 1)
    {
      Refuse(headerFile, "dim[" + std::to_string(i) + "] is " + std::to_string(extent) + "; every size is at least 1");
    }
    voxels *= static_cast<unsigned long long>(extent); // at most 32767^7 < 2^105: checked below before it overflows
    sizeText += (i > 1 ? " x " : "") + std::to_string(extent);
    // Tested after every factor, so the product before each multiplication is at most 2^40 and
    // after it below 2^55, well inside 64 bits.
    if (voxels > (1ull << 40))
    {
      Refuse(headerFile, "dim[1..] announce more than 2^40 voxels (" + sizeText + " ...)");
    }
  }
  const int      datatype = header.Int16(70);
  const unsigned bytesPerVoxel = BytesPerVoxel(datatype);
  if (bytesPerVoxel == 0)
  {
    Refuse(headerFile, "datatype " + std::to_string(datatype) + " is no NIfTI data type");
  }
  const float offsetField = header.Float(108);
  if (!std::isfinite(offsetField) || offsetField < 0.0f || offsetField != std::floor(offsetField))
  {
    Refuse(headerFile, "vox_offset " + Number(offsetField) + " is not a whole number of bytes");
  }
  const unsigned long long offset = static_cast<unsigned long long>(offsetField);
  // Applies to single files only: in a pair the data have a file of their own and may start at
  // byte 0.
  if (single && offset < static_cast<unsigned long long>(HeaderSize))
  {
    Refuse(headerFile, "vox_offset " + Number(offsetField) + " lies inside the 348-byte header");
  }
  const float slope = header.Float(112);
  // A slope of 0 means that no scaling is applied, so the intercept is not looked at then.
  if (!std::isfinite(slope) || (slope != 0.0f && !std::isfinite(header.Float(116))))
  {
    Refuse(headerFile,
           std::string(std::isfinite(slope) ? "scl_inter" : "scl_slope") + " is " +
             Number(std::isfinite(slope) ? header.Float(116) : slope));
  }
  // An Analyze header keeps other fields at the orientation offsets, so its bytes must not be read
  // as a qform or sform.
  if (single || std::memcmp(magic.c_str(), "ni1", 3) == 0)
  {
    // Axes past the third are not spatial, and a two-dimensional image has only pixdim[1] and
    // pixdim[2] checked.
    CheckOrientation(headerFile, header, std::min(dimensions, 3));
  }

  // The voxel data: all of it must be there.
  const std::string        dataFile = single ? headerFile : ImageFileOf(headerFile);
  const FileContent        data = single ? content : ReadContent(dataFile, 0);
  // For example, 256 x 256 x 128 voxels of int16 need 16777216 bytes; starting at byte 352, the
  // file must hold at least 16777568. Extra bytes after the data are accepted.
  const unsigned long long needed = voxels * bytesPerVoxel;
  std::ostringstream       announced;
  announced << sizeText << " voxels of " << bytesPerVoxel << " byte" << (bytesPerVoxel > 1 ? "s" : "") << " (" << needed
            << " bytes from byte " << offset << ")";
  if (!data.error.empty() && data.length == 0 && !single)
  {
    return; // no image file to read: the toolkit names the fault
  }
  // Must come before the subtraction below, which is unsigned and would wrap to a huge count.
  if (offset > data.length)
  {
    Refuse(dataFile,
           "vox_offset " + std::to_string(offset) + " lies past the end of the " +
             (data.error.empty() ? "" : "readable ") + "data (" + std::to_string(data.length) + " bytes)");
  }
  if (data.length - offset < needed)
  {
    Refuse(dataFile,
           "the voxel data is cut short" +
             (data.error.empty() ? std::string() : " (the compressed stream ends early: " + data.error + ")") +
             ": the header announces " + announced.str() + ", the file holds " + std::to_string(data.length - offset));
  }
}
