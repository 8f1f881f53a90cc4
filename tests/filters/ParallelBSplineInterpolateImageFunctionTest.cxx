#include "filters/ParallelBSplineInterpolateImageFunction.h"

#include "common/Exception.h"

#include <gtest/gtest.h>
#include <itkBSplineDecompositionImageFilter.h>

#include <cstring>
#include <random>

namespace
{
using ImageType = ParallelBSplineInterpolateImageFunction::ImageType;
using CoefficientImageType = ParallelBSplineInterpolateImageFunction::CoefficientImageType;
using ToolkitInterpolatorType = itk::BSplineInterpolateImageFunction<ImageType, double, double>;

ImageType::Pointer
RandomImage(itk::Size<3> size, unsigned seed)
{
  auto image = ImageType::New();
  image->SetRegions(ImageType::RegionType({ { 2, -1, 5 } }, size));
  image->Allocate();
  const double spacing[3] = { 0.9, 1.0, 1.3 };
  const double origin[3] = { -4.0, 2.5, 11.0 };
  image->SetSpacing(spacing);
  image->SetOrigin(origin);
  std::mt19937                          generator(seed);
  std::uniform_real_distribution<float> uniform(-5.0f, 5.0f);
  float *                               buffer = image->GetBufferPointer();
  for (itk::SizeValueType v = 0; v < image->GetBufferedRegion().GetNumberOfPixels(); ++v)
  {
    buffer[v] = uniform(generator);
  }
  return image;
}

CoefficientImageType::Pointer
ToolkitCoefficients(const ImageType * image, unsigned order)
{
  auto filter = itk::BSplineDecompositionImageFilter<ImageType, CoefficientImageType>::New();
  filter->SetSplineOrder(order);
  filter->SetInput(image);
  filter->Update();
  return filter->GetOutput();
}
} // namespace

// The coefficients equal the toolkit's decomposition bit for bit, for every spline order, any
// number of threads, lines shorter than the pole's horizon (the full mirrored sum), lines of one
// and two samples, and tiles of the y and z passes cut short at the image's edge.
TEST(ParallelBSplineInterpolateImageFunction, CoefficientsAreTheToolkitsBitForBit)
{
  const itk::Size<3> sizes[] = { { { 37, 23, 29 } }, { { 5, 1, 2 } }, { { 1, 19, 17 } }, { { 18, 2, 40 } } };
  for (const itk::Size<3> & size : sizes)
  {
    const auto        image = RandomImage(size, 11);
    const std::size_t bytes = image->GetBufferedRegion().GetNumberOfPixels() * sizeof(double);
    for (unsigned order = 0; order <= 5; ++order)
    {
      const auto reference = ToolkitCoefficients(image, order);
      for (unsigned workUnits : { 1u, 2u, 5u })
      {
        const auto coefficients = ParallelBSplineInterpolateImageFunction::ComputeCoefficients(image, order, workUnits);
        ASSERT_EQ(coefficients->GetBufferedRegion(), reference->GetBufferedRegion());
        EXPECT_EQ(std::memcmp(coefficients->GetBufferPointer(), reference->GetBufferPointer(), bytes), 0)
          << size << " order " << order << " with " << workUnits << " work units";
      }
    }
  }
  EXPECT_THROW(ParallelBSplineInterpolateImageFunction::ComputeCoefficients(RandomImage({ { 4, 4, 4 } }, 1), 6),
               zel::Exception);
}

// As an interpolator it evaluates as the toolkit's does, the order changed after attaching the
// image included (the coefficients stay those of the order at attaching).
TEST(ParallelBSplineInterpolateImageFunction, EvaluatesAsTheToolkitsInterpolator)
{
  const auto image = RandomImage({ { 12, 9, 10 } }, 3);
  for (bool lowerOrderAfter : { false, true })
  {
    auto parallel = ParallelBSplineInterpolateImageFunction::New();
    auto toolkit = ToolkitInterpolatorType::New();
    parallel->SetSplineOrder(3);
    toolkit->SetSplineOrder(3);
    parallel->SetInputImage(image);
    toolkit->SetInputImage(image);
    if (lowerOrderAfter)
    {
      parallel->SetSplineOrder(1);
      toolkit->SetSplineOrder(1);
    }
    const double points[][3] = { { 5.3, 1.7, 9.1 }, { 2.0, -1.0, 5.0 }, { 13.4, 7.2, 14.0 }, { 8.25, 3.5, 6.75 } };
    for (const auto & p : points)
    {
      ToolkitInterpolatorType::ContinuousIndexType index;
      for (unsigned d = 0; d < 3; ++d)
      {
        index[d] = p[d];
      }
      ASSERT_TRUE(toolkit->IsInsideBuffer(index));
      EXPECT_EQ(parallel->EvaluateAtContinuousIndex(index), toolkit->EvaluateAtContinuousIndex(index));
      EXPECT_EQ(parallel->EvaluateDerivativeAtContinuousIndex(index),
                toolkit->EvaluateDerivativeAtContinuousIndex(index));
    }
  }
}
