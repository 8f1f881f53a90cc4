/*
 * Parses MetaImage header text held in strings and checks either the fields that come out or the
 * error that is thrown. A helper builds a complete header around the entries under test; the first
 * test reads valid ones, and a table of broken ones must each give a one-line message with the
 * file name and the reason. The last test checks which file names count as MetaImage.
 */
#include "io/MetaImageHeader.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace
{

// The extra text must bring its own line ends, because it is pasted in front of DimSize.
// ElementDataFile comes last, since the voxel data starts right after its line.
std::string
Header(const std::string & dims, const std::string & sizes, const std::string & type, const std::string & extra = "")
{
  return "ObjectType = Image\nNDims = " + dims + "\nBinaryData = True\nCompressedData = True\n" + extra +
         "DimSize = " + sizes + "\nElementType = " + type + "\nElementDataFile = LOCAL\n";
}

TEST(MetaImageHeader, AValidHeaderGivesTheDataSizeAndWhereTheDataStarts)
{
  // This entry ends in CR LF while the others end in LF, and the number must parse all the same.
  const std::string text = Header("3", "80 96 480", "MET_FLOAT", "CompressedDataSize = 3111898\r\n");
  // The payload holds an equals sign and a line end, so a parser that read on would meet something
  // like another entry. HeaderLength equal to text.size() shows that it stopped in time.
  const MetaImageHeader header = MetaImageHeader::Parse(text + "\x78\x9c binary payload = 1\n", "dti.mha");
  EXPECT_EQ(header.NumberOfDimensions, 3U);
  EXPECT_EQ(header.DimensionSizes, (std::vector<std::uint64_t>{ 80, 96, 480 }));
  EXPECT_EQ(header.ElementSize, 4U);
  EXPECT_EQ(header.DataBytes, 80ULL * 96 * 480 * 4);
  EXPECT_TRUE(header.Binary);
  EXPECT_TRUE(header.Compressed);
  EXPECT_EQ(header.CompressedDataSize, 3111898);
  EXPECT_EQ(header.ElementDataFile, "LOCAL");
  EXPECT_EQ(header.HeaderLength, text.size());

  const MetaImageHeader vectors =
    MetaImageHeader::Parse(Header("3", "2 3 4", "MET_DOUBLE", "ElementNumberOfChannels = 3\n"), "def.mha");
  // 24 voxels of 3 channels of 8 bytes make 576 bytes; the channel count multiplies the size.
  EXPECT_EQ(vectors.DataBytes, 2ULL * 3 * 4 * 3 * 8);
  // -1 stands for a header without a CompressedDataSize line.
  EXPECT_EQ(vectors.CompressedDataSize, -1);
}

TEST(MetaImageHeader, HeadersTheReaderCannotTrustAreErrorsNamingTheFile)
{
  struct Case
  {
    std::string text;
    std::string reason;
  };
  // The two size cases probe different limits. 2^32 * 2^32 is 2^64, which wraps to 0 in 64 bits,
  // so the product must be checked before each multiplication. 2^31 * 2^31 * 2 is 2^63, which fits
  // an unsigned count but not a signed file offset. The string with embedded zero bytes needs its
  // explicit length of 16, or it would end at the first zero.
  const Case cases[] = {
    { Header("1000000", "1 1 1", "MET_UCHAR"), "NDims = \"1000000\" is not a dimension count from 1 to 10" },
    { Header("0", "1", "MET_UCHAR"), "NDims = \"0\" is not a dimension count from 1 to 10" },
    { Header("three", "1 1 1", "MET_UCHAR"), "NDims = \"three\" is not a dimension count" },
    { Header("-3", "1 1 1", "MET_UCHAR"), "NDims = \"-3\" is not a dimension count" },
    { Header("3", "80 96", "MET_UCHAR"), "DimSize = \"80 96\" is not 3 positive whole numbers" },
    { Header("3", "80 96 80 2", "MET_UCHAR"), "DimSize = \"80 96 80 2\" is not 3 positive whole numbers" },
    { Header("3", "80 0 80", "MET_UCHAR"), "DimSize = \"80 0 80\" is not 3 positive whole numbers" },
    { Header("3", "80 -96 80", "MET_UCHAR"), "is not 3 positive whole numbers" },
    { Header("3", "80 9.5 80", "MET_UCHAR"), "is not 3 positive whole numbers" },
    { Header("3", "99999999999999999999999 1 1", "MET_UCHAR"), "is not 3 positive whole numbers" },
    { Header("3", "4294967296 4294967296 6", "MET_FLOAT"),
      "DimSize = \"4294967296 4294967296 6\" describes more voxel data than any file can hold" },
    { Header("3", "2147483648 2147483648 2", "MET_UCHAR"), "describes more voxel data than any file can hold" },
    { Header("3", "1 1 1", "MET_QUATERNION"), "ElementType = \"MET_QUATERNION\" is not a known element type" },
    { Header("3", "1 1 1", ""), "ElementType = \"\" is not a known element type" },
    { Header("3", "1 1 1", "MET_STRING"), "is not a known element type" },
    { Header("3", "1 1 1", "MET_UCHAR", "ElementNumberOfChannels = 0\n"),
      "ElementNumberOfChannels = \"0\" is not a positive whole number" },
    { Header("3", "1 1 1", "MET_UCHAR", "CompressedDataSize = -5\n"), "CompressedDataSize = \"-5\" is not a byte count" },
    { Header("3", "1 1 1", "MET_UCHAR", "HeaderSize = -2\n"), "HeaderSize = \"-2\" is not a byte count or -1" },
    { "ObjectType = Image\nNDims = 3\nDimSize = 1 1 1\nElementType = MET_UCHAR\n",
      "no ElementDataFile line in its first 69 bytes (not a MetaImage file, or its header is cut short)" },
    { std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "no ElementDataFile line in its first 16 bytes" },
    { "", "no ElementDataFile line in its first 0 bytes" },
    { "NDims = 3\nDimSize = 1 1 1\nElementType = MET_UCHAR\nElementDataFile =\n", "ElementDataFile names no data file" },
  };
  for (const Case & c : cases)
  {
    try
    {
      MetaImageHeader::Parse(c.text, "/data/p_white.mha");
      ADD_FAILURE() << "accepted: " << c.text;
    }
    catch (const std::runtime_error & e)
    {
      const std::string message = e.what();
      // Searching backwards from position 0 can match at the start alone, so this tests for a
      // prefix.
      EXPECT_EQ(message.rfind("Invalid MetaImage header in /data/p_white.mha: ", 0), 0U) << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
      // The header text has line ends of its own, and none of them may leak into the message.
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
}

TEST(MetaImageHeader, OnlyMetaImageNamesAreChecked)
{
  EXPECT_TRUE(MetaImageHeader::IsMetaImageFileName("a/labels.mha"));
  EXPECT_TRUE(MetaImageHeader::IsMetaImageFileName("SEED.MHD"));
  EXPECT_FALSE(MetaImageHeader::IsMetaImageFileName("seed.nii.gz"));
  // The bare letters without a dot are a name, not an extension.
  EXPECT_FALSE(MetaImageHeader::IsMetaImageFileName("mha"));
}

} // namespace
