#include "common/GMRESCycle.h"

#include <gtest/gtest.h>
#include <vnl/algo/vnl_qr.h>
#include <vnl/vnl_matrix.h>
#include <vnl/vnl_vector.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace
{

using Vector = std::vector<float>;

/** A dense n x n operator in single precision, each row summed left to right. */
struct DenseOperator
{
  unsigned n;
  Vector   a; // row-major

  Vector Apply(const Vector & x) const
  {
    Vector y(n);
    for (unsigned r = 0; r < n; ++r)
    {
      float sum = 0.0f;
      for (unsigned c = 0; c < n; ++c)
        sum += a[r * n + c] * x[c];
      y[r] = sum;
    }
    return y;
  }
  vnl_vector<float> operator()(const vnl_vector<float> & x) const
  {
    const Vector y = Apply(Vector(x.begin(), x.end()));
    return vnl_vector<float>(y.data(), n);
  }
};

/** Non-symmetric and badly conditioned: a Hilbert-like part that decays
 * along the rows, plus an upper triangle of slow waves. */
DenseOperator
IllConditioned(unsigned n)
{
  DenseOperator op { n, Vector(n * n) };
  for (unsigned r = 0; r < n; ++r)
    for (unsigned c = 0; c < n; ++c)
      op.a[r * n + c] =
        static_cast<float>(1.0 / (r + 2.0 * c + 1.0) + (c > r ? 0.3 * std::sin(0.7 * r + 1.9 * c) : 0.0));
  return op;
}

/** 1.5 I plus a non-symmetric rank-two part: the Krylov space is exhausted
 * after three directions, so the tolerance stops the cycle early. */
DenseOperator
IdentityPlusRankTwo(unsigned n)
{
  DenseOperator op { n, Vector(n * n) };
  for (unsigned r = 0; r < n; ++r)
    for (unsigned c = 0; c < n; ++c)
      op.a[r * n + c] = static_cast<float>((r == c ? 1.5 : 0.0) + 0.8 * std::cos(0.9 * r) * std::sin(1.1 * c + 0.2) +
                                           0.5 * (r + 1.0) / n * std::cos(2.3 * c));
  return op;
}

float
Dot(const Vector & a, const Vector & b)
{
  float sum = 0.0f;
  for (std::size_t k = 0; k < a.size(); ++k)
    sum += a[k] * b[k];
  return sum;
}

float
Norm(const Vector & a)
{
  return static_cast<float>(std::sqrt(static_cast<double>(Dot(a, a))));
}

/** One restarted cycle written out step by step in single precision, with
 * either Gram-Schmidt variant: classical takes every coefficient against w as
 * the operator returned it, modified against the partly orthogonalised
 * direction. The least-squares step uses the same QR solver as the cycle. */
Vector
ReferenceCycle(const DenseOperator & op,
               const Vector &        x0,
               const Vector &        b,
               unsigned              m,
               const GMRESCycleRules rules,
               bool                  modified,
               unsigned *            directions = nullptr)
{
  const unsigned n = op.n;
  Vector         r0 = b;
  if (Norm(x0) >= 1e-10f)
  {
    const Vector ax0 = op.Apply(x0);
    for (unsigned k = 0; k < n; ++k)
      r0[k] = b[k] - ax0[k];
  }
  const float beta = Norm(r0);
  if (beta == 0.0f || m < 2)
    return x0;

  std::vector<Vector> v(m, Vector(n, 0.0f));
  for (unsigned k = 0; k < n; ++k)
    v[0][k] = r0[k] / beta;
  vnl_matrix<float> h(m + 1, m, 0.0f);
  const float       tolerance = 0.001f * beta;
  vnl_vector<float> y;
  unsigned          used = m - 1;
  for (unsigned i = 1; i < m; ++i)
  {
    const Vector w = op.Apply(v[i - 1]);
    v[i] = w;
    for (unsigned j = 0; j < i; ++j)
    {
      h(j, i - 1) = Dot(modified ? v[i] : w, v[j]);
      for (unsigned k = 0; k < n; ++k)
        v[i][k] -= h(j, i - 1) * v[j][k];
    }
    h(i, i - 1) = Norm(v[i]);
    if (h(i, i - 1) >= rules.MinimumDirectionLength)
      for (unsigned k = 0; k < n; ++k)
        v[i][k] /= h(i, i - 1);

    const vnl_matrix<float> hi = h.extract(i + 1, i);
    const vnl_qr<float>     qr(hi);
    bool                    rankDeficient = false;
    for (unsigned k = 0; k < i; ++k)
      rankDeficient = rankDeficient || qr.R()(k, k) == 0.0f;
    if (rankDeficient)
    {
      used = i - 1;
      break;
    }
    vnl_vector<float> e(i + 1, 0.0f);
    e[0] = beta;
    y = qr.solve(e);
    float squared = 0.0f;
    for (unsigned r = 0; r <= i; ++r)
    {
      float row = 0.0f;
      for (unsigned c = 0; c < i; ++c)
        row += hi(r, c) * y[c];
      squared += (e[r] - row) * (e[r] - row);
    }
    const float measure =
      rules.CompareSquaredResidual ? squared : static_cast<float>(std::sqrt(static_cast<double>(squared)));
    if (measure < tolerance)
    {
      used = i;
      break;
    }
  }

  Vector x = x0;
  for (unsigned k = 0; k < used; ++k)
    for (unsigned r = 0; r < n; ++r)
      x[r] += y[k] * v[k][r];
  if (directions)
    *directions = used;
  return x;
}

bool
SameBits(const Vector & a, const vnl_vector<float> & b)
{
  return a.size() == b.size() && std::memcmp(a.data(), b.data_block(), a.size() * sizeof(float)) == 0;
}

bool
SameBits(const Vector & a, const Vector & b)
{
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

} // namespace

// The two solvers' rules on a badly conditioned operator (all directions
// used) and on one whose Krylov space closes after three directions (early
// stop), from a zero and from a non-zero start. Every case is chosen so that
// the modified variant ends on other bits: the cycle must reproduce the
// classical one exactly.
TEST(GMRESCycle, GramSchmidtIsClassicalBitForBit)
{
  const unsigned        n = 7;
  const GMRESCycleRules elasticity { 1e-20f, false };
  const GMRESCycleRules diffusion { std::numeric_limits<float>::denorm_min(), true };
  struct Case
  {
    const char *    name;
    DenseOperator   op;
    GMRESCycleRules rules;
    bool            zeroStart;
    unsigned        m;
    unsigned        directions;
  };
  const Case cases[] = {
    { "ill-conditioned, elasticity rules, zero start", IllConditioned(n), elasticity, true, 5, 4 },
    { "ill-conditioned, diffusion rules, non-zero start", IllConditioned(n), diffusion, false, 5, 4 },
    { "ill-conditioned, two directions", IllConditioned(n), elasticity, false, 3, 2 },
    { "rank two, elasticity rules, early stop", IdentityPlusRankTwo(n), elasticity, false, 6, 3 },
    { "rank two, diffusion rules, early stop", IdentityPlusRankTwo(n), diffusion, false, 6, 3 },
  };

  Vector b(n), start(n);
  for (unsigned k = 0; k < n; ++k)
  {
    b[k] = static_cast<float>(std::cos(1.3 * k) + 0.25);
    start[k] = static_cast<float>(0.1 * std::sin(2.1 * k + 0.4));
  }
  const vnl_vector<float> bv(b.data(), n);
  for (const Case & c : cases)
  {
    const Vector x0 = c.zeroStart ? Vector(n, 0.0f) : start;
    unsigned     directions = 0;
    const Vector classical = ReferenceCycle(c.op, x0, b, c.m, c.rules, false, &directions);
    const Vector modified = ReferenceCycle(c.op, x0, b, c.m, c.rules, true);
    ASSERT_EQ(directions, c.directions) << c.name;
    ASSERT_FALSE(SameBits(classical, modified)) << c.name << ": the fixture does not tell the variants apart";

    const vnl_vector<float> x = GMRESCycle(vnl_vector<float>(x0.data(), n), bv, c.m, c.op, c.rules);
    EXPECT_TRUE(SameBits(classical, x)) << c.name;
  }
}
