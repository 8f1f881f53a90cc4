#ifndef quellix_common_GMRESCycle_h
#define quellix_common_GMRESCycle_h

#include <vnl/algo/vnl_qr.h>
#include <vnl/vnl_matrix.h>
#include <vnl/vnl_vector.h>

#include <vector>

/** How a restarted GMRES cycle normalises its Krylov directions and when it
 * stops: the elasticity and the diffusion solvers differ in both. */
struct GMRESCycleRules
{
  /** A new direction is divided by its length only when that length is at
   * least this value (the smallest positive float for "when it is not 0"). */
  float MinimumDirectionLength;
  /** Stop on the squared least-squares residual below the (unsquared)
   * tolerance instead of on the residual itself. */
  bool CompareSquaredResidual;
};

/** One restarted GMRES cycle for A x = b from x0 with at most m - 1 Krylov
 * directions, in single precision: classical Gram-Schmidt (every coefficient
 * taken against the new direction as the operator returned it), the small
 * least-squares problem solved by QR, relative tolerance 0.001.
 *
 * A start of length below 1e-10 counts as zero (r0 = b without applying A);
 * a caller that already holds A x0 passes it as `appliedStart`, which then
 * takes the place of that product (the same bits, one product fewer);
 * a zero residual returns x0. A zero on R's diagonal means the new direction
 * added nothing (A maps the Krylov space into itself, or vanishes on it): the
 * least-squares system then has no unique solution and the QR solver would
 * return an arbitrary one, so the cycle ends with the previous step. */
template <class TOperator>
vnl_vector<float>
GMRESCycle(const vnl_vector<float> & x0, const vnl_vector<float> & b, unsigned m, TOperator && apply,
           const GMRESCycleRules & rules, const vnl_vector<float> * appliedStart = nullptr)
{
  const vnl_vector<float> r0 = x0.two_norm() >= 1e-10f
                                 ? vnl_vector<float>(b - (appliedStart != nullptr ? *appliedStart : apply(x0)))
                                 : b;
  const float             beta = r0.two_norm();
  if (beta == 0.0f || m < 2)
  {
    return x0;
  }

  std::vector<vnl_vector<float>> basis(m);
  basis[0] = r0 / beta;
  vnl_matrix<float> h(m + 1, m, 0.0f);
  const float       tolerance = 0.001f * beta;

  vnl_vector<float> y;
  unsigned          used = m - 1;
  for (unsigned i = 1; i < m; ++i)
  {
    const vnl_vector<float> w = apply(basis[i - 1]);
    basis[i] = w;
    for (unsigned j = 0; j < i; ++j)
    {
      h(j, i - 1) = dot_product(w, basis[j]);
      basis[i] -= h(j, i - 1) * basis[j];
    }
    h(i, i - 1) = basis[i].two_norm();
    if (h(i, i - 1) >= rules.MinimumDirectionLength)
    {
      basis[i] /= h(i, i - 1);
    }

    const vnl_matrix<float>   hi = h.extract(i + 1, i);
    const vnl_qr<float>       qr(hi);
    const vnl_matrix<float> & r = qr.R();
    bool                      rankDeficient = false;
    for (unsigned k = 0; k < i; ++k)
    {
      rankDeficient = rankDeficient || r(k, k) == 0.0f;
    }
    if (rankDeficient)
    {
      used = i - 1;
      break;
    }
    vnl_vector<float> e(i + 1, 0.0f);
    e[0] = beta;
    y = qr.solve(e);
    const vnl_vector<float> residual = e - hi * y;
    const float measure = rules.CompareSquaredResidual ? residual.squared_magnitude() : residual.two_norm();
    if (measure < tolerance)
    {
      used = i;
      break;
    }
  }

  vnl_vector<float> x = x0;
  for (unsigned k = 0; k < used; ++k)
  {
    x += y[k] * basis[k];
  }
  return x;
}

#endif
