#include "filters/BSplineGradientEvaluator.h"

#include "common/Exception.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace
{
using ImageType = ParallelBSplineInterpolateImageFunction::ImageType;
using InterpolatorType = ParallelBSplineInterpolateImageFunction;
using ToolkitInterpolatorType = itk::BSplineInterpolateImageFunction<ImageType, double, double>;

/** Random samples on an anisotropic grid whose axes are flipped and
 * permuted, starting away from index 0 unless told otherwise. */
ImageType::Pointer
GridImage(itk::Size<3> size, unsigned seed, bool zeroStart = false)
{
  auto image = ImageType::New();
  const ImageType::IndexType start = zeroStart ? ImageType::IndexType { { 0, 0, 0 } } : ImageType::IndexType { { 3, -2, 1 } };
  image->SetRegions(ImageType::RegionType(start, size));
  image->Allocate();
  const double spacing[3] = { 0.8, 1.25, 2.5 };
  const double origin[3] = { 10.0, -7.5, 3.0 };
  image->SetSpacing(spacing);
  image->SetOrigin(origin);
  ImageType::DirectionType direction;
  direction.Fill(0.0);
  direction[0][1] = -1.0;
  direction[1][0] = 1.0;
  direction[2][2] = -1.0;
  image->SetDirection(direction);
  std::mt19937                          generator(seed);
  std::uniform_real_distribution<float> uniform(-3.0f, 3.0f);
  float *                               buffer = image->GetBufferPointer();
  for (itk::SizeValueType v = 0; v < image->GetBufferedRegion().GetNumberOfPixels(); ++v)
  {
    buffer[v] = uniform(generator);
  }
  return image;
}

/** Points all over the buffered region: random ones, and ones on, next to
 * and half a sample off the first and last samples of every axis. */
std::vector<InterpolatorType::ContinuousIndexType>
Points(const ImageType::RegionType & region, unsigned seed)
{
  std::vector<InterpolatorType::ContinuousIndexType> points;
  std::mt19937                                       generator(seed);
  std::vector<double>                                special[3];
  for (unsigned d = 0; d < 3; ++d)
  {
    const double first = static_cast<double>(region.GetIndex(d));
    const double last = first + static_cast<double>(region.GetSize(d)) - 1.0;
    special[d] = { first, first + 1e-9, first + 0.5, last - 0.5, last - 1e-9, last, 0.5 * (first + last) };
  }
  for (int k = 0; k < 300; ++k)
  {
    InterpolatorType::ContinuousIndexType point;
    for (unsigned d = 0; d < 3; ++d)
    {
      if (k % 3 == 0)
      {
        point[d] = special[d][generator() % special[d].size()];
      }
      else
      {
        const double first = static_cast<double>(region.GetIndex(d));
        std::uniform_real_distribution<double> uniform(first, first + static_cast<double>(region.GetSize(d)) - 1.0);
        point[d] = uniform(generator);
      }
    }
    points.push_back(point);
  }
  return points;
}
} // namespace

