// Motion ghosts: energy outside the head grows with the motion strength, the
// ghosts lie along the phase-encoding axis, the head stays in place, and the
// result is the same for any thread count.
#include "acquisition/MotionGhostingModel.h"

#include "HeadFixture.h"

#include <gtest/gtest.h>
#include <itkMultiThreaderBase.h>

#include <cmath>

namespace
{
/** Energy outside the brain over the energy of the input inside it. */
double
GhostShare(const HeadFixture & head, const HeadFixture::ImageType * image)
{
  double outside = 0.0, inside = 0.0;
  for (std::size_t i = 0; i < head.Count(); ++i)
  {
    const double v = image->GetBufferPointer()[i];
    const double w = head.Image->GetBufferPointer()[i];
    if (head.Masks.Brain->GetBufferPointer()[i] == 0)
      outside += v * v;
    else
      inside += w * w;
  }
  return outside / inside;
}

TEST(MotionGhostingModel, GhostEnergyOutsideTheHeadGrowsWithStrength)
{
  const HeadFixture head;
  double            previous = 0.0;
  // Beyond a few millimetres the phase errors of the moved lines wrap
  // around and the ghost energy saturates at about twice those lines' energy.
  for (const double strength : { 0.25, 0.5, 1.0, 2.0 })
  {
    auto image = head.Copy();
    MotionGhostingModel::Apply(image, 1, strength, 2, AcquisitionRandom(8, "flair/motion"));
    const double share = GhostShare(head, image);
    EXPECT_GT(share, 1.3 * previous) << strength << " mm";
    previous = share;
  }
  EXPECT_GT(previous, 1e-3);
}

TEST(MotionGhostingModel, GhostsStayOnTheLinesAlongThePhaseEncodingAxis)
{
  // Each line along the phase axis is transformed on its own, so lines that
  // meet no position of the head stay empty; lines through it carry ghosts
  // across the whole field of view.
  const HeadFixture head;
  auto              image = head.Copy();
  MotionGhostingModel::Apply(image, 1, 2.0, 3, AcquisitionRandom(2, "t2/motion"));
  const auto size = image->GetLargestPossibleRegion().GetSize();
  auto       at = [&](unsigned x, unsigned y, unsigned z)
  { return image->GetBufferPointer()[(z * size[1] + y) * size[0] + x]; };
  for (unsigned y = 0; y < size[1]; ++y)
  {
    EXPECT_EQ(at(0, y, size[2] / 2), 0.0f); // a line in the air beside the head
  }
  double ghost = 0.0;
  for (unsigned y = 0; y < 4; ++y)
  {
    ghost += at(size[0] / 2, y, size[2] / 2); // the air ahead of the head, on a line through it
  }
  EXPECT_GT(ghost, 1.0);
}

TEST(MotionGhostingModel, CentreOfKSpaceIsAcquiredInPlace)
{
  for (std::uint64_t seed = 0; seed < 20; ++seed)
  {
    const auto  course = MotionGhostingModel::TimeCourse(48, 2.0, 3, AcquisitionRandom(seed, "t1/motion"));
    std::size_t covered = 0;
    for (const auto & stretch : course)
    {
      EXPECT_EQ(stretch.First, covered);
      covered = stretch.End;
      const bool centre = stretch.First <= 24 && 24 < stretch.End;
      EXPECT_EQ(stretch.Moved, !centre);
      if (stretch.Moved)
      {
        EXPECT_NEAR(std::hypot(stretch.Translation[0], stretch.Translation[1], stretch.Translation[2]), 2.0, 1e-12);
        EXPECT_EQ(stretch.Angle, 2.0);
      }
    }
    EXPECT_EQ(covered, 48u);
  }
}

TEST(MotionGhostingModel, SameBitsForAnyThreadCount)
{
  const HeadFixture                            head(40, 45, 30); // 45 steps: the chirp transform
  const auto                                   before = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  std::vector<HeadFixture::ImageType::Pointer> results;
  for (const unsigned threads : { 1u, 3u })
  {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
    results.push_back(head.Copy());
    MotionGhostingModel::Apply(results.back(), 1, 1.5, 2, AcquisitionRandom(4, "t1c/motion"));
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(before);
  EXPECT_TRUE(std::equal(
    results[0]->GetBufferPointer(), results[0]->GetBufferPointer() + head.Count(), results[1]->GetBufferPointer()));
}
} // namespace
