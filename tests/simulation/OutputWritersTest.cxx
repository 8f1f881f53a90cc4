/*
 * Exercises the functions that turn images into files, either at once or through a write queue:
 * naming, conversion to 16 bits, error messages, commit order, compressed copies kept in memory
 * and release of the source image. Most tests write the same data by two routes and compare the
 * files byte by byte, or read them back with the toolkit. Failures are provoked by a plain file
 * standing where a directory should be. With a queue such a failure surfaces at Wait or at a later
 * write, not at the call that queued the image.
 */
#include "simulation/OutputWriters.h"

#include <gtest/gtest.h>
#include <itkImageFileReader.h>

#include <cmath>
#include <cstring>
#include <future>
#include <fstream>
#include <functional>
#include <iterator>
#include <sys/stat.h>
#include <limits>
#include <stdexcept>

namespace
{
using FloatImageType = itk::Image<float, 3>;
using ShortImageType = itk::Image<unsigned short, 3>;

// Puts the values along x in an n x 1 x 1 image. Spacing and origin differ on each axis, so a
// writer that swaps axes or drops the geometry is noticed.
FloatImageType::Pointer
LineImage(const std::vector<float> & values)
{
  auto                     image = FloatImageType::New();
  FloatImageType::SizeType size = { { values.size(), 1, 1 } };
  image->SetRegions(size);
  const double spacing[3] = { 0.5, 2.0, 3.0 };
  const double origin[3] = { -10.0, 4.0, 7.5 };
  image->SetSpacing(spacing);
  image->SetOrigin(origin);
  image->Allocate();
  for (unsigned i = 0; i < values.size(); ++i)
  {
    image->SetPixel({ { i, 0, 0 } }, values[i]);
  }
  return image;
}

// Uses the toolkit's reader, so the check does not lean on the writer under test. The returned
// smart pointer keeps the image alive after the reader is gone.
ShortImageType::Pointer
ReadBack(const std::string & path)
{
  auto reader = itk::ImageFileReader<ShortImageType>::New();
  reader->SetFileName(path);
  reader->Update();
  return reader->GetOutput();
}

TEST(OutputWriters, NamesJoinDirectoryDatasetAndSuffix)
{
  // The separator is added only when the directory does not already end in one.
  EXPECT_EQ(OutputFileName("out", "case1", "_def1.mha"), "out/case1_def1.mha");
  EXPECT_EQ(OutputFileName("out/", "case1", "_def1.mha"), "out/case1_def1.mha");
}

TEST(OutputWriters, ProbabilityImageScalesClampsRoundsAndZeroesNonFinite)
{
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float>    values = { 0.5f, -0.2f, 1.3f, 0.0f, 1.0f, nan, inf, -inf, 1e-5f };
  // Probabilities scale by 65535 and round to nearest: 0.5 gives 32767.5 and so 32768, and 1e-5
  // gives 0.655 and so 1. Finite values outside 0..1 clamp to the ends, while NaN and both
  // infinities become 0, so +inf does not end up at 65535.
  const unsigned short        expected[] = { 32768, 0, 65535, 0, 65535, 0, 0, 0, 1 };
  const std::string           path = ::testing::TempDir() + "probability.mha";
  auto                        image = LineImage(values);
  WriteProbabilityImage(path, image);
  auto written = ReadBack(path);
  for (unsigned i = 0; i < values.size(); ++i)
  {
    EXPECT_EQ(written->GetPixel({ { i, 0, 0 } }), expected[i]) << "value " << values[i];
  }
  EXPECT_EQ(written->GetSpacing(), image->GetSpacing());
  EXPECT_EQ(written->GetOrigin(), image->GetOrigin());
}

TEST(OutputWriters, RescaledImageSpansZeroTo4096)
{
  const std::string path = ::testing::TempDir() + "rescaled.mha";
  // The range -10..30 is 40 wide, so 10 lies halfway and gives 2048, and 0 lies a quarter of the
  // way and gives 1024.
  WriteRescaledImage(path, LineImage({ -10.0f, 30.0f, 10.0f, 0.0f }));
  auto written = ReadBack(path);
  EXPECT_EQ(written->GetPixel({ { 0, 0, 0 } }), 0);
  EXPECT_EQ(written->GetPixel({ { 1, 0, 0 } }), 4096);
  EXPECT_EQ(written->GetPixel({ { 2, 0, 0 } }), 2048);
  EXPECT_EQ(written->GetPixel({ { 3, 0, 0 } }), 1024);

  // Ranges whose scale-and-shift form rounds the maximum below 4096.
  for (const std::vector<float> & values : { std::vector<float>{ 0.1f, 3803.7f, 12.3f },
                                             std::vector<float>{ 17.25f, 5791.33f, 401.0f } })
  {
    WriteRescaledImage(path, LineImage(values));
    written = ReadBack(path);
    EXPECT_EQ(written->GetPixel({ { 0, 0, 0 } }), 0);
    EXPECT_EQ(written->GetPixel({ { 1, 0, 0 } }), 4096) << values[1];
  }
  // A constant image has no range to divide by; its voxels must come out as 0.
  WriteRescaledImage(path, LineImage({ 5.0f, 5.0f }));
  EXPECT_EQ(ReadBack(path)->GetPixel({ { 1, 0, 0 } }), 0);
}

} // namespace