// The gradients of one to three splines evaluated together are the toolkit's, one spline at a
// time, bit for bit: cubic weights, linear weights on cubic coefficients (the order lowered after
// attaching), points on and next to the borders where the window is mirrored, an axis of one
// sample, and with the grid's direction applied or not.
TEST(BSplineGradientEvaluator, GradientsAreTheToolkitsBitForBit)
{
  struct Case
  {
    itk::Size<3> Size;
    bool         ZeroStart;
    unsigned     Components;
    unsigned     OrderAtAttach;
    unsigned     OrderAtEvaluation;
    bool         UseImageDirection;
  };
  const Case cases[] = {
    { { { 7, 6, 5 } }, false, 3, 3, 1, true }, { { { 7, 6, 5 } }, false, 3, 3, 3, true },
    { { { 9, 4, 6 } }, false, 1, 3, 3, true }, { { { 9, 4, 6 } }, false, 2, 3, 1, false },
    { { { 3, 5, 3 } }, false, 3, 3, 3, true }, { { { 2, 5, 3 } }, false, 3, 3, 1, true },
    { { { 6, 1, 5 } }, true, 3, 3, 1, true },
    { { { 6, 1, 5 } }, true, 3, 3, 3, true },  { { { 5, 6, 4 } }, false, 3, 1, 1, true },
  };
  for (const Case & c : cases)
  {
    std::vector<ImageType::Pointer>               images;
    std::vector<InterpolatorType::Pointer>        ours;
    std::vector<ToolkitInterpolatorType::Pointer> toolkits;
    std::vector<const InterpolatorType *>         pointers;
    for (unsigned k = 0; k < c.Components; ++k)
    {
      images.push_back(GridImage(c.Size, 5 + k, c.ZeroStart));
      auto interpolator = InterpolatorType::New();
      auto toolkit = ToolkitInterpolatorType::New();
      interpolator->SetSplineOrder(c.OrderAtAttach);
      toolkit->SetSplineOrder(c.OrderAtAttach);
      interpolator->SetInputImage(images.back());
      toolkit->SetInputImage(images.back());
      interpolator->SetSplineOrder(c.OrderAtEvaluation);
      toolkit->SetSplineOrder(c.OrderAtEvaluation);
      interpolator->SetUseImageDirection(c.UseImageDirection);
      toolkit->SetUseImageDirection(c.UseImageDirection);
      pointers.push_back(interpolator);
      ours.push_back(interpolator);
      toolkits.push_back(toolkit);
    }
    const BSplineGradientEvaluator evaluator(pointers);
    ASSERT_EQ(evaluator.GetNumberOfComponents(), c.Components);
    for (const auto & point : Points(images[0]->GetBufferedRegion(), 17))
    {
      // Half a sample past an axis of one sample is outside the image.
      if (!toolkits[0]->IsInsideBuffer(point))
      {
        continue;
      }
      BSplineGradientEvaluator::GradientType gradients[3];
      evaluator.Evaluate(point, gradients);
      for (unsigned k = 0; k < c.Components; ++k)
      {
        const auto expected = toolkits[k]->EvaluateDerivativeAtContinuousIndex(point);
        EXPECT_EQ(std::memcmp(gradients[k].GetDataPointer(), expected.GetDataPointer(), sizeof(double) * 3), 0)
          << c.Size << " order " << c.OrderAtAttach << "/" << c.OrderAtEvaluation << " component " << k << " at "
          << point << ": " << gradients[k] << " against " << expected;
      }
    }
  }
}

// Interpolators that cannot be evaluated together are refused: none, too many, one without image,
// different grids, different orders, an order without formulas here.
TEST(BSplineGradientEvaluator, RefusesInterpolatorsItCannotEvaluateTogether)
{
  const auto image = GridImage({ { 5, 5, 5 } }, 1);
  const auto other = GridImage({ { 5, 5, 6 } }, 2);
  auto       make = [](const ImageType * attached, unsigned order)
  {
    auto interpolator = InterpolatorType::New();
    interpolator->SetSplineOrder(3);
    if (attached != nullptr)
    {
      interpolator->SetInputImage(attached);
    }
    interpolator->SetSplineOrder(order);
    return interpolator;
  };
  const auto cubic = make(image, 3);
  const auto cubicOther = make(other, 3);
  const auto linear = make(image, 1);
  const auto quadratic = make(image, 2);
  const auto detached = make(nullptr, 3);
  const std::vector<std::vector<const InterpolatorType *>> refused = {
    {}, { cubic, cubic, cubic, cubic }, { detached }, { cubic, cubicOther }, { cubic, linear }, { quadratic },
  };
  for (const auto & interpolators : refused)
  {
    EXPECT_THROW(BSplineGradientEvaluator { interpolators }, zel::Exception) << interpolators.size();
  }
  EXPECT_NO_THROW(BSplineGradientEvaluator({ cubic, cubic }));
}
