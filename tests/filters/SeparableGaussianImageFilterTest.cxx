/*
 * Checks a Gaussian smoothing filter against ITK's DiscreteGaussianImageFilter and asks for
 * identical bits, not for closeness. One helper runs the image and variance through the filter
 * under test, another through ITK, and a third counts the voxels whose bytes differ; the tests
 * expect that count to be zero. The inputs are a signed distance map of a phantom and synthetic
 * grids down to a single voxel. The ITK thread default is shared by the whole process, so the test
 * that changes it puts it back.
 */
#include "filters/SeparableGaussianImageFilter.h"
#include "filters/SignedDistanceMapImageFilter.h"

#include "../support/SmallPhantomLabels.h"

#include <gtest/gtest.h>
#include <itkDiscreteGaussianImageFilter.h>
#include <itkMultiThreaderBase.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using ImageType = SeparableGaussianImageFilter::ImageType;

// Sets the variance alone, so ITK's defaults for the kernel's maximum error and width define the
// reference that the other filter has to reproduce.
ImageType::Pointer
ToolkitSmoothing(const ImageType * image, double variance)
{
  auto filter = itk::DiscreteGaussianImageFilter<ImageType, ImageType>::New();
  filter->SetInput(image);
  filter->SetVariance(variance);
  filter->Update();
  return filter->GetOutput();
}

ImageType::Pointer
FlatSmoothing(const ImageType * image, double variance)
{
  auto filter = SeparableGaussianImageFilter::New();
  filter->SetInput(image);
  filter->SetVariance(variance);
  filter->Update();
  return filter->GetOutput();
}

// Compares bytes instead of using ==, so -0 and +0 count as different. The loop runs over the size
// of a, so b must hold at least as many voxels.
std::size_t
CountBitDifferences(const ImageType * a, const ImageType * b)
{
  EXPECT_EQ(a->GetBufferedRegion(), b->GetBufferedRegion());
  const std::size_t n = a->GetBufferedRegion().GetNumberOfPixels();
  std::size_t       differences = 0;
  for (std::size_t i = 0; i < n; ++i)
  {
    differences += std::memcmp(a->GetBufferPointer() + i, b->GetBufferPointer() + i, sizeof(float)) != 0;
  }
  return differences;
}

ImageType::Pointer
MakeImage(long nx, long ny, long nz, const double spacing[3])
{
  auto                  image = ImageType::New();
  ImageType::RegionType region;
  region.SetSize({ { static_cast<itk::SizeValueType>(nx),
                     static_cast<itk::SizeValueType>(ny),
                     static_cast<itk::SizeValueType>(nz) } });
  image->SetRegions(region);
  image->SetSpacing(spacing);
  image->Allocate();
  const std::size_t n = region.GetNumberOfPixels();
  for (std::size_t i = 0; i < n; ++i)
  {
    // 0.011 * i is evaluated first, so the square is formed in double and cannot wrap as an
    // integer. The values depend on the buffer offset alone: voxel 0 is 0 * 10 + 1 = 1.
    image->GetBufferPointer()[i] = static_cast<float>(std::sin(0.37 * i) * 10.0 + std::cos(0.011 * i * i));
  }
  return image;
}

} // namespace

// The small phantom's brain distance map with the variances the generators
// use (0.25 and 4 mm^2, and 0.01 of the enhancement), and the same map on an
// anisotropic grid.
TEST(SeparableGaussianImageFilter, EqualsTheToolkitSmoothingOnAPhantomMapBitForBit)
{
  const auto labels = quellix_test::SmallPhantomLabelsWithTumour();
  auto       mask = itk::Image<unsigned char, 3>::New();
  mask->CopyInformation(labels);
  mask->SetRegions(labels->GetLargestPossibleRegion());
  mask->Allocate();
  const std::size_t n = labels->GetBufferedRegion().GetNumberOfPixels();
  for (std::size_t i = 0; i < n; ++i)
  {
    mask->GetBufferPointer()[i] = labels->GetBufferPointer()[i] != 0;
  }
  ImageType::Pointer map = SignedDistanceMapImageFilter::ComputeMaps({ mask.GetPointer() })[0];
  for (double variance : { 0.01, 0.25, 4.0 })
  {
    EXPECT_EQ(CountBitDifferences(FlatSmoothing(map, variance), ToolkitSmoothing(map, variance)), 0u) << variance;
  }
  const double anisotropic[3] = { 0.7, 1.3, 2.2 };
  // The voxel values stay and just the grid changes. The variance is in mm^2, so 4 becomes 4 /
  // 0.49 = 8.2 voxels^2 along x but 4 / 4.84 = 0.83 along z, which gives the axes different
  // kernels.
  map->SetSpacing(anisotropic);
  EXPECT_EQ(CountBitDifferences(FlatSmoothing(map, 4.0), ToolkitSmoothing(map, 4.0)), 0u);
}

// Grids thinner than the kernel, where every tap beyond the border repeats the
// border voxel, for any number of threads.
TEST(SeparableGaussianImageFilter, EqualsTheToolkitSmoothingOnThinGrids)
{
  const unsigned saved = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  const double   unit[3] = { 1, 1, 1 };
  const double   fine[3] = { 0.5, 0.25, 1.5 };
  const long     sizes[][3] = { { 1, 1, 1 }, { 7, 1, 1 }, { 1, 5, 2 }, { 3, 2, 9 }, { 17, 13, 11 } };
  for (unsigned threads : { 1U, 3U })
  {
    // Filters take the default when they are constructed, so it has to be set before the helpers
    // create theirs.
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
    for (const auto & size : sizes)
    {
      for (const double * spacing : { unit, fine })
      {
        const ImageType::Pointer image = MakeImage(size[0], size[1], size[2], spacing);
        // The comparison with unit is one of addresses, which works because the loop runs over
        // pointers to these two arrays.
        const std::string        name = std::to_string(size[0]) + "x" + std::to_string(size[1]) + "x" +
                                 std::to_string(size[2]) + (spacing == unit ? "" : " fine");
        EXPECT_EQ(CountBitDifferences(FlatSmoothing(image, 4.0), ToolkitSmoothing(image, 4.0)), 0u) << name;
        EXPECT_EQ(CountBitDifferences(FlatSmoothing(image, 0.25), ToolkitSmoothing(image, 0.25)), 0u) << name;
      }
    }
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(saved);
}
