/*
 * Rebuilds a symmetric matrix from its eigensystem after mapping each eigenvalue through log or
 * exp, and averages matrices by summing weighted logarithms before one exponential.
 */
#include "dti/TensorFunctions.h"

#include <algorithm>
#include <cmath>

namespace
{
inline float
FiniteOrZero(double value)
{
  const float stored = static_cast<float>(value);
  // Tested after narrowing, as 1e39 is a finite double but overflows a float to infinity.
  return std::isfinite(stored) ? stored : 0.0f;
}
} // namespace

TensorMatrixType
TensorLog(const TensorMatrixType & matrix)
{
  SymmetricEigensystem eigen(matrix);
  for (unsigned int i = 0; i < 3; ++i)
  {
    eigen.Eigenvalues[i] =
      FiniteOrZero(std::log(std::max(eigen.Eigenvalues[i], DiffusionTensor::BackgroundDiffusivity)));
  }
  return eigen.Recompose();
}

TensorMatrixType
TensorExp(const TensorMatrixType & matrix)
{
  SymmetricEigensystem eigen(matrix);
  for (unsigned int i = 0; i < 3; ++i)
  {
    eigen.Eigenvalues[i] = FiniteOrZero(std::exp(eigen.Eigenvalues[i]));
  }
  return eigen.Recompose();
}

TensorMatrixType
LogEuclideanMean(const TensorMatrixType * matrices, const double * weights, unsigned int count)
{
  if (count == 0 || matrices == nullptr || weights == nullptr)
  {
    return DiffusionTensor::Background().GetMatrix();
  }
  if (count == 1)
  {
    return matrices[0];
  }
  TensorMatrixType sum(0.0f);
  for (unsigned int k = 0; k < count; ++k)
  {
    sum += static_cast<float>(weights[k]) * TensorLog(matrices[k]);
  }
  return TensorExp(sum);
}
