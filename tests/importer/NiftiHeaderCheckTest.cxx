// NIfTI inputs of the import that the toolkit reads without an error but not as
// the file says: cut files, offsets past the end and header fields it replaces.
#include "importer/NiftiHeaderCheck.h"
#include "importer/SourceImageReader.h"

#include "common/ToolkitErrorMessage.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{
/** A 6 x 5 x 4 float map of 2 mm voxels, the first voxel 0.5, as a single-file NIfTI-1
 * with a rigid qform and the same sform; fields are written in either byte order. */
class NiftiFixture
{
public:
  // The buffer holds 832 bytes: a 348-byte header, 4 bytes up to offset 352, and 6 * 5 * 4 floats
  // (480 bytes). It starts zeroed, so a field not written below, such as scl_slope or the
  // quaternion, reads as 0.
  explicit NiftiFixture(bool swapped = false)
    : m_Swapped(swapped)
    , m_Bytes(352 + 6 * 5 * 4 * 4, 0)
  {
    // The header size comes first; a reader can tell the byte order from whether it reads as 348
    // or as its byte-reversed value.
    Int32(0, 348);
    const short dim[8] = { 3, 6, 5, 4, 1, 1, 1, 1 };
    for (int i = 0; i < 8; ++i)
    {
      Int16(40 + 2 * i, dim[i]);
    }
    Int16(70, 16); // float32
    // Bits per voxel, which has to agree with the data type above: 4 bytes each.
    Int16(72, 32);
    // Entry 0 is the handedness factor of the qform, not a size; entries 1 to 3 are the voxel
    // sizes in millimetres.
    const float pixdim[8] = { 1, 2, 2, 2, 1, 1, 1, 1 };
    for (int i = 0; i < 8; ++i)
    {
      Float(76 + 4 * i, pixdim[i]);
    }
    // The data offset is stored as a float in this format, even though it counts bytes.
    Float(108, 352);
    Int16(252, 1); // qform: identity rotation, origin (-5, -4, -3)
    Int16(254, 1); // sform: the same
    Float(268, -5), Float(272, -4), Float(276, -3);
    const float rows[3][4] = { { 2, 0, 0, -5 }, { 0, 2, 0, -4 }, { 0, 0, 2, -3 } };
    for (int r = 0; r < 3; ++r)
    {
      for (int c = 0; c < 4; ++c)
      {
        // Each row takes 16 bytes from offset 280, so r = 2, c = 3 lands at 324, the srow_z offset
        // that one of the refusal cases overwrites.
        Float(280 + 16 * r + 4 * c, rows[r][c]);
      }
    }
    // Copied directly rather than through Put, because a character string keeps its order in a
    // swapped file. The fourth byte is the terminating zero.
    std::memcpy(&m_Bytes[344], "n+1", 4);
    // Varied values, so that a compressed copy is mostly voxel data.
    for (std::size_t i = 352, k = 0; i < m_Bytes.size(); i += 4, ++k)
    {
      // The second voxel, k = 1, gets 7919 % 1000 / 1000 = 0.919. Only the first value is fixed,
      // since ReadMessage compares it.
      Float(static_cast<int>(i), k == 0 ? 0.5f : static_cast<float>((k * 7919) % 1000) / 1000.0f);
    }
  }
  void                         Int16(int offset, short value) { Put(offset, &value, 2); }
  void                         Int32(int offset, int value) { Put(offset, &value, 4); }
  void                         Float(int offset, float value) { Put(offset, &value, 4); }
  std::vector<unsigned char> & Bytes() { return m_Bytes; }

private:
  // Copies the value in the host's order, then reverses its bytes in place when the fixture is
  // swapped. Later edits by a test therefore keep the file's byte order too. The offset is not
  // checked, so offset + size must stay within the buffer.
  void Put(int offset, const void * value, int size)
  {
    std::memcpy(&m_Bytes[offset], value, size);
    if (m_Swapped)
    {
      std::reverse(m_Bytes.begin() + offset, m_Bytes.begin() + offset + size);
    }
  }
  bool                       m_Swapped;
  std::vector<unsigned char> m_Bytes;
};

