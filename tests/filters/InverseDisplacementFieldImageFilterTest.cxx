#include "filters/InverseDisplacementFieldImageFilter.h"

#include <gtest/gtest.h>
#include <itkIterativeInverseDisplacementFieldImageFilter.h>
#include <itkMultiThreaderBase.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

using FieldType = InverseDisplacementFieldImageFilter::FieldType;
using VectorType = FieldType::PixelType;

FieldType::Pointer
MakeField(long                                                      nx,
          long                                                      ny,
          long                                                      nz,
          double                                                    spacing[3],
          double                                                    origin[3],
          const std::function<VectorType(double, double, double)> & displacement)
{
  auto                  field = FieldType::New();
  FieldType::RegionType region;
  region.SetSize({ { static_cast<itk::SizeValueType>(nx),
                     static_cast<itk::SizeValueType>(ny),
                     static_cast<itk::SizeValueType>(nz) } });
  field->SetRegions(region);
  field->SetSpacing(spacing);
  field->SetOrigin(origin);
  field->Allocate();
  for (long z = 0; z < nz; ++z)
  {
    for (long y = 0; y < ny; ++y)
    {
      for (long x = 0; x < nx; ++x)
      {
        field->SetPixel(
          { { x, y, z } },
          displacement(origin[0] + x * spacing[0], origin[1] + y * spacing[1], origin[2] + z * spacing[2]));
      }
    }
  }
  return field;
}

FieldType::Pointer
ToolkitInverse(const FieldType * field, unsigned iterations, double stop)
{
  auto reference = itk::IterativeInverseDisplacementFieldImageFilter<FieldType, FieldType>::New();
  reference->SetInput(field);
  reference->SetNumberOfIterations(iterations);
  reference->SetStopValue(stop);
  reference->Update();
  return reference->GetOutput();
}

FieldType::Pointer
FlatInverse(const FieldType * field, unsigned iterations, double stop, bool wide = true)
{
  auto filter = InverseDisplacementFieldImageFilter::New();
  filter->SetInput(field);
  filter->SetNumberOfIterations(iterations);
  filter->SetStopValue(stop);
  filter->SetWideVectors(wide);
  filter->Update();
  return filter->GetOutput();
}

std::size_t
CountBitDifferences(const FieldType * a, const FieldType * b)
{
  EXPECT_EQ(a->GetBufferedRegion(), b->GetBufferedRegion());
  const std::size_t n = a->GetBufferedRegion().GetNumberOfPixels();
  std::size_t       differences = 0;
  for (std::size_t i = 0; i < n; ++i)
  {
    differences += std::memcmp(&a->GetBufferPointer()[i], &b->GetBufferPointer()[i], sizeof(VectorType)) != 0;
  }
  return differences;
}

/** The push of a growing mass: radial, up to about 4 mm, fading over 12 mm,
 * with a slight twist. */
VectorType
MassPush(double x, double y, double z)
{
  const double dx = x - 30.0, dy = y - 28.0, dz = z - 24.0;
  const double r2 = dx * dx + dy * dy + dz * dz;
  const double a = 0.35 * std::exp(-r2 / (2.0 * 144.0));
  VectorType   v;
  v[0] = static_cast<float>(a * dx - 0.1 * a * dy);
  v[1] = static_cast<float>(a * dy + 0.1 * a * dx);
  v[2] = static_cast<float>(a * dz);
  return v;
}

struct FieldCase
{
  const char *                                      Name;
  long                                              Size[3];
  double                                            Spacing[3];
  double                                            Origin[3];
  std::function<VectorType(double, double, double)> Displacement;
  unsigned                                          Iterations;
  double                                            Stop;
  /** Grid direction: a rotation about z by this angle (radians), the x axis
   * then flipped when FlipX is set. */
  double Rotation = 0.0;
  bool   FlipX = false;
};

VectorType
Constant(float x, float y, float z)
{
  VectorType v;
  v[0] = x;
  v[1] = y;
  v[2] = z;
  return v;
}

