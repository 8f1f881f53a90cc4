// A whole sequence through the model: zero settings leave the bits, every
// effect together stays on the grid, is reproducible from the seed and the
// same for any thread count.
#include "acquisition/AcquisitionModel.h"

#include "HeadFixture.h"

#include <gtest/gtest.h>
#include <itkMultiThreaderBase.h>

namespace
{
using ShortImageType = itk::Image<unsigned short, 3>;

// Builds the integer image the model runs on. Adding the index modulo 7 gives white matter the
// values 1000 to 1006 with a mean close to 1003, and air 0 to 6, so a single changed voxel is
// easier to notice than in flat tissue.
ShortImageType::Pointer
ShortHead(const HeadFixture & head)
{
  auto image = ShortImageType::New();
  image->SetRegions(head.Image->GetLargestPossibleRegion());
  image->Allocate();
  for (std::size_t i = 0; i < head.Count(); ++i)
  {
    image->GetBufferPointer()[i] = static_cast<unsigned short>(head.Image->GetBufferPointer()[i] + (i % 7));
  }
  return image;
}

// Malformed text throws inside Json::parse, before any protocol is built, so a typo in a literal
// here fails the test that uses it.
AcquisitionProtocol
Protocol(const char * text)
{
  return AcquisitionProtocol::FromJson(AcquisitionProtocol::Json::parse(text), "test");
}

TEST(AcquisitionModel, ZeroSettingsGiveTheImageItself)
{
  const HeadFixture head;
  auto              image = ShortHead(head);
  // A second buffer built on its own, not another pointer to the first, so that a write into the
  // input during Acquire would show up in the comparison below.
  const auto        copy = ShortHead(head);
  // The second text carries a seed and three motion events, yet has to count as no effect at all
  // because every strength in it is zero.
  for (const char * text : { "{}", R"({"seed": 9, "all": {"snr": 0, "bias_strength": 0, "motion_mm": 0,
                                 "slice_thickness_mm": 0, "in_plane_resolution_mm": 0, "motion_events": 3}})" })
  {
    // Starts as a string, so finding null afterwards proves that Acquire reset the record and did
    // not merely leave it alone.
    AcquisitionModel::Json record = "untouched";
    const auto result = AcquisitionModel::Acquire(image.GetPointer(), Protocol(text), 0, head.Masks, &record);
    // Compares pointers, not voxels: with nothing to do the model hands back the input object
    // itself.
    EXPECT_EQ(result.GetPointer(), image.GetPointer()) << text;
    EXPECT_TRUE(record.is_null());
    EXPECT_TRUE(
      std::equal(image->GetBufferPointer(), image->GetBufferPointer() + head.Count(), copy->GetBufferPointer()));
  }
}

TEST(AcquisitionModel, EverySequenceDrawsItsOwnReproducibleScan)
{
  const HeadFixture head(40, 48, 40);
  auto              image = ShortHead(head);
  const auto        protocol = Protocol(R"({"seed": 3, "all": {"slice_thickness_mm": 4, "in_plane_resolution_mm": 1.5,
                                    "bias_strength": 0.3, "snr": 20, "motion_mm": 1, "motion_events": 2}})");
  // The thread count is global to the process, so it is saved here and put back after the three
  // scans; otherwise later tests would run with 3 threads.
  const auto        before = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  AcquisitionModel::Json record;
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(1);
  const auto t1 = AcquisitionModel::Acquire(image.GetPointer(), protocol, 0, head.Masks, &record);
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(3);
  // Same sequence and seed as t1 but with 3 threads instead of 1, so one comparison covers both
  // repeatability and independence from the thread count.
  const auto again = AcquisitionModel::Acquire(image.GetPointer(), protocol, 0, head.Masks);
  // Same seed and settings with sequence index 2: the result has to differ, which shows that the
  // sequence takes part in choosing the random draws.
  const auto t2 = AcquisitionModel::Acquire(image.GetPointer(), protocol, 2, head.Masks);
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(before);

  EXPECT_EQ(t1->GetLargestPossibleRegion(), image->GetLargestPossibleRegion());
  EXPECT_TRUE(std::equal(t1->GetBufferPointer(), t1->GetBufferPointer() + head.Count(), again->GetBufferPointer()));
  EXPECT_FALSE(std::equal(t1->GetBufferPointer(), t1->GetBufferPointer() + head.Count(), t2->GetBufferPointer()));
  // The protocol names no orientation and the fixture keeps the identity direction, so the
  // defaults are expected: slices stacked along z, phase encoding along y.
  EXPECT_EQ(record["slice_axis"], 2);
  EXPECT_EQ(record["phase_encoding_axis"], 1);
  EXPECT_EQ(record["seed"], 3);
  // Two events cut the scan into three stretches.
  EXPECT_EQ(record["motion_course"].size(), 3u);
  // The noise level follows the white matter of the biased, blurred image.
  EXPECT_NEAR(record["noise_sigma"].get<double>() * 20.0, record["white_matter_mean"].get<double>(), 1e-9);
  // 1003 is 1000 plus the mean of the added 0 to 6. The 20 % tolerance, about 200, leaves room for
  // the bias field and for gray matter blurred into the edge of the white matter.
  EXPECT_NEAR(record["white_matter_mean"].get<double>(), 1003.0, 0.2 * 1003.0);
  // Still the head: white matter brighter than gray matter on average.
  double      white = 0, gray = 0;
  std::size_t nw = 0, ng = 0;
  for (std::size_t i = 0; i < head.Count(); ++i)
  {
    // The brain mask contains the white matter too, so white matter has to be tested first for the
    // second branch to collect gray matter alone.
    if (head.Masks.WhiteMatter->GetBufferPointer()[i])
      white += t1->GetBufferPointer()[i], ++nw;
    else if (head.Masks.Brain->GetBufferPointer()[i])
      gray += t1->GetBufferPointer()[i], ++ng;
  }
  // Before the scan the ratio is about 1003 / 603 = 1.66; asking for 1.2 allows for the contrast
  // lost to blur, bias and noise.
  EXPECT_GT(white / nw, 1.2 * gray / ng);
}

// ImageAxis is given only a direction matrix here: the image has no regions and no buffer.
TEST(AcquisitionModel, SliceNormalIsTheImageAxisNearestTheAnatomicalDirection)
{
  auto image = HeadFixture::ImageType::New();
  // Axes: x along S-I, y along L-R, z along A-P (a sagittal stack).
  HeadFixture::ImageType::DirectionType direction;
  direction.Fill(0.0);
  // Columns are image axes and rows are physical axes, so entry (2, 0) points the image's x axis
  // along the physical z axis. The -1 in the next column flips the second axis, which must not
  // change which axis is chosen.
  direction(2, 0) = 1.0;
  direction(0, 1) = -1.0;
  direction(1, 2) = 1.0;
  image->SetDirection(direction);
  EXPECT_EQ(AcquisitionModel::ImageAxis(image, AcquisitionSettings::Direction::SuperiorInferior), 0u);
  EXPECT_EQ(AcquisitionModel::ImageAxis(image, AcquisitionSettings::Direction::LeftRight), 1u);
  EXPECT_EQ(AcquisitionModel::ImageAxis(image, AcquisitionSettings::Direction::AnteriorPosterior), 2u);
}
} // namespace
