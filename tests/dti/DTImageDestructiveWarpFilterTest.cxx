#include "dti/DTImageDestructiveWarpFilter.h"

#include "TensorTestHelpers.h"

#include <gtest/gtest.h>
#include <vnl/algo/vnl_svd.h>

#include <cmath>
#include <cstring>
#include <functional>

namespace
{
using tensortest::Diagonal;
using tensortest::FromComponents;
using tensortest::MatrixType;
using tensortest::TensorImageType;
using tensortest::TensorNear;
using tensortest::ToolkitErrorText;

using FieldType = DTImageDestructiveWarpFilter::DisplacementFieldType;
using VectorType = FieldType::PixelType;

/** A field of n^3 voxels, unit spacing, origin (o, o, o), holding u(position) at every voxel. */
FieldType::Pointer
MakeField(unsigned int n, double o, const std::function<VectorType(const double *)> & u)
{
  auto                  field = FieldType::New();
  FieldType::RegionType region;
  region.SetSize({ { n, n, n } });
  field->SetRegions(region);
  field->Allocate();
  const double origin[3] = { o, o, o };
  field->SetOrigin(origin);
  for (unsigned int z = 0; z < n; ++z)
  {
    for (unsigned int y = 0; y < n; ++y)
    {
      for (unsigned int x = 0; x < n; ++x)
      {
        const double p[3] = { x + o, y + o, z + o };
        field->SetPixel({ { x, y, z } }, u(p));
      }
    }
  }
  return field;
}

FieldType::Pointer
ZeroField(unsigned int n)
{
  return MakeField(n, 0, [](const double *) { return VectorType(0.0f); });
}

/** A zero field on the grid of a tensor image. */
FieldType::Pointer
ZeroFieldLike(const TensorImageType * image)
{
  auto field = FieldType::New();
  field->SetRegions(image->GetLargestPossibleRegion());
  field->Allocate(true);
  field->SetOrigin(image->GetOrigin());
  field->SetSpacing(image->GetSpacing());
  return field;
}

/** u(p) = (A - I) p: a field whose gradient is A - I everywhere. */
FieldType::Pointer
LinearField(unsigned int n, double o, const MatrixType & a)
{
  return MakeField(n,
                   o,
                   [&a](const double * p)
                   {
                     VectorType v;
                     for (unsigned int r = 0; r < 3; ++r)
                     {
                       double sum = -p[r];
                       for (unsigned int c = 0; c < 3; ++c)
                       {
                         sum += a(r, c) * p[c];
                       }
                       v[r] = static_cast<float>(sum);
                     }
                     return v;
                   });
}

DiffusionTensor
VaryingTensor(unsigned x, unsigned y, unsigned z)
{
  return FromComponents(3 + x, 0.2 * y, -0.1 * z, 2 + 0.5 * y, 0.3, 1 + 0.25 * z);
}

TensorImageType::Pointer
Warp(const TensorImageType * input,
     const FieldType *       field,
     const FieldType *       inverse,
     bool                    normalize = false,
     double                  variance = 1.0,
     unsigned int            workUnits = 0)
{
  auto filter = DTImageDestructiveWarpFilter::New();
  filter->SetInput(input);
  filter->SetDeformationField(field);
  filter->SetInverseDeformationField(inverse);
  filter->SetNormalizeByMaxTrace(normalize);
  filter->SetJacobianVariance(variance);
  if (workUnits)
  {
    filter->SetNumberOfWorkUnits(workUnits);
  }
  filter->Update();
  return filter->GetOutput();
}

TEST(DTImageDestructiveWarpFilter, ZeroFieldOnlyNormalisesByTheLargestTrace)
{
  const double origin[3] = { -1, 2, 0.5 };
  auto         input = tensortest::MakeTensorImage(4, 3, 2, VaryingTensor, origin);
  auto         field = ZeroFieldLike(input);

  // With the zero inverse given, and with the inverse computed from the zero field.
  for (const FieldType * inverse : { static_cast<const FieldType *>(field), static_cast<const FieldType *>(nullptr) })
  {
    auto output = Warp(input, field, inverse, true);
    EXPECT_EQ(output->GetLargestPossibleRegion(), input->GetLargestPossibleRegion());
    EXPECT_EQ(output->GetOrigin(), input->GetOrigin());
    const double maxTrace = 3 + 3 + 2 + 1 + 1 + 0.25; // voxel (3, 2, 1)
    double       outputMax = 0.0;
    for (unsigned int v = 0; v < 24; ++v)
    {
      DiffusionTensor expected = input->GetBufferPointer()[v];
      expected /= maxTrace;
      EXPECT_TRUE(TensorNear(output->GetBufferPointer()[v], expected, 1e-6)) << "voxel " << v;
      outputMax = std::max(outputMax, output->GetBufferPointer()[v].GetTrace());
    }
    EXPECT_NEAR(outputMax, 1.0, 1e-6);
  }
}

// The inverse field lives on a larger grid around the small tensor image, so that its B-spline
// coefficients near the tensors are those of the unbounded linear field.
TEST(DTImageDestructiveWarpFilter, PureRotationReorientsWithoutDestruction)
{
  const double angle = 0.5;
  MatrixType   rotation(0.0f);
  rotation(0, 0) = rotation(1, 1) = static_cast<float>(std::cos(angle));
  rotation(0, 1) = static_cast<float>(-std::sin(angle));
  rotation(1, 0) = static_cast<float>(std::sin(angle));
  rotation(2, 2) = 1.0f;

  auto input = tensortest::MakeTensorImage(3, 3, 3, VaryingTensor);
  auto field = ZeroField(3);
  auto inverse = LinearField(31, -14, rotation);
  auto output = Warp(input, field, inverse);
  for (unsigned int v = 0; v < 27; ++v)
  {
    const MatrixType m = input->GetBufferPointer()[v].GetMatrix();
    DiffusionTensor  expected;
    expected.SetMatrix(rotation.transpose() * m * rotation);
    EXPECT_TRUE(TensorNear(output->GetBufferPointer()[v], expected, 1e-5)) << "voxel " << v;
    DiffusionTensor otherOrder;
    otherOrder.SetMatrix(rotation * m * rotation.transpose());
    EXPECT_FALSE(TensorNear(output->GetBufferPointer()[v], otherOrder, 1e-3)) << "voxel " << v;
  }
}

// A simple shear keeps the volume (J = 1): the tensors are only reoriented, by the orthogonal factor
// U V^T of F = U W V^T, here taken from the numerics library's general SVD.
TEST(DTImageDestructiveWarpFilter, ShearReorientsByThePolarRotation)
{
  MatrixType shear(0.0f);
  shear(0, 0) = shear(1, 1) = shear(2, 2) = 1.0f;
  shear(0, 1) = 0.4f;
  shear(2, 0) = -0.2f;

  vnl_matrix<double> f(3, 3);
  for (unsigned int r = 0; r < 3; ++r)
  {
    for (unsigned int c = 0; c < 3; ++c)
    {
      f(r, c) = shear(r, c);
    }
  }
  const vnl_svd<double>    svd(f);
  const vnl_matrix<double> polar = svd.U() * svd.V().transpose();
  MatrixType               rotation;
  for (unsigned int r = 0; r < 3; ++r)
  {
    for (unsigned int c = 0; c < 3; ++c)
    {
      rotation(r, c) = static_cast<float>(polar(r, c));
    }
  }

  auto input = tensortest::MakeTensorImage(2, 2, 2, VaryingTensor);
  auto output = Warp(input, ZeroField(2), LinearField(31, -14, shear));
  for (unsigned int v = 0; v < 8; ++v)
  {
    DiffusionTensor expected;
    expected.SetMatrix(rotation.transpose() * input->GetBufferPointer()[v].GetMatrix() * rotation);
    EXPECT_TRUE(TensorNear(output->GetBufferPointer()[v], expected, 1e-5)) << "voxel " << v;
  }
}

// Released after use, the inverse field is referenced by its owner alone once the
// warp has run, and the tensors are the same bits as with the field kept. The
// call before the output's allocation comes once the filter has let go of the
// field and before the output holds memory.
TEST(DTImageDestructiveWarpFilter, ReleasingTheInverseFieldKeepsTheResult)
{
  MatrixType shear(0.0f);
  shear(0, 0) = shear(1, 1) = shear(2, 2) = 1.0f;
  shear(0, 1) = 0.3f;
  auto input = tensortest::MakeTensorImage(3, 3, 3, VaryingTensor);
  auto field = ZeroField(3);
  auto inverse = LinearField(31, -14, shear);
  auto kept = Warp(input, field, inverse);

  auto filter = DTImageDestructiveWarpFilter::New();
  filter->SetInput(input);
  filter->SetDeformationField(field);
  filter->SetInverseDeformationField(inverse);
  filter->SetNormalizeByMaxTrace(false);
  filter->ReleaseInverseDeformationFieldOn();
  int calls = 0;
  filter->SetBeforeOutputAllocation([&] {
    ++calls;
    EXPECT_EQ(inverse->GetReferenceCount(), 1);
    EXPECT_EQ(filter->GetOutput()->GetBufferPointer(), nullptr);
  });
  filter->Update();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(filter->GetInverseDeformationField(), nullptr);
  EXPECT_EQ(inverse->GetReferenceCount(), 1);
  EXPECT_EQ(std::memcmp(kept->GetBufferPointer(), filter->GetOutput()->GetBufferPointer(), 27 * sizeof(DiffusionTensor)),
            0);
}

TEST(DTImageDestructiveWarpFilter, ExpansionPullsTheTensorTowardsIsotropy)
{
  const double a = 3, b = 2, c = 0.5;
  const double sigma = std::cbrt(2 * a * b * c) + 1e-10;
  struct Case
  {
    const char * name;
    double       jacobian;
    double       variance;
    double       weight; // 1: kept, 0: isotropic
  };
  const Case cases[] = {
    { "J = 3", 3, 1, std::exp(-1.0) },
    { "J = 3, variance 100", 3, 100, std::exp(-0.1) },
    { "J = 12: isotropic", 12, 1, 0 },
    { "J = 1.02: kept", 1.02, 1, 1 },
    { "J = 0.5 (compression): kept", 0.5, 1, 1 },
  };
  auto input = tensortest::MakeTensorImage(2, 2, 2, [&](unsigned, unsigned, unsigned) { return Diagonal(a, b, c); });
  auto field = ZeroField(2);
  for (const Case & k : cases)
  {
    const double scale = std::cbrt(k.jacobian);
    MatrixType   f(0.0f);
    f(0, 0) = f(1, 1) = f(2, 2) = static_cast<float>(scale);
    auto output = Warp(input, field, LinearField(31, -14, f), false, k.variance);

    // Log-Euclidean blend of commuting matrices: eigenvalue-wise weighted geometric mean.
    auto blend = [&](double lambda) { return std::pow(lambda, k.weight) * std::pow(sigma, 1 - k.weight); };
    const DiffusionTensor expected = Diagonal(blend(a), blend(b), blend(c));
    for (unsigned int v = 0; v < 8; ++v)
    {
      EXPECT_TRUE(TensorNear(output->GetBufferPointer()[v], expected, 2e-5)) << k.name << ", voxel " << v;
    }
  }
}

TEST(DTImageDestructiveWarpFilter, ANegativeDeterminantStillGivesTheIsotropicTarget)
{
  // Round-off can leave a tensor with floored eigenvalues a determinant just
  // below 0; here it is plainly negative. The cube root of twice a negative
  // number is NaN as a power: the target must be the isotropic tensor of
  // the clamped determinant (0 + 1e-10), not an all-zero tensor.
  auto input =
    tensortest::MakeTensorImage(2, 2, 2, [](unsigned, unsigned, unsigned) { return Diagonal(1.0, 1.0, -1e-3); });
  MatrixType f(0.0f);
  f(0, 0) = f(1, 1) = f(2, 2) = static_cast<float>(std::cbrt(12.0));
  for (double jacobianVariance : { 1.0, 4.0 })
  {
    // J = 12: fully isotropic with variance 1, a blend with variance 4 (w = 0.064).
    auto output = Warp(input, ZeroField(2), LinearField(31, -14, f), false, jacobianVariance);
    for (unsigned int v = 0; v < 8; ++v)
    {
      const DiffusionTensor tensor = output->GetBufferPointer()[v];
      for (unsigned int c = 0; c < 6; ++c)
      {
        EXPECT_TRUE(std::isfinite(tensor.GetComponent(c)));
      }
      if (jacobianVariance == 1.0)
      {
        EXPECT_TRUE(TensorNear(tensor, Diagonal(1e-10, 1e-10, 1e-10), 1e-16)) << "voxel " << v;
      }
      else
      {
        // A pull towards isotropy: the trace shrinks, it never grows.
        EXPECT_GT(tensor.GetComponent(0), 0.0);
        EXPECT_LT(tensor.GetComponent(0) + tensor.GetComponent(3) + tensor.GetComponent(5), 2.0);
      }
    }
  }
}

TEST(DTImageDestructiveWarpFilter, PositionsBeyondTheInverseFieldGetTheBackgroundTensor)
{
  auto input = tensortest::MakeTensorImage(3, 1, 1, VaryingTensor);
  // Voxel 0 stays, voxel 1 moves exactly onto the last centre, voxel 2 goes half a voxel beyond it.
  auto       field = ZeroFieldLike(input);
  VectorType toLast(0.0f);
  toLast[0] = 1.0f;
  VectorType beyond(0.0f);
  beyond[0] = 0.5f;
  field->SetPixel({ { 1, 0, 0 } }, toLast);
  field->SetPixel({ { 2, 0, 0 } }, beyond);
  auto inverse = ZeroFieldLike(input);

  auto output = Warp(input, field, inverse);
  EXPECT_TRUE(TensorNear(output->GetPixel({ { 0, 0, 0 } }), VaryingTensor(0, 0, 0), 1e-6));
  EXPECT_TRUE(TensorNear(output->GetPixel({ { 1, 0, 0 } }), VaryingTensor(2, 0, 0), 1e-6));
  EXPECT_EQ(output->GetPixel({ { 2, 0, 0 } }), DiffusionTensor::Background());
}

TEST(DTImageDestructiveWarpFilter, ThreadCountDoesNotChangeTheResult)
{
  // A radial push around the centre: expansion inside, compression around it, all three branches.
  const unsigned int n = 12;
  auto               input = tensortest::MakeTensorImage(n, n, n, VaryingTensor);
  auto               radial = [](double sign)
  {
    return [sign](const double * p)
    {
      VectorType v;
      double     r2 = 0.0;
      for (unsigned int a = 0; a < 3; ++a)
      {
        r2 += (p[a] - 5.5) * (p[a] - 5.5);
      }
      for (unsigned int a = 0; a < 3; ++a)
      {
        v[a] = static_cast<float>(sign * 2.0 * (p[a] - 5.5) * std::exp(-r2 / 8.0));
      }
      return v;
    };
  };
  auto field = MakeField(n, 0, radial(-1));
  auto inverse = MakeField(n, 0, radial(1));

  auto one = Warp(input, field, inverse, false, 1.0, 1);
  auto many = Warp(input, field, inverse, false, 1.0, 5);
  EXPECT_EQ(std::memcmp(one->GetBufferPointer(), many->GetBufferPointer(), n * n * n * sizeof(DiffusionTensor)), 0);

  unsigned int changed = 0;
  for (unsigned int v = 0; v < n * n * n; ++v)
  {
    changed += TensorNear(one->GetBufferPointer()[v], input->GetBufferPointer()[v], 1e-3) ? 0 : 1;
  }
  EXPECT_GT(changed, n * n) << "the warp must actually do something";
}

TEST(DTImageDestructiveWarpFilter, ErrorsAndTheQuietReturnWithoutInput)
{
  auto filter = DTImageDestructiveWarpFilter::New();
  EXPECT_NO_THROW(filter->Update());
  EXPECT_EQ(filter->GetOutput()->GetBufferPointer(), nullptr);

  auto input = tensortest::MakeTensorImage(2, 2, 2, VaryingTensor);
  filter->SetInput(input);
  try
  {
    filter->Update();
    FAIL() << "no exception";
  }
  catch (const itk::ExceptionObject & e)
  {
    EXPECT_EQ(std::string(e.GetDescription()),
              ToolkitErrorText("ImageToImageFilter", filter.GetPointer(), "No deformation  field defined"));
  }

  filter->SetDeformationField(ZeroField(2));
  filter->SetJacobianVariance(0.0);
  EXPECT_THROW(filter->Update(), itk::ExceptionObject);

  filter->SetJacobianVariance(1.0);
  filter->SetDeformationField(ZeroField(1));
  EXPECT_THROW(filter->Update(), itk::ExceptionObject) << "a field smaller than the tensor image";
}

} // namespace