// Compresses by writing a gzip file at the scratch path and reading it back whole. The scratch
// file stays there until the fixture's directory is removed.
std::vector<unsigned char>
Compressed(const std::vector<unsigned char> & bytes, const fs::path & scratch)
{
  gzFile file = gzopen(scratch.c_str(), "wb");
  gzwrite(file, bytes.data(), static_cast<unsigned>(bytes.size()));
  // Closing flushes the rest of the stream and its trailer, so it has to come before the file is
  // read back.
  gzclose(file);
  std::ifstream in(scratch, std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream closes at the end of the statement, so the file is complete on return. An
// existing file is truncated first, which lets a test replace a file with a shorter one.
void
WriteBytes(const fs::path & file, const std::vector<unsigned char> & bytes)
{
  std::ofstream(file, std::ios::binary)
    .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class NiftiHeaderCheckTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The process id keeps test processes that run at the same time out of each other's files.
    m_Directory = fs::temp_directory_path() / ("quellix-nifti-check-" + std::to_string(::getpid()));
    fs::create_directories(m_Directory);
  }
  void TearDown() override { fs::remove_all(m_Directory); }

  // The message the import's reader gives for the file, "" when it reads it.
  static std::string ReadMessage(const fs::path & file)
  {
    try
    {
      std::string scaling;
      const auto  image = SourceImageReader::ReadProbability(file.string(), scaling);
      // Catches a file that is read without an error but from the wrong offset or in the wrong
      // byte order. The check is not fatal, so the function still returns "" after a mismatch.
      EXPECT_EQ(image->GetBufferPointer()[0], 0.5f) << file;
      return "";
    }
    catch (const itk::ExceptionObject & e)
    {
      return ToolkitErrorMessage(e);
    }
  }

  fs::path m_Directory;
};

TEST_F(NiftiHeaderCheckTest, SoundFilesReadInEitherByteOrderPlainOrCompressed)
{
  for (const bool swapped : { false, true })
  {
    NiftiFixture nifti(swapped);
    WriteBytes(m_Directory / "map.nii", nifti.Bytes());
    WriteBytes(m_Directory / "map.nii.gz", Compressed(nifti.Bytes(), m_Directory / "scratch.gz"));
    EXPECT_EQ(ReadMessage(m_Directory / "map.nii"), "") << swapped;
    EXPECT_EQ(ReadMessage(m_Directory / "map.nii.gz"), "") << swapped;
  }
  EXPECT_TRUE(NiftiHeaderCheck::HasNiftiName("a/T1.NII.GZ"));
  EXPECT_FALSE(NiftiHeaderCheck::HasNiftiName("a/labels.mha"));
}

TEST_F(NiftiHeaderCheckTest, CutFilesAndUnusableFieldsAreRefusedNamingTheField)
{
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // One damaged file: edit changes a sound fixture, keep then shortens the resulting bytes, and
  // message is a part of the text expected from the reader.
  struct Case
  {
    const char *                        name;
    std::function<void(NiftiFixture &)> edit;
    std::string                         message;
    bool                                compressed;
    double                              keep; // share of the (compressed) file kept
  };
  // Worked numbers: keeping 0.6 of 832 bytes leaves 499, and 499 - 352 = 147 bytes of voxels. The
  // sheared sform has columns (2, 0, 0) and (1, 2, 0), whose cosine 2 / (2 * sqrt(5)) gives
  // 63.4349 degrees. The quaternion case sums 0.8 * 0.8 twice to 1.28, more than a unit quaternion
  // allows.
  const Case cases[] = {
    { "cut to 60 %",
      [](NiftiFixture &) {},
      "the voxel data is cut short: the header announces 6 x 5 x 4 voxels of 4 "
      "bytes (480 bytes from byte 352), the file holds 147",
      false,
      0.6 },
    { "cut .nii.gz",
      [](NiftiFixture &) {},
      "the voxel data is cut short (the compressed stream ends early",
      true,
      0.7 },
    { "vox_offset past the end",
      [](NiftiFixture & n) { n.Float(108, 1e6f); },
      "vox_offset 1000000 lies past the end of the data (832 bytes)",
      false,
      1.0 },
    { "vox_offset in the header",
      [](NiftiFixture & n) { n.Float(108, 100.0f); },
      "vox_offset 100 lies inside the 348-byte header",
      false,
      1.0 },
    { "sheared sform, rigid qform",
      [](NiftiFixture & n) { n.Float(284, 1.0f); },
      "the sform (srow_x, srow_y, srow_z) is sheared: voxel axes 1 and 2 meet at 63.4349 degrees; the toolkit would "
      "read the qform instead",
      false,
      1.0 },
    { "pixdim 0",
      [](NiftiFixture & n) { n.Float(80, 0.0f); },
      "pixdim[1] (the voxel size along x) is 0; a voxel size must be a positive number of millimetres",
      false,
      1.0 },
    { "pixdim NaN",
      [nan](NiftiFixture & n) { n.Float(84, nan); },
      "pixdim[2] (the voxel size along y) is nan",
      false,
      1.0 },
    { "pixdim inf",
      [inf](NiftiFixture & n) { n.Float(88, inf); },
      "pixdim[3] (the voxel size along z) is inf",
      false,
      1.0 },
    { "pixdim negative",
      [](NiftiFixture & n) { n.Float(80, -2.0f); },
      "pixdim[1] (the voxel size along x) is -2",
      false,
      1.0 },
    { "NaN quaternion", [nan](NiftiFixture & n) { n.Float(260, nan); }, "quatern_c is nan (qform_code 1)", false, 1.0 },
    { "no rotation",
      [](NiftiFixture & n) { n.Float(256, 0.8f), n.Float(260, 0.8f); },
      "quatern_b, quatern_c and quatern_d have the squared length 1.28",
      false,
      1.0 },
    { "NaN in srow_x", [nan](NiftiFixture & n) { n.Float(280, nan); }, "srow_x[0] is nan (sform_code 1)", false, 1.0 },
    { "NaN offset in srow_z", [nan](NiftiFixture & n) { n.Float(324, nan); }, "srow_z[3] is nan", false, 1.0 },
    { "no data type", [](NiftiFixture & n) { n.Int16(70, 3); }, "datatype 3 is no NIfTI data type", false, 1.0 },
    { "zero size", [](NiftiFixture & n) { n.Int16(44, 0); }, "dim[2] is 0; every size is at least 1", false, 1.0 },
    { "NaN slope", [nan](NiftiFixture & n) { n.Float(112, nan); }, "scl_slope is nan", false, 1.0 },
  };
  for (const bool swapped : { false, true })
  {
    for (const Case & c : cases)
    {
      // A fresh fixture for each case, so that edits do not add up.
      NiftiFixture nifti(swapped);
      c.edit(nifti);
      std::vector<unsigned char> bytes =
        c.compressed ? Compressed(nifti.Bytes(), m_Directory / "scratch.gz") : nifti.Bytes();
      // The cut comes after compression, so the .nii.gz case loses the end of the gzip stream
      // itself. The fractional size is rounded down, and a keep of 1.0 changes nothing.
      bytes.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * c.keep));
      const fs::path file = m_Directory / (c.compressed ? "map.nii.gz" : "map.nii");
      WriteBytes(file, bytes);
      const std::string message = ReadMessage(file);
      // Searching backwards from position 0 can match only at the start, so this requires the
      // message to begin with the file's path.
      EXPECT_EQ(message.rfind(file.string() + ": ", 0), 0u) << c.name << ": " << message;
      EXPECT_NE(message.find(c.message), std::string::npos)
        << c.name << (swapped ? " (swapped)" : "") << ": " << message;
      fs::remove(file);
    }
  }
}