namespace
{
// Turns a call's outcome into a string, so that one comparison checks both that it threw and what
// it said. A call that returns normally gives "no error".
std::string
ErrorOf(const std::function<void()> & call)
{
  try
  {
    call();
  }
  catch (const std::exception & e)
  {
    return e.what();
  }
  return "no error";
}

TEST(OutputWriters, AnUnwritableOutputIsOneLineNamingTheFileDirectOrQueued)
{
  const std::string directory = ::testing::TempDir() + "unwritable_outputs";
  ::mkdir(directory.c_str(), 0755);
  // The temporary stream closes at the end of the statement, so the file exists before any write
  // is tried. A path that runs through it fails with "Not a directory" whatever the user's
  // permissions.
  std::ofstream(directory + "/plain") << "a file where a directory should be";
  const std::string target = directory + "/plain/case_prob1.mha";
  const std::string expected = "Cannot write " + target + ": Not a directory";
  auto              image = LineImage({ 0.25f, 0.5f });

  EXPECT_EQ(ErrorOf([&] { WriteProbabilityImage(target, image); }), expected);
  EXPECT_EQ(ErrorOf([&] { WriteRescaledImage(target, image); }), expected);
  EXPECT_EQ(ErrorOf([&] { WriteImage(target, image.GetPointer()); }), expected);

  FileWriteQueue queue;
  // Queuing must not throw for a target that cannot be written; the error is held until Wait.
  WriteProbabilityImage(target, image, &queue);
  EXPECT_EQ(ErrorOf([&] { queue.Wait(); }), expected);
  // This target could be written, yet the call raises the earlier error: after a failure the queue
  // takes no further images.
  EXPECT_EQ(ErrorOf([&] { WriteProbabilityImage(directory + "/later.mha", image, &queue); }), expected);
}

TEST(OutputWriters, QueuedWritesGiveTheSameFilesAsDirectOnes)
{
  const std::string directory = ::testing::TempDir() + "queued_outputs";
  ::mkdir(directory.c_str(), 0755);
  auto image = LineImage({ 0.25f, 0.5f, -3.0f, 7.0f });
  WriteProbabilityImage(directory + "/direct_p.mha", image);
  WriteRescaledImage(directory + "/direct_r.mha", image);
  {
    FileWriteQueue queue;
    WriteProbabilityImage(directory + "/queued_p.mha", image, &queue);
    WriteRescaledImage(directory + "/queued_r.mha", image, &queue);
    // If the queue held the image instead of converted voxels, this fill would turn the queued
    // files into constant ones.
    image->FillBuffer(0.0f); // converted when queued: later changes do not reach the file
    queue.Wait();
  }
  for (const char * kind : { "_p.mha", "_r.mha" })
  {
    std::ifstream     a(directory + "/direct" + kind, std::ios::binary);
    std::ifstream     b(directory + "/queued" + kind, std::ios::binary);
    const std::string direct((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
    const std::string queued((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
    // Two files that could not be opened would compare equal, so one of them is checked for
    // content first.
    EXPECT_FALSE(direct.empty()) << kind;
    EXPECT_EQ(direct, queued) << kind;
  }
}
} // namespace

namespace
{
TEST(OutputWriters, ImagesWrittenTogetherEqualSingleWritesAndCommitInOrderUpToAFailure)
{
  const std::string directory = ::testing::TempDir() + "together_outputs";
  ::mkdir(directory.c_str(), 0755);
  std::vector<FloatImageType::Pointer> images;
  std::vector<const FloatImageType *>  inputs;
  for (unsigned k = 0; k < 3; ++k)
  {
    std::vector<float> values;
    for (unsigned i = 0; i < 200; ++i)
    {
      // The factors 3, 4 and 5 share no divisor with 17, so each image takes all values from -4 to
      // 12, in a different order. The three files therefore differ although their ranges agree.
      values.push_back(static_cast<float>((i * (k + 3)) % 17) - 4.0f);
    }
    images.push_back(LineImage(values));
    // These are plain pointers; the images vector owns the objects and must outlive the writes.
    inputs.push_back(images.back());
  }
  const std::vector<std::string> names = { directory + "/a_Gad.mha", directory + "/a_T1.mha", directory + "/a_T2.mha" };
  // Files left by an earlier run could otherwise pass the content and time checks.
  for (const std::string & name : names)
  {
    std::remove(name.c_str());
  }
  FileWriteQueue queue;
  WriteProbabilityImage(directory + "/a_before.mha", images[0], &queue);
  // The files are examined below without a Wait, so this call must return only after the entry
  // queued before it and all three images are on disk.
  WriteRescaledImagesTogether(names, inputs, &queue);

  auto text = [](const std::string & path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  };
  // Modification time in nanoseconds; whole seconds would hardly tell apart files written in quick
  // succession.
  auto modified = [](const std::string & path) {
    struct stat status;
    ::stat(path.c_str(), &status);
    return status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec;
  };
  long long previous = modified(directory + "/a_before.mha");
  for (unsigned k = 0; k < 3; ++k)
  {
    const std::string single = directory + "/single" + std::to_string(k) + ".mha";
    WriteRescaledImage(single, images[k]);
    EXPECT_FALSE(text(names[k]).empty()) << names[k];
    EXPECT_EQ(text(names[k]), text(single)) << names[k];
    // Equal times are accepted, because the file system's clock may be too coarse to separate two
    // commits.
    EXPECT_GE(modified(names[k]), previous) << names[k] << " committed out of order";
    previous = modified(names[k]);
  }

  // The second target cannot be written: the first is committed, the third discarded.
  std::ofstream(directory + "/plain") << "not a directory";
  const std::vector<std::string> failing = { directory + "/b_Gad.mha", directory + "/plain/b_T1.mha",
                                             directory + "/b_T2.mha" };
  std::remove(failing[0].c_str());
  std::remove(failing[2].c_str());
  // Without a queue the error reaches the caller directly, and it names the second file, not the
  // first or third.
  EXPECT_EQ(ErrorOf([&] { WriteRescaledImagesTogether(failing, inputs, nullptr); }),
            "Cannot write " + failing[1] + ": Not a directory");
  EXPECT_FALSE(text(failing[0]).empty());
  struct stat status;
  EXPECT_NE(::stat(failing[2].c_str(), &status), 0);
  // The third image may already have been written under its partial name when the second fails, so
  // that name must be gone as well as the final one.
  EXPECT_NE(::stat(PartialFileName(failing[2]).c_str(), &status), 0);
}
} // namespace

namespace
{
using FieldType = itk::Image<itk::Vector<float, 3>, 3>;

/** A small field on an anisotropic grid whose values include the bit patterns
 * a round trip could change: signed zeros, a subnormal, infinities and a NaN. */
FieldType::Pointer
SpecialValueField()
{
  auto                field = FieldType::New();
  FieldType::SizeType size = { { 5, 4, 3 } };
  field->SetRegions(size);
  const double spacing[3] = { 0.5, 1.25, 3.0 };
  const double origin[3] = { -7.5, 2.0, 11.0 };
  field->SetSpacing(spacing);
  field->SetOrigin(origin);
  field->Allocate();
  const float special[] = { 0.0f, -0.0f, 1e-40f, std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                            3.25f, -1.0e7f };
  // The vector pixels lie in memory as consecutive floats, so the field can be filled as one array
  // of 180 values, three for each of its 60 voxels.
  float * const     values = field->GetBufferPointer()->GetDataPointer();
  const std::size_t count = 3 * field->GetLargestPossibleRegion().GetNumberOfPixels();
  for (std::size_t i = 0; i < count; ++i)
  {
    // The special values go to the x component, cycling every 8 voxels: i = 15 is voxel 5 and gets
    // the NaN. The other components get ordinary numbers, such as -18.52 for i = 4.
    values[i] = i % 3 == 0 ? special[(i / 3) % 8] : static_cast<float>(i) * 0.37f - 20.0f;
  }
  return field;
}

std::string
BytesOf(const std::string & path)
{
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Voxels are compared as bytes because float comparison would fail on the NaN, which never equals
// itself, and would miss a change from -0 to 0.
bool
SameVoxelsAndGrid(const FieldType * a, const FieldType * b)
{
  const std::size_t bytes = a->GetLargestPossibleRegion().GetNumberOfPixels() * sizeof(FieldType::PixelType);
  return a->GetLargestPossibleRegion() == b->GetLargestPossibleRegion() && a->GetSpacing() == b->GetSpacing() &&
         a->GetOrigin() == b->GetOrigin() && a->GetDirection() == b->GetDirection() &&
         std::memcmp(a->GetBufferPointer(), b->GetBufferPointer(), bytes) == 0;
}

TEST(OutputWriters, AnImageKeptCompressedIsWrittenAsByWriteImageAndRestoredBitForBit)
{
  const std::string directory = ::testing::TempDir() + "kept_outputs";
  ::mkdir(directory.c_str(), 0755);
  const FieldType::Pointer reference = SpecialValueField();
  WriteImage(directory + "/plain.mha", reference.GetPointer());

  for (const bool queued : { false, true })
  {
    const std::string name = directory + (queued ? "/queued.mha" : "/direct.mha");
    FieldType::Pointer field = SpecialValueField();
    FileWriteQueue     queue;
    // The returned handle can rebuild the image from its compressed copy without reading the file.
    const auto         kept = WriteImageKeptCompressed(name, field.GetPointer(), queued ? &queue : nullptr);
    ASSERT_TRUE(kept) << name;
    field = nullptr; // the caller's copy may go at once
    // Called before Wait on purpose: in the queued round Restore itself has to wait until the copy
    // has been made.
    const FieldType::Pointer restored = kept->Restore();
    queue.Wait();
    EXPECT_TRUE(SameVoxelsAndGrid(restored, reference)) << name;
    EXPECT_EQ(BytesOf(name), BytesOf(directory + "/plain.mha")) << name;
  }

  // A grid the compressed writer does not cover: written by the toolkit, nothing kept.
  FieldType::Pointer      oblique = SpecialValueField();
  FieldType::DirectionType direction;
  direction.SetIdentity();
  // Swaps the x and y axes, so the direction is no longer the identity.
  direction[0][0] = 0.0;
  direction[0][1] = 1.0;
  direction[1][0] = 1.0;
  direction[1][1] = 0.0;
  oblique->SetDirection(direction);
  // A null handle here does not mean a failed write; the file must exist and is read back below.
  // Callers must test the handle before restoring.
  EXPECT_FALSE(WriteImageKeptCompressed(directory + "/oblique.mha", oblique.GetPointer(), nullptr));
  auto reader = itk::ImageFileReader<FieldType>::New();
  reader->SetFileName(directory + "/oblique.mha");
  reader->Update();
  EXPECT_TRUE(SameVoxelsAndGrid(reader->GetOutput(), oblique));
}

TEST(OutputWriters, AKeptImageWhoseWriteFailedOrWasDroppedRaisesInsteadOfWaiting)
{
  const std::string directory = ::testing::TempDir() + "kept_failing_outputs";
  ::mkdir(directory.c_str(), 0755);
  std::ofstream(directory + "/plain") << "a file where a directory should be";
  const std::string        unwritable = directory + "/plain/case_def1.mha";
  const FieldType::Pointer field = SpecialValueField();

  // Its own write fails.
  {
    FileWriteQueue queue;
    const auto     kept = WriteImageKeptCompressed(unwritable, field.GetPointer(), &queue);
    // The handle is given out before the outcome is known, so it is non-null even though this
    // write is bound to fail.
    ASSERT_TRUE(kept);
    // The two errors differ: Restore says that the copy is lacking, while Wait gives the cause.
    // Restore must raise here, since waiting for a copy that will not come would hang.
    EXPECT_EQ(ErrorOf([&] { kept->Restore(); }), "The compressed copy of " + unwritable + " was not made");
    EXPECT_EQ(ErrorOf([&] { queue.Wait(); }), "Cannot write " + unwritable + ": Not a directory");
  }
  // An earlier entry fails while the kept image's entry waits behind it: that
  // entry is dropped unwritten, and Restore raises once it is.
  {
    FileWriteQueue     queue;
    const std::string  later = directory + "/later_def1.mha";
    std::promise<void> go;
    // A shared future can be copied into the lambda, which a plain one cannot.
    auto               started = go.get_future().share();
    // Holds the queue at its first entry until the promise is set, so the kept image is certain to
    // be queued behind an entry that has not failed yet.
    queue.Enqueue([started] {
      started.wait();
      throw std::runtime_error("an earlier file failed");
    });
    const auto kept = WriteImageKeptCompressed(later, field.GetPointer(), &queue);
    ASSERT_TRUE(kept);
    // Has to follow the call above: had the first entry failed earlier, the queue could have
    // refused the image instead of dropping it.
    go.set_value();
    EXPECT_EQ(ErrorOf([&] { kept->Restore(); }), "The compressed copy of " + later + " was not made");
    EXPECT_EQ(ErrorOf([&] { queue.Wait(); }), "an earlier file failed");
    struct stat status;
    // The dropped entry must leave no file, even though its path could have been written.
    EXPECT_NE(::stat(later.c_str(), &status), 0);
  }
}
} // namespace

namespace
{
TEST(OutputWriters, TheReleaseNoticeComesOnceTheQueueHoldsTheImageNoMore)
{
  const std::string directory = ::testing::TempDir() + "noticed_outputs";
  ::mkdir(directory.c_str(), 0755);
  std::ofstream(directory + "/plain") << "a file where a directory should be";
  const FieldType::Pointer reference = SpecialValueField();
  WriteImage(directory + "/plain.mha", reference.GetPointer());

  struct Case
  {
    const char * Name;
    bool         Queued;
    bool         Writable;
  };
  // Covers a direct write, a queued one and a queued one that fails, since the notice has to come
  // in each case.
  for (const Case & c : { Case{ "direct", false, true }, Case{ "queued", true, true }, Case{ "failing", true, false } })
  {
    const std::string  name = c.Writable ? directory + "/" + c.Name + ".mha" : directory + "/plain/failing.mha";
    FieldType::Pointer field = SpecialValueField();
    FileWriteQueue     queue;
    const auto         released = WriteImageNoticingRelease(name, field.GetPointer(), c.Queued ? &queue : nullptr,
                                                    FileWriteQueue::Preparation::Early);
    // Returns only if the notice is given on failure too; otherwise the last case would block
    // here.
    released.wait();
    // A count of 1 means that just the local pointer is left. Checked before Wait, it shows that
    // the reference is dropped ahead of the notice and not merely when the queue has finished.
    EXPECT_EQ(field->GetReferenceCount(), 1) << c.Name;
    const std::string error = ErrorOf([&] { queue.Wait(); });
    EXPECT_EQ(error, c.Writable ? "no error" : "Cannot write " + name + ": Not a directory") << c.Name;
    if (c.Writable)
    {
      EXPECT_EQ(BytesOf(name), BytesOf(directory + "/plain.mha")) << c.Name;
    }
  }
}
} // namespace
