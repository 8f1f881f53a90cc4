/*
 * Tests a Gaussian blur of three-component vector fields that runs either as one-dimensional
 * passes or as a direct sum over the box. Fields are built from a function of the voxel index or
 * from a seeded generator, then go through a helper that configures the filter and returns a
 * detached output. The results are held against known properties (constants, impulses, zero
 * radius), against the other mode, and bitwise across thread counts and in-place runs. The last
 * test covers the error messages and the printed state.
 */
#include "filters/VectorBlurImageFilter.h"

#include <gtest/gtest.h>
#include <itkImage.h>
#include <itkVector.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>

namespace
{
using VectorType = itk::Vector<float, 3>;
using FieldType = itk::Image<VectorType, 3>;
using BlurType = VectorBlurImageFilter<FieldType, FieldType>;

// Calls f with x running fastest, then y, then z. That fixed order matters to callers whose
// function has state, such as the random generator. The origin is off zero so that a lost origin
// shows up in the output.
FieldType::Pointer
MakeField(itk::Size<3> size, const double spacing[3], const std::function<VectorType(unsigned, unsigned, unsigned)> & f)
{
  auto                  field = FieldType::New();
  FieldType::RegionType region;
  region.SetSize(size);
  field->SetRegions(region);
  field->Allocate();
  field->SetSpacing(spacing);
  const double origin[3] = { -3.0, 1.5, 20.0 };
  field->SetOrigin(origin);
  for (unsigned z = 0; z < size[2]; ++z)
  {
    for (unsigned y = 0; y < size[1]; ++y)
    {
      for (unsigned x = 0; x < size[0]; ++x)
      {
        field->SetPixel({ { x, y, z } }, f(x, y, z));
      }
    }
  }
  return field;
}

// The same size and seed give the same field again; the in-place tests rely on this to recreate an
// input that the filter has overwritten.
FieldType::Pointer
RandomField(itk::Size<3> size, const double spacing[3], unsigned seed)
{
  std::mt19937                          generator(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  return MakeField(size,
                   spacing,
                   [&](unsigned, unsigned, unsigned)
                   {
                     VectorType v;
                     // The comma operator fixes the order of the three draws, so the components
                     // are reproducible.
                     v[0] = uniform(generator), v[1] = uniform(generator), v[2] = uniform(generator);
                     return v;
                   });
}

// Runs the filter once with its own in-place setting untouched. Zero work units keeps the filter's
// default number, and a null region asks for the whole image.
FieldType::Pointer
Blur(const FieldType *             input,
     itk::Size<3>                  radius,
     double                        variance,
     bool                          separable,
     unsigned                      workUnits = 0,
     const FieldType::RegionType * requested = nullptr)
{
  auto blur = BlurType::New();
  blur->SetInput(input);
  blur->SetRadius(radius);
  blur->SetVariance(variance);
  blur->SetSeparableKernel(separable);
  if (workUnits)
  {
    blur->SetNumberOfWorkUnits(workUnits);
  }
  if (requested)
  {
    // The output's largest region has to be known before a part of it is requested. The update
    // then goes through the output object, which pulls that part.
    blur->UpdateOutputInformation();
    blur->GetOutput()->SetRequestedRegion(*requested);
    blur->GetOutput()->Update();
  }
  else
  {
    blur->Update();
  }
  FieldType::Pointer output = blur->GetOutput();
  // Detached from the filter, the output stays valid and unchanged after the local filter is
  // destroyed on return.
  output->DisconnectPipeline();
  return output;
}

// Largest absolute difference of a single component within the region, 0 for an empty region.
// Pixels are looked up by index and not by offset, so a partial output can be compared with a
// whole image as long as both buffer the region.
float
MaxDifference(const FieldType * a, const FieldType * b, const FieldType::RegionType & region)
{
  float difference = 0.0f;
  for (itk::SizeValueType v = 0; v < region.GetNumberOfPixels(); ++v)
  {
    FieldType::IndexType index;
    itk::SizeValueType   rest = v;
    for (unsigned int d = 0; d < 3; ++d)
    {
      // Splits the running number into an index, x first. For a region at (4, 0, 3) of size (5, 4,
      // 6), v = 27 gives x = 4 + 2 = 6 with rest 5, then y = 0 + 1 = 1 with rest 1, then z = 3 + 1
      // = 4.
      index[d] = region.GetIndex(d) + static_cast<long>(rest % region.GetSize(d));
      rest /= region.GetSize(d);
    }
    for (unsigned int c = 0; c < 3; ++c)
    {
      difference = std::max(difference, std::abs(a->GetPixel(index)[c] - b->GetPixel(index)[c]));
    }
  }
  return difference;
}

const double UnitSpacing[3] = { 1, 1, 1 };

// A constant survives near the border only if the weights still sum to one where the kernel
// reaches past the image. With radius 5 on an axis of 4 voxels that happens at every voxel.
TEST(VectorBlurImageFilter, ConstantFieldIsUnchangedUpToTheBorder)
{
  VectorType constant;
  constant[0] = 1.5f, constant[1] = -2.0f, constant[2] = 0.25f;
  const double spacing[3] = { 0.7, 1.0, 2.0 };
  auto         field = MakeField({ { 6, 5, 4 } }, spacing, [&](unsigned, unsigned, unsigned) { return constant; });
  for (bool separable : { true, false })
  {
    auto output = Blur(field, { { 3, 2, 5 } }, 4.0, separable);
    EXPECT_EQ(output->GetLargestPossibleRegion(), field->GetLargestPossibleRegion());
    EXPECT_EQ(output->GetSpacing(), field->GetSpacing());
    EXPECT_EQ(output->GetOrigin(), field->GetOrigin());
    auto expected = MakeField({ { 6, 5, 4 } }, spacing, [&](unsigned, unsigned, unsigned) { return constant; });
    EXPECT_LT(MaxDifference(output, expected, field->GetLargestPossibleRegion()), 1e-6f) << "separable " << separable;
  }
}

// Both cases leave the centre weight alone. Radius 0 has no neighbours; with variance 1e-12 a
// neighbour at 1 mm weighs exp(-1 / 2e-12), which underflows to 0. The output must then be the
// input's bytes, 5 * 4 * 3 = 60 vectors.
TEST(VectorBlurImageFilter, RadiusZeroAndTinyVarianceReturnTheInput)
{
  auto field = RandomField({ { 5, 4, 3 } }, UnitSpacing, 1);
  struct Case
  {
    itk::Size<3> radius;
    double       variance;
  };
  for (const Case & c : { Case { { { 0, 0, 0 } }, 1.0 }, Case { { { 2, 3, 1 } }, 1e-12 } })
  {
    for (bool separable : { true, false })
    {
      auto output = Blur(field, c.radius, c.variance, separable);
      EXPECT_EQ(std::memcmp(output->GetBufferPointer(), field->GetBufferPointer(), 60 * sizeof(VectorType)), 0)
        << "radius " << c.radius << ", variance " << c.variance << ", separable " << separable;
    }
  }
}

// An impulse shows the kernel itself. It sits at (5, 5, 3) and the radii 4, 4, 2 keep its spread
// within x and y 1 to 9 and z 1 to 5, so no weight is lost at a border and the sum must equal the
// impulse.
TEST(VectorBlurImageFilter, ImpulseSpreadsByPhysicalDistance)
{
  // Spacing 2 on z: an offset of k voxels along z weighs as much as 2k voxels along x.
  const double spacing[3] = { 1, 1, 2 };
  VectorType   v;
  v[0] = 1.0f, v[1] = -3.0f, v[2] = 0.5f;
  auto field =
    MakeField({ { 11, 11, 7 } },
              spacing,
              [&](unsigned x, unsigned y, unsigned z) { return x == 5 && y == 5 && z == 3 ? v : VectorType(0.0f); });
  for (bool separable : { true, false })
  {
    auto output = Blur(field, { { 4, 4, 2 } }, 2.0, separable);
    for (unsigned k = 1; k <= 2; ++k)
    {
      // k = 1 compares 2 voxels along x with 1 along z, both 2 mm away, and k = 2 does so at 4 mm.
      // The check against 0 below rules out that the two agree merely because the kernel did not
      // reach them.
      const VectorType alongX = output->GetPixel({ { 5 + 2 * k, 5, 3 } });
      const VectorType alongZ = output->GetPixel({ { 5, 5, 3 - k } });
      for (unsigned c = 0; c < 3; ++c)
      {
        EXPECT_NEAR(alongZ[c], alongX[c], 1e-7) << "k " << k;
        EXPECT_NE(alongZ[c], 0.0f);
      }
    }
    double sum[3] = { 0, 0, 0 };
    for (itk::SizeValueType i = 0; i < 11 * 11 * 7; ++i)
    {
      for (unsigned c = 0; c < 3; ++c)
      {
        sum[c] += output->GetBufferPointer()[i][c];
      }
    }
    for (unsigned c = 0; c < 3; ++c)
    {
      EXPECT_NEAR(sum[c], v[c], 1e-6) << "separable " << separable;
    }
    const double centre = output->GetPixel({ { 5, 5, 3 } })[0];
    const double once = output->GetPixel({ { 6, 5, 3 } })[0];
    // The ratio of neighbour to centre cancels the normalisation: at 1 mm and variance 2 it is
    // exp(-1 / (2 * 2)) = exp(-0.25) = 0.779.
    EXPECT_NEAR(once / centre, std::exp(-0.5 / 2.0), 1e-6) << "Gaussian profile, variance 2";
  }
}

// The one-dimensional passes against the direct box sum, on a random field where the kernel reaches
// past every border, on the whole image and on a requested region touching one border only.
TEST(VectorBlurImageFilter, SeparablePassesMatchTheDirectBoxSum)
{
  const double       spacing[3] = { 1.0, 0.8, 1.5 };
  auto               field = RandomField({ { 13, 11, 9 } }, spacing, 7);
  const itk::Size<3> radius { { 3, 2, 4 } };

  auto direct = Blur(field, radius, 2.0, false);
  auto separable = Blur(field, radius, 2.0, true);
  // The two modes add in a different order, so they agree within rounding and not bitwise. Runs of
  // one mode with different thread counts, below, must be identical.
  EXPECT_LT(MaxDifference(direct, separable, field->GetLargestPossibleRegion()), 2e-6f);

  auto oneThread = Blur(field, radius, 2.0, true, 1);
  auto threeThreads = Blur(field, radius, 2.0, true, 3);
  EXPECT_EQ(
    std::memcmp(oneThread->GetBufferPointer(), threeThreads->GetBufferPointer(), 13 * 11 * 9 * sizeof(VectorType)), 0);
  EXPECT_EQ(std::memcmp(oneThread->GetBufferPointer(), separable->GetBufferPointer(), 13 * 11 * 9 * sizeof(VectorType)),
            0);

  // Covers x 4 to 8, y 0 to 3 and z 3 to 8. With radius 3 along x the input needed is x 1 to 11,
  // inside the image, while along y and z the kernel is cut at the border.
  FieldType::RegionType part;
  part.SetIndex({ { 4, 0, 3 } });
  part.SetSize({ { 5, 4, 6 } });
  for (bool mode : { true, false })
  {
    auto partial = Blur(field, radius, 2.0, mode, 0, &part);
    // The buffer must hold the requested part and nothing more.
    EXPECT_EQ(partial->GetBufferedRegion(), part);
    EXPECT_LT(MaxDifference(partial, direct, part), 2e-6f) << "separable " << mode;
  }
}

// In place: the input's buffer becomes the output and holds exactly the values of the
// out-of-place blur, for any number of threads; lines of the last pass longer than one
// chunk of the scratch, radii beyond the image and a partial request (out of place) included.
TEST(VectorBlurImageFilter, InPlaceGivesTheOutOfPlaceBits)
{
  struct Case
  {
    itk::Size<3> Size;
    itk::Size<3> Radius;
    double       Spacing[3];
  };
  const Case cases[] = {
    { { { 13, 11, 9 } }, { { 3, 2, 4 } }, { 1.0, 0.8, 1.5 } },
    { { { 30, 25, 8 } }, { { 7, 7, 7 } }, { 1.0, 1.0, 1.0 } },
    { { { 5, 40, 4 } }, { { 1, 6, 9 } }, { 2.0, 0.5, 1.0 } },
  };
  for (const Case & c : cases)
  {
    const std::size_t bytes = c.Size[0] * c.Size[1] * c.Size[2] * sizeof(VectorType);
    auto              reference = Blur(RandomField(c.Size, c.Spacing, 3), c.Radius, 4.0, true, 1);
    for (unsigned workUnits : { 1u, 3u })
    {
      // A new field for each run, because the in-place filter overwrites it; the seed is that of
      // the reference, so both start from the same values.
      auto field = RandomField(c.Size, c.Spacing, 3);
      auto blur = BlurType::New();
      blur->SetInput(field);
      blur->SetRadius(c.Radius);
      blur->SetVariance(4.0);
      blur->SetNumberOfWorkUnits(workUnits);
      blur->InPlaceOn();
      blur->Update();
      // Equal addresses prove that the buffer was reused. The input still refers to it afterwards,
      // so the result can be read through field below.
      EXPECT_EQ(blur->GetOutput()->GetBufferPointer(), field->GetBufferPointer()) << c.Size;
      EXPECT_EQ(blur->GetOutput()->GetBufferedRegion(), field->GetLargestPossibleRegion());
      EXPECT_EQ(std::memcmp(reference->GetBufferPointer(), field->GetBufferPointer(), bytes), 0)
        << c.Size << " with " << workUnits << " work units";
    }
  }

  // A request for part of the image cannot share the buffer: the input stays as it was.
  auto                  field = RandomField({ { 13, 11, 9 } }, UnitSpacing, 5);
  // A second field from the same seed serves as the untouched original, both to prove that the
  // input was not written and as input of the comparison run.
  auto                  copy = RandomField({ { 13, 11, 9 } }, UnitSpacing, 5);
  FieldType::RegionType part;
  part.SetIndex({ { 4, 0, 3 } });
  part.SetSize({ { 5, 4, 6 } });
  auto blur = BlurType::New();
  blur->SetInput(field);
  blur->SetRadius({ { 2, 2, 2 } });
  blur->InPlaceOn();
  blur->UpdateOutputInformation();
  blur->GetOutput()->SetRequestedRegion(part);
  blur->GetOutput()->Update();
  EXPECT_EQ(blur->GetOutput()->GetBufferedRegion(), part);
  EXPECT_EQ(std::memcmp(copy->GetBufferPointer(), field->GetBufferPointer(), 13 * 11 * 9 * sizeof(VectorType)), 0);
  // The in-place filter above sets neither variance nor kernel mode, while this run passes 1.0 and
  // separable. The exact match therefore also holds the filter's defaults to these values.
  auto outOfPlace = Blur(copy, { { 2, 2, 2 } }, 1.0, true, 0, &part);
  EXPECT_EQ(MaxDifference(outOfPlace, blur->GetOutput(), part), 0.0f);
}

TEST(VectorBlurImageFilter, ErrorsNameTheFaultAndPrintShowsTheRadius)
{
  auto field = RandomField({ { 4, 4, 4 } }, UnitSpacing, 3);
  // NaN compares false with everything, so a check written as variance <= 0 would let it pass; it
  // has to be refused like the other two.
  for (double variance : { 0.0, -1.0, std::nan("") })
  {
    auto blur = BlurType::New();
    blur->SetInput(field);
    blur->SetVariance(variance);
    try
    {
      blur->Update();
      ADD_FAILURE() << "no exception for variance " << variance;
    }
    catch (const itk::ExceptionObject & e)
    {
      EXPECT_NE(std::string(e.GetDescription()).find("Variance must be positive"), std::string::npos);
    }
  }

  auto blur = BlurType::New();
  blur->SetInput(field);
  blur->SetRadius({ { 1, 1, 1 } });
  blur->UpdateOutputInformation();
  FieldType::RegionType outside;
  // The field has 4 voxels along x, so a region starting at 10 lies wholly outside it.
  outside.SetIndex({ { 10, 0, 0 } });
  outside.SetSize({ { 2, 2, 2 } });
  blur->GetOutput()->SetRequestedRegion(outside);
  try
  {
    // Calls the region negotiation directly, so the error has to arise there, before pixels are
    // computed. Location, description and the offending data object are all part of what callers
    // can rely on.
    blur->PropagateRequestedRegion(blur->GetOutput());
    ADD_FAILURE() << "no exception";
  }
  catch (const itk::InvalidRequestedRegionError & e)
  {
    EXPECT_EQ(std::string(e.GetLocation()), "VectorBlurImageFilter::GenerateInputRequestedRegion()");
    EXPECT_EQ(std::string(e.GetDescription()),
              "Requested region is (at least partially) outside the largest possible region.");
    EXPECT_EQ(e.GetDataObject(), field.GetPointer());
  }

  std::ostringstream printout;
  blur->Print(printout);
  EXPECT_NE(printout.str().find("Radius: [1, 1, 1]"), std::string::npos) << printout.str();
}

} // namespace
