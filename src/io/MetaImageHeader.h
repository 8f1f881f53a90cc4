#ifndef quellix_io_MetaImageHeader_h
#define quellix_io_MetaImageHeader_h

#include <cstdint>
#include <string>
#include <vector>

/** \class MetaImageHeader
 * \brief The facts of a MetaImage header (".mha" or ".mhd") that decide how
 * many bytes of voxel data a file must hold and where they are.
 *
 * Parse checks the header text before any image reader sees it: a dimension
 * count from 1 to 10, one positive size per dimension whose product (times the
 * element size and channel count) fits in 64 bits, a known element type, a
 * non-negative compressed size and an ElementDataFile line, which ends the
 * header. Every failure raises std::runtime_error with one line naming the
 * file. Keys not needed for the data size are left to the toolkit's reader.
 */
class MetaImageHeader
{
public:
  /** Parses the start of a file: `text` holds at least the whole header (it
   * may go on into the voxel data). */
  static MetaImageHeader Parse(const std::string & text, const std::string & fileName);

  /** Reads the header of a file and parses it. */
  static MetaImageHeader Read(const std::string & fileName);

  /** True for a file name ending in ".mha" or ".mhd" (any case). */
  static bool IsMetaImageFileName(const std::string & fileName);

  unsigned int                 NumberOfDimensions{ 0 };
  std::vector<std::uint64_t>   DimensionSizes;
  std::string                  ElementType;
  unsigned int                 ElementSize{ 0 };
  std::uint64_t                NumberOfChannels{ 1 };
  bool                         Binary{ true };
  bool                         Compressed{ false };
  /** -1 when the header gives no CompressedDataSize. */
  std::int64_t                 CompressedDataSize{ -1 };
  /** "LOCAL" or the name of the data file as written. */
  std::string                  ElementDataFile;
  /** Bytes to skip in an external data file; -1: the data ends the file. */
  std::int64_t                 HeaderSize{ 0 };
  /** Length of the header text, up to and including the ElementDataFile line. */
  std::uint64_t                HeaderLength{ 0 };
  /** Number of bytes of the uncompressed voxel data. */
  std::uint64_t                DataBytes{ 0 };
};

#endif
