/*
 * Checks WriteFileSafely, which hands a callback a partial name beside the output, and gives the
 * file its final name once writing and checking have succeeded. A failure arrives as a
 * std::runtime_error with a single line naming the file and the reason. The tests write real
 * MetaImages and small text files into folders under the test temp directory, then look at which
 * names exist. These folders outlive a run, so tests that expect a file to appear remove an old
 * one first.
 */
#include "common/SafeFileWrite.h"

#include <gtest/gtest.h>
#include <itkImage.h>
#include <itkImageFileWriter.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// True for directories as well as files; a failing stat, for whatever reason, counts as absent.
bool
Exists(const std::string & path)
{
  struct stat status;
  return ::stat(path.c_str(), &status) == 0;
}

// An existing folder from an earlier run is used again with whatever it holds, since the result of
// mkdir is not looked at.
std::string
Directory(const std::string & name)
{
  const std::string path = ::testing::TempDir() + "safe_write_" + name;
  ::mkdir(path.c_str(), 0755);
  return path;
}

/** A small compressed MetaImage, written as the outputs are. */
void
WriteSmallImage(const std::string & fileName, bool compressed = true)
{
  auto image = itk::Image<float, 3>::New();
  image->SetRegions(itk::Size<3> { { 20, 10, 5 } });
  image->Allocate();
  float * buffer = image->GetBufferPointer();
  // The bound must match the image size, 20 * 10 * 5 = 1000. The formula scatters the values
  // without repeating one: 0, 856, 703 and so on.
  for (unsigned i = 0; i < 1000; ++i)
  {
    buffer[i] = static_cast<float>((i * 7919) % 1009);
  }
  auto writer = itk::ImageFileWriter<itk::Image<float, 3>>::New();
  writer->SetFileName(fileName);
  writer->SetInput(image);
  writer->SetUseCompression(compressed);
  writer->Update();
}

// Returns the message of the failure, or "no error", which matches none of the expected
// beginnings. ITK's exceptions do not derive from std::runtime_error, so one that got through
// WriteFileSafely unconverted would escape from here.
std::string
FailureOf(const std::string & fileName, const std::function<void(const std::string &)> & write)
{
  try
  {
    WriteFileSafely(fileName, write);
  }
  catch (const std::runtime_error & e)
  {
    return e.what();
  }
  return "no error";
}

TEST(SafeFileWrite, PartialNamesAreHiddenBesideTheOutputAndKeepTheExtension)
{
  // The partial name stays in the output's folder, so the rename does not cross file systems, and
  // keeps the last extension, by which ITK picks the file format. In case.v2.xml just .xml counts
  // as extension, and the leading dot of .hidden starts none.
  EXPECT_EQ(PartialFileName("out/case1_def1.mha"), "out/.case1_def1.partial.mha");
  EXPECT_EQ(PartialFileName("/a.b/case.v2.xml"), "/a.b/.case.v2.partial.xml");
  EXPECT_EQ(PartialFileName("timings"), ".timings.partial");
  EXPECT_EQ(PartialFileName("dir/.hidden"), "dir/..hidden.partial");
}

TEST(SafeFileWrite, ACompleteImageIsRenamedToItsName)
{
  const std::string directory = Directory("complete");
  const std::string fileName = directory + "/image.mha";
  for (bool compressed : { true, false })
  {
    // Without this, a file left by the previous pass or run could make the check for existence
    // succeed.
    std::remove(fileName.c_str());
    WriteFileSafely(fileName, [compressed](const std::string & partial) { WriteSmallImage(partial, compressed); });
    EXPECT_TRUE(Exists(fileName)) << compressed;
    EXPECT_FALSE(Exists(PartialFileName(fileName))) << compressed;
    EXPECT_EQ(CheckMetaImageFileSize(fileName), "") << compressed;
  }
}

TEST(SafeFileWrite, FailuresNameTheFileAndTheReasonAndLeaveNothingUnderTheName)
{
  const std::string directory = Directory("failures");
  // The temporary stream closes at the end of the statement, leaving a regular file where a case
  // below needs a folder.
  std::ofstream(directory + "/plain") << "not a directory";
  ::mkdir((directory + "/taken.mha").c_str(), 0755);
  auto writeImage = [](const std::string & partial) { WriteSmallImage(partial); };
  // Writes a whole image and then takes off its last 10 bytes, so the writer reports success and
  // the loss can be found only by checking the file.
  auto cutShort = [](const std::string & partial)
  {
    WriteSmallImage(partial);
    struct stat status;
    ::stat(partial.c_str(), &status);
    ASSERT_EQ(::truncate(partial.c_str(), status.st_size - 10), 0);
  };
  auto headerOnly = [](const std::string & partial) { std::ofstream(partial) << "ObjectType = Image\nNDims = 3\n"; };
  // The message has two lines, of which the error may carry only the first.
  auto throwing = [](const std::string &) { throw std::runtime_error("the toolkit gave up\nsecond line"); };
  struct Case
  {
    std::string                              fileName;
    std::function<void(const std::string &)> write;
    // The beginning of the expected message. Each must contain {}, which is replaced by the
    // folder; without it, replace would throw.
    std::string                              message;
  };
  const Case cases[] = {
    { directory + "/missing/a.mha", writeImage, "Cannot write {}/missing/a.mha: No such file or directory" },
    { directory + "/plain/a.mha", writeImage, "Cannot write {}/plain/a.mha: Not a directory" },
    { directory + "/taken.mha", writeImage, "Cannot write {}/taken.mha: Is a directory" },
    { directory + "/short.mha", cutShort, "Cannot write {}/short.mha: incomplete file (" },
    { directory + "/header.mha", headerOnly, "Cannot write {}/header.mha: incomplete file (header cut short" },
    { directory + "/thrown.mha", throwing, "Cannot write {}/thrown.mha: the toolkit gave up" },
  };
  for (const Case & c : cases)
  {
    std::string expected = c.message;
    expected.replace(expected.find("{}"), 2, directory);
    const std::string message = FailureOf(c.fileName, c.write);
    EXPECT_EQ(message.rfind(expected, 0), 0U) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_FALSE(Exists(PartialFileName(c.fileName))) << c.fileName;
  }
  // The other three names are not checked: taken.mha exists as a folder, and the remaining two
  // have no folder to be in.
  EXPECT_FALSE(Exists(directory + "/short.mha"));
  EXPECT_FALSE(Exists(directory + "/header.mha"));
  EXPECT_FALSE(Exists(directory + "/thrown.mha"));
}

TEST(SafeFileWrite, ACheckCanRejectAFile)
{
  const std::string directory = Directory("check");
  const std::string fileName = directory + "/copy.xml";
  std::remove(fileName.c_str());
  try
  {
    // The last argument is the check: a text it returns is the reason for refusing the file, and
    // an empty string accepts it.
    WriteFileSafely(
      fileName,
      [](const std::string & partial) { std::ofstream(partial) << "<a>"; },
      [](const std::string &) { return std::string("no root element"); });
    FAIL() << "accepted";
  }
  catch (const std::runtime_error & e)
  {
    EXPECT_EQ(std::string(e.what()), "Cannot write " + fileName + ": no root element");
  }
  EXPECT_FALSE(Exists(fileName));
  // The same name can be written after a refusal, so the failed attempt left nothing that blocks
  // the next one.
  WriteFileSafely(
    fileName,
    [](const std::string & partial) { std::ofstream(partial) << "<a/>"; },
    [](const std::string &) { return std::string(); });
  EXPECT_TRUE(Exists(fileName));
}

} // namespace
