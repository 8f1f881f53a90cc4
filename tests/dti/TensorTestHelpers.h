/*
 * Builds tensors and tensor images for the tests and compares tensors with a relative tolerance.
 * FromComponents is the base: Diagonal goes through it, and tests pass either one to
 * MakeTensorImage as the voxel function. TensorNear returns an assertion result, so a failed
 * EXPECT_TRUE prints the component and both tensors.
 */
#ifndef quellix_tests_dti_TensorTestHelpers_h
#define quellix_tests_dti_TensorTestHelpers_h

#include "dti/DiffusionTensor.h"

#include <gtest/gtest.h>
#include <itkImage.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>

namespace tensortest
{

using TensorImageType = itk::Image<DiffusionTensor, 3>;
using MatrixType = DiffusionTensor::MatrixType;

// The arguments follow the upper triangle row by row: (0,0), (0,1), (0,2), (1,1), (1,2), (2,2).
inline DiffusionTensor
FromComponents(double c0, double c1, double c2, double c3, double c4, double c5)
{
  DiffusionTensor t;
  const double    c[6] = { c0, c1, c2, c3, c4, c5 };
  for (unsigned int i = 0; i < 6; ++i)
  {
    t.SetComponent(i, c[i]);
  }
  return t;
}

inline DiffusionTensor
Diagonal(double a, double b, double c)
{
  return FromComponents(a, 0, 0, b, 0, c);
}

/** A tensor image of the given size whose voxel (x, y, z) holds make(x, y, z). */
inline TensorImageType::Pointer
MakeTensorImage(unsigned int                                                                     nx,
                unsigned int                                                                     ny,
                unsigned int                                                                     nz,
                const std::function<DiffusionTensor(unsigned int, unsigned int, unsigned int)> & make,
                const double                                                                     origin[3] = nullptr,
                const double                                                                     spacing[3] = nullptr)
{
  auto                        image = TensorImageType::New();
  TensorImageType::RegionType region;
  region.SetSize({ { nx, ny, nz } });
  image->SetRegions(region);
  image->Allocate();
  // Without an origin or spacing the image keeps ITK's defaults, origin 0 and spacing 1.
  if (origin)
  {
    image->SetOrigin(origin);
  }
  if (spacing)
  {
    image->SetSpacing(spacing);
  }
  // Sets each voxel once, x fastest, which is the order of ITK's buffer.
  for (unsigned int z = 0; z < nz; ++z)
  {
    for (unsigned int y = 0; y < ny; ++y)
    {
      for (unsigned int x = 0; x < nx; ++x)
      {
        image->SetPixel({ { x, y, z } }, make(x, y, z));
      }
    }
  }
  return image;
}

/** Component-wise comparison with a tolerance relative to the larger diagonal. */
inline ::testing::AssertionResult
TensorNear(const DiffusionTensor & actual, const DiffusionTensor & expected, double relativeTolerance)
{
  // With diagonals up to 3 and a tolerance of 1e-6, components may differ by 3e-6. If both
  // diagonals are zero the scale is 0 and the components must be equal.
  double scale = 0.0;
  for (unsigned int i : { 0u, 3u, 5u })
  {
    scale = std::max({ scale,
                       std::abs(static_cast<double>(expected.GetComponent(i))),
                       std::abs(static_cast<double>(actual.GetComponent(i))) });
  }
  for (unsigned int i = 0; i < 6; ++i)
  {
    const double difference = std::abs(static_cast<double>(actual.GetComponent(i)) - expected.GetComponent(i));
    // Written as a negated <= so that a NaN difference counts as a failure; a plain > would be
    // false for NaN and let it pass.
    if (!(difference <= relativeTolerance * scale))
    {
      return ::testing::AssertionFailure() << "component " << i << ": " << actual << " vs expected " << expected;
    }
  }
  return ::testing::AssertionSuccess();
}

/** The description the toolkit's error macro builds for an object of the given class label. */
template<typename TObject>
std::string
ToolkitErrorText(const char * classLabel, const TObject * object, const char * message)
{
  // The text contains the object's address, so the expected message has to be built from the very
  // object that raised the error.
  std::ostringstream text;
  text << "itk::ERROR: " << classLabel << "(" << object << "): " << message;
  return text.str();
}

} // namespace tensortest

#endif
