/*
 * Checks the tensor type, the matrix logarithm and exponential, and the log-Euclidean mean against
 * values worked out by hand. The tensor tests cover storage, the replacement of non-finite input
 * by zero, and the flooring of eigenvalues. The global allocation operators are replaced for the
 * whole program, and the last test reads their counter around a loop of per-voxel calls. Rotated
 * inputs are built as r * D * r.transpose(), which makes the expected eigenvalues and eigenvectors
 * known in advance.
 */
#include "dti/DiffusionTensor.h"
#include "dti/DTImageInterpolator.h"
#include "dti/TensorFunctions.h"

#include "TensorTestHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

// Counts heap allocations of this test program, to show that the per-voxel tensor operations need none.
namespace
{
std::atomic<long> g_Allocations { 0 };
}

// Takes the place of the global operator new, so allocations made inside the libraries through it
// are counted too. The counter is atomic because other threads may allocate at the same time.
void *
operator new(std::size_t size)
{
  ++g_Allocations;
  // malloc(0) may return null, which would look like a failed allocation here, so an empty request
  // asks for one byte.
  if (void * p = std::malloc(size ? size : 1))
  {
    return p;
  }
  throw std::bad_alloc();
}
// Both delete forms must release with free, because the memory comes from malloc above. The
// compiler may pick the sized form below, so replacing just one of them would mix two allocators.
void
operator delete(void * p) noexcept
{
  std::free(p);
}
void
operator delete(void * p, std::size_t) noexcept
{
  std::free(p);
}