TEST_F(NiftiHeaderCheckTest, HeaderImagePairsAreCheckedAgainstTheImageFile)
{
  NiftiFixture nifti;
  // The magic of a header with a separate image file; the voxels then start at byte 0 of that
  // file, hence the zero offset below.
  std::memcpy(&nifti.Bytes()[344], "ni1", 4);
  nifti.Float(108, 0.0f);
  // Only the 348 header bytes go into the .hdr file; the 4 bytes before the voxels go into neither
  // file.
  const std::vector<unsigned char> header(nifti.Bytes().begin(), nifti.Bytes().begin() + 348);
  std::vector<unsigned char>       image(nifti.Bytes().begin() + 352, nifti.Bytes().end());
  WriteBytes(m_Directory / "map.hdr", header);
  WriteBytes(m_Directory / "map.img", image);
  EXPECT_EQ(ReadMessage(m_Directory / "map.hdr"), "");
  // Leaves 240 of the 480 bytes while the header still announces them all.
  image.resize(image.size() / 2);
  WriteBytes(m_Directory / "map.img", image);
  const std::string message = ReadMessage(m_Directory / "map.hdr");
  // The reader was given the .hdr path, but the message has to name the .img file, which is the
  // one cut short.
  EXPECT_NE(message.find((m_Directory / "map.img").string() + ": the voxel data is cut short"), std::string::npos)
    << message;
}
} // namespace