/** Alternating along x: the first guess of every row's end voxels lands
 * outside the field, so their searches inherit the error of the voxel before,
 * which a short search leaves large. */
VectorType
Oscillation(double x, double y, double z)
{
  const long i = static_cast<long>(std::lround(x));
  return Constant(i % 2 == 0 ? -1.0f : 1.0f,
                  (i % 3 == 2 ? 2.5f : 0.0f) + 0.1f * static_cast<float>(y),
                  0.05f * static_cast<float>(z));
}

/** Near-zero in y: the first guess of the row y = 0 lies a hair below the
 * grid's first index, where the floor of the index gives 0 and the upper
 * weight comes out negative. */
VectorType
HairBelowTheOrigin(double x, double, double)
{
  return Constant(0.2f + 0.05f * static_cast<float>(x), 1e-20f, 0.0f);
}

} // namespace

// A realistic push, the settings of the mass effect and of the tensor warp, and
// edge fields: zero, a shift that carries most starts out of the field (the
// error is then inherited from the voxel before), anisotropic spacing with an
// origin off zero, a field of one slice, and no iterations (the first guess).
// Each with the trials' sums in vectors and in scalars.
TEST(InverseDisplacementFieldImageFilter, EqualsTheToolkitInverseBitForBit)
{
  const std::vector<FieldCase> cases = {
    { "mass push, mass-effect settings", { 30, 28, 24 }, { 2, 2, 2 }, { 0, 0, 0 }, MassPush, 100, 0.001 },
    { "mass push, tensor-warp settings", { 30, 28, 24 }, { 2, 2, 2 }, { 0, 0, 0 }, MassPush, 50, 0.01 },
    { "zero field",
      { 9, 8, 7 },
      { 1, 1, 1 },
      { 0, 0, 0 },
      [](double, double, double) { return Constant(0, 0, 0); },
      20,
      0.001 },
    { "shift out of the field",
      { 9, 8, 7 },
      { 1, 1, 1 },
      { 0, 0, 0 },
      [](double x, double, double) { return Constant(x > 3 ? 6.5f : 0.0f, 0.0f, 0.25f); },
      20,
      0.001 },
    { "oscillation that starts border voxels outside", { 10, 7, 6 }, { 1, 1, 1 }, { 0, 0, 0 }, Oscillation, 3, 0.0 },
    { "anisotropic, off-origin",
      { 16, 14, 10 },
      { 0.8, 1.1, 2.5 },
      { -7.3, 12.1, 3.4 },
      [](double x, double y, double z) { return MassPush(x + 25.0, y + 16.0, z + 12.0); },
      30,
      0.0 },
    { "one slice",
      { 20, 18, 1 },
      { 2, 2, 2 },
      { 0, 0, 0 },
      [](double x, double y, double) { return MassPush(x, y, 24.0); },
      40,
      0.001 },
    { "first guess only", { 30, 28, 24 }, { 2, 2, 2 }, { 0, 0, 0 }, MassPush, 0, 0.001 },
    // Grids whose axes are not the world's: flipped (index and point matrices
    // still diagonal) and oblique (full matrices).
    { "flipped x, anisotropic",
      { 16, 14, 10 },
      { 1.5, 1.1, 2.5 },
      { 22.0, 1.0, 0.5 },
      MassPush,
      30,
      0.001,
      0.0,
      true },
    { "oblique", { 16, 14, 10 }, { 2, 2, 2 }, { 8.0, -6.0, 4.0 }, MassPush, 30, 0.001, 0.4 },
    // Cases the vector sums hand to the scalar one: cells whose last corner is
    // the buffer's last voxel (the push centred on the far corner), negative
    // weights, values that are not numbers (the whole field then), and a flat
    // z component, whose trials lie on z planes (zero overlaps, weight totals
    // of exactly 1 before the last corner).
    { "push at the far corner", { 12, 11, 10 }, { 2, 2, 2 }, { 8.0, 8.0, 6.0 }, MassPush, 30, 0.001 },
    { "one voxel across x", { 1, 12, 10 }, { 2, 2, 2 }, { 30.0, 8.0, 6.0 }, MassPush, 30, 0.001 },
    { "index a hair below the first", { 9, 8, 7 }, { 1, 1, 1 }, { 0, 0, 0 }, HairBelowTheOrigin, 20, 0.0 },
    { "not a number in the push",
      { 16, 14, 10 },
      { 2, 2, 2 },
      { 14.0, 12.0, 14.0 },
      [](double x, double y, double z)
      { return x == 30.0 && y == 28.0 && z == 24.0 ? Constant(NAN, 0.0f, 0.0f) : MassPush(x, y, z); },
      30,
      0.001 },
    { "flat in z, flipped x",
      { 16, 14, 10 },
      { 1.0, 1.5, 2.0 },
      { 14.0, 12.0, 14.0 },
      [](double x, double y, double z)
      {
        VectorType v = MassPush(x, y, z);
        v[2] = 0.0f;
        return v;
      },
      30,
      0.001,
      0.0,
      true },
  };
  for (const FieldCase & c : cases)
  {
    double             spacing[3] = { c.Spacing[0], c.Spacing[1], c.Spacing[2] };
    double             origin[3] = { c.Origin[0], c.Origin[1], c.Origin[2] };
    FieldType::Pointer field = MakeField(c.Size[0], c.Size[1], c.Size[2], spacing, origin, c.Displacement);
    if (c.Rotation != 0.0 || c.FlipX)
    {
      // The field's values stay where they are in the buffer; only the
      // index-to-point mapping changes, which both filters follow.
      FieldType::DirectionType direction;
      direction.SetIdentity();
      direction(0, 0) = std::cos(c.Rotation) * (c.FlipX ? -1.0 : 1.0);
      direction(1, 0) = std::sin(c.Rotation) * (c.FlipX ? -1.0 : 1.0);
      direction(0, 1) = -std::sin(c.Rotation);
      direction(1, 1) = std::cos(c.Rotation);
      field->SetDirection(direction);
    }
    const FieldType::Pointer reference = ToolkitInverse(field, c.Iterations, c.Stop);
    for (bool wide : { true, false })
    {
      EXPECT_EQ(CountBitDifferences(FlatInverse(field, c.Iterations, c.Stop, wide), reference), 0u)
        << c.Name << (wide ? ", vector sums" : ", scalar sums");
    }
  }
}