namespace
{
using tensortest::Diagonal;
using tensortest::FromComponents;
using tensortest::MatrixType;
using tensortest::TensorNear;

// Smallest eigenvalue ForcePositiveDefinite leaves, and the diagonal of a default tensor.
constexpr float Floor = 1e-20f;
const double    NaN = std::numeric_limits<double>::quiet_NaN();
const double    Inf = std::numeric_limits<double>::infinity();

// Rodrigues' formula for a turn by angle (radians) about the axis (ax, ay, az). The axis is
// normalised first, so (1, 2, 3) may be passed as it is, but it must not be zero.
MatrixType
Rotation(double angle, double ax, double ay, double az)
{
  const double n = std::sqrt(ax * ax + ay * ay + az * az);
  ax /= n, ay /= n, az /= n;
  const double c = std::cos(angle), s = std::sin(angle), t = 1.0 - c;
  MatrixType   r;
  r(0, 0) = t * ax * ax + c, r(0, 1) = t * ax * ay - s * az, r(0, 2) = t * ax * az + s * ay;
  r(1, 0) = t * ax * ay + s * az, r(1, 1) = t * ay * ay + c, r(1, 2) = t * ay * az - s * ax;
  r(2, 0) = t * ax * az - s * ay, r(2, 1) = t * ay * az + s * ax, r(2, 2) = t * az * az + c;
  return r;
}

MatrixType
DiagonalMatrix(double a, double b, double c)
{
  return Diagonal(a, b, c).GetMatrix();
}

void
ExpectMatrixNear(const MatrixType & actual, const MatrixType & expected, double tolerance)
{
  // A tolerance of 0 demands equal elements; the special cases of the mean below use that.
  for (unsigned int r = 0; r < 3; ++r)
  {
    for (unsigned int c = 0; c < 3; ++c)
    {
      EXPECT_NEAR(actual(r, c), expected(r, c), tolerance) << "element (" << r << ", " << c << ")";
    }
  }
}

TEST(DiffusionTensor, DefaultIsTheFloorTimesIdentityAndMatrixIsSymmetric)
{
  EXPECT_EQ(DiffusionTensor(), FromComponents(Floor, 0, 0, Floor, 0, Floor));
  // Components run row by row along the upper triangle, so 0, 3 and 5 are the diagonal.
  for (unsigned int i : { 0u, 3u, 5u })
  {
    EXPECT_EQ(DiffusionTensor().GetComponent(i), Floor);
  }

  const MatrixType m = FromComponents(1, 2, 3, 4, 5, 6).GetMatrix();
  const float      expected[3][3] = { { 1, 2, 3 }, { 2, 4, 5 }, { 3, 5, 6 } };
  for (unsigned int r = 0; r < 3; ++r)
  {
    for (unsigned int c = 0; c < 3; ++c)
    {
      EXPECT_EQ(m(r, c), expected[r][c]);
    }
  }

  // SetMatrix reads the upper triangle only.
  MatrixType upper(0.0f);
  upper(0, 0) = 1, upper(0, 1) = 2, upper(0, 2) = 3, upper(1, 1) = 4, upper(1, 2) = 5, upper(2, 2) = 6;
  upper(1, 0) = -7, upper(2, 0) = -8, upper(2, 1) = -9;
  DiffusionTensor t;
  t.SetMatrix(upper);
  EXPECT_EQ(t, FromComponents(1, 2, 3, 4, 5, 6));
}

TEST(DiffusionTensor, NonFiniteValuesAreStoredAsZero)
{
  DiffusionTensor t = FromComponents(NaN, Inf, -Inf, 2, 1e300, 3);
  EXPECT_EQ(t, FromComponents(0, 0, 0, 2, 0, 3)) << "1e300 overflows float and must not become infinity";

  MatrixType m = DiagonalMatrix(1, 2, 3);
  // Element (0, 1) is stored as component 1 and element (2, 2) as component 5, which are the two
  // zeros expected below.
  m(0, 1) = static_cast<float>(NaN);
  m(2, 2) = static_cast<float>(Inf);
  t.SetMatrix(m);
  EXPECT_EQ(t, FromComponents(1, 0, 0, 2, 0, 0));

  EXPECT_EQ(DiffusionTensor::Isotropic(NaN), FromComponents(0, 0, 0, 0, 0, 0));
}

TEST(DiffusionTensor, DivisionScalesEveryComponent)
{
  DiffusionTensor t = FromComponents(2, -4, 6, 8, 10, 12);
  t /= 2.0;
  EXPECT_EQ(t, FromComponents(1, -2, 3, 4, 5, 6));
}

TEST(DiffusionTensor, ForcePositiveDefiniteFloorsEigenvaluesInTheSameEigenvectors)
{
  struct Case
  {
    const char *    name;
    DiffusionTensor input;
    DiffusionTensor expected;
  };
  const Case cases[] = {
    { "negative definite", Diagonal(-1, -1, -1), DiffusionTensor() },
    { "zero (non-finite input)", FromComponents(NaN, NaN, Inf, NaN, -Inf, NaN), DiffusionTensor() },
    { "eigenvalues 1, 0, -1", Diagonal(1, 0, -1), Diagonal(1, Floor, Floor) },
    { "positive definite", FromComponents(3, 0.5, -0.25, 2, 0.1, 1), FromComponents(3, 0.5, -0.25, 2, 0.1, 1) },
  };
  for (const Case & c : cases)
  {
    DiffusionTensor t = c.input;
    t.ForcePositiveDefinite();
    EXPECT_TRUE(TensorNear(t, c.expected, 1e-6)) << c.name;
    for (unsigned int i : { 0u, 3u, 5u })
    {
      // TensorNear scales its tolerance by the largest diagonal. For the eigenvalues 1, 0, -1 that
      // is 1e-6, which cannot tell 1e-20 from 0, so the floor needs a check of its own. The factor
      // 0.99 leaves room for float rounding.
      EXPECT_GE(t.GetComponent(i), 0.99f * Floor) << c.name;
    }
  }

  // Rotated (1, 0, -1): the unit eigenvalue and its eigenvector survive, the others are floored.
  const MatrixType r = Rotation(0.7, 1, 2, 3);
  DiffusionTensor  t;
  // Column i of r becomes the eigenvector of the i-th diagonal value, so the eigenvalue 1 belongs
  // to column 0.
  t.SetMatrix(r * DiagonalMatrix(1, 0, -1) * r.transpose());
  t.ForcePositiveDefinite();
  const SymmetricEigensystem eigen(t.GetMatrix());
  // The eigenvalues come in ascending order, which puts the surviving 1 at index 2.
  EXPECT_NEAR(eigen.Eigenvalues[2], 1.0, 1e-6);
  EXPECT_NEAR(eigen.Eigenvalues[1], 0.0, 1e-6);
  EXPECT_NEAR(eigen.Eigenvalues[0], 0.0, 1e-6);
  double alignment = 0.0;
  for (unsigned int i = 0; i < 3; ++i)
  {
    // Dot product of the found eigenvector with column 0 of r. An eigenvector's sign is arbitrary,
    // so the absolute value is compared with 1.
    alignment += eigen.V(i, 2) * r(i, 0);
  }
  EXPECT_NEAR(std::abs(alignment), 1.0, 1e-6);
}

TEST(TensorFunctions, LogAndExpActOnTheEigenvalues)
{
  const MatrixType r = Rotation(0.4, 0, 1, 1);
  const MatrixType m = r * DiagonalMatrix(0.5, 2, 4) * r.transpose();
  ExpectMatrixNear(TensorLog(m), r * DiagonalMatrix(std::log(0.5), std::log(2.0), std::log(4.0)) * r.transpose(), 1e-6);
  ExpectMatrixNear(TensorExp(TensorLog(m)), m, 1e-5);

  // A zero eigenvalue is taken as 1e-10; an exponential beyond float range becomes 0.
  ExpectMatrixNear(TensorLog(DiagonalMatrix(1, 0, 2)), DiagonalMatrix(0, std::log(1e-10), std::log(2.0)), 1e-5);
  ExpectMatrixNear(TensorExp(DiagonalMatrix(0, 100, 1)), DiagonalMatrix(1, 0, std::exp(1.0)), 1e-6);
}

TEST(TensorFunctions, LogEuclideanMeanSpecialCases)
{
  const MatrixType background = DiffusionTensor::Background().GetMatrix();
  // A count of zero or a null weight array gives the background tensor exactly.
  ExpectMatrixNear(LogEuclideanMean(nullptr, nullptr, 0), background, 0);
  const MatrixType a = DiagonalMatrix(1, 4, 9);
  const double     one = 1.0;
  ExpectMatrixNear(LogEuclideanMean(&a, &one, 0), background, 0);
  ExpectMatrixNear(LogEuclideanMean(&a, nullptr, 2), background, 0);

  // One matrix comes back untouched, even when it is not positive definite.
  const MatrixType indefinite = DiagonalMatrix(-1, 0, 2);
  // Weighting the logarithm by 10 would turn the eigenvalue 2 into 2^10 = 1024; the matrix is
  // expected back with its 2.
  const double     weightTen = 10.0;
  ExpectMatrixNear(LogEuclideanMean(&indefinite, &weightTen, 1), indefinite, 0);

  const MatrixType r = Rotation(1.1, 3, -1, 2);
  const MatrixType b = r * DiagonalMatrix(0.5, 2, 8) * r.transpose();
  struct Case
  {
    const char * name;
    MatrixType   first, second;
    double       w0, w1;
    MatrixType   expected;
  };
  // For commuting matrices the mean of the logarithms is the root of the product: sqrt(1 * 4) = 2,
  // sqrt(4 * 1) = 2 and sqrt(9 * 1) = 3.
  const Case cases[] = {
    { "equal matrices, weights 0.5 and 0.5", b, b, 0.5, 0.5, b },
    { "weights 1 and 0", b, a, 1.0, 0.0, b },
    { "geometric mean of commuting matrices", a, DiagonalMatrix(4, 1, 1), 0.5, 0.5, DiagonalMatrix(2, 2, 3) },
  };
  for (const Case & c : cases)
  {
    const MatrixType pair[2] = { c.first, c.second };
    const double     weights[2] = { c.w0, c.w1 };
    SCOPED_TRACE(c.name);
    ExpectMatrixNear(LogEuclideanMean(pair, weights, 2), c.expected, 2e-5);
  }
}

TEST(TensorFunctions, PerVoxelOperationsDoNotTouchTheHeap)
{
  auto image = tensortest::MakeTensorImage(
    2, 2, 2, [](unsigned x, unsigned y, unsigned z) { return FromComponents(1 + x, 0.1, 0.2 * y, 2, 0.05 * z, 3); });
  DTImageInterpolator interpolator;
  interpolator.SetInputImage(image);
  const MatrixType pair[2] = { DiagonalMatrix(1, 2, 3), DiagonalMatrix(2, 2, 2) };
  const double     weights[2] = { 0.3, 0.7 };
  const double     position[3] = { 0.3, 0.6, 0.2 };

  float      sink = 0.0f;
  // Read after the image, the interpolator and the matrices are set up, since building those may
  // allocate.
  const long before = g_Allocations.load();
  for (int i = 0; i < 100; ++i)
  {
    DiffusionTensor t = FromComponents(1, 2, 3, 4, 5, 6 + i);
    t.ForcePositiveDefinite();
    // Summing the results and testing the sum afterwards keeps the optimiser from dropping the
    // calls under test.
    sink += t.GetComponent(0);
    sink += TensorLog(pair[0])(0, 0) + TensorExp(pair[1])(1, 1);
    sink += LogEuclideanMean(pair, weights, 2)(2, 2);
    sink += interpolator.Evaluate(position).GetComponent(3);
  }
  EXPECT_EQ(g_Allocations.load() - before, 0);
  EXPECT_TRUE(std::isfinite(sink));
}

} // namespace