// Every slice but the first begins with a voxel whose start lies outside the
// field while one trial lies inside: it inherits the error the last voxel of
// the slice before ends with (2 mm, left by a planar shear the one iteration
// cannot undo), and that inherited error decides whether the trial (1.2 mm) is
// taken. Any thread count must see the same.
TEST(InverseDisplacementFieldImageFilter, DoesNotDependOnTheThreads)
{
  double                   spacing[3] = { 1, 1, 1 };
  double                   origin[3] = { 0, 0, 0 };
  const FieldType::Pointer field = MakeField(8,
                                             6,
                                             5,
                                             spacing,
                                             origin,
                                             [](double x, double y, double)
                                             {
                                               if (y >= 4)
                                                 return Constant(0.0f, 3.0f, 0.0f);
                                               if (y == 0 && x == 0)
                                                 return Constant(-1.0f, 0.0f, 0.0f);
                                               if (y == 0 && x == 1)
                                                 return Constant(1.2f, 0.0f, 0.0f);
                                               return Constant(0.0f, 0.0f, 0.0f);
                                             });
  const FieldType::Pointer reference = ToolkitInverse(field, 1, 0.0);
  const unsigned           saved = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  for (unsigned threads : { 1u, 2u, 7u })
  {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
    EXPECT_EQ(CountBitDifferences(FlatInverse(field, 1, 0.0), reference), 0u) << threads << " threads";
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(saved);
  // The inherited error matters: the first voxel of slice 1 moved to the trial.
  EXPECT_FLOAT_EQ(reference->GetPixel({ { 0, 0, 1 } })[0], -0.2f);
}
