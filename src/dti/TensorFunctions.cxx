#include "dti/TensorFunctions.h"

#include <itkSymmetricEigenAnalysis.h>

#include <algorithm>
#include <cmath>

namespace
{
using EigenAnalysisType = itk::SymmetricEigenAnalysisFixedDimension<3,
                                                                    vnl_matrix_fixed<double, 3, 3>,
                                                                    vnl_vector_fixed<double, 3>,
                                                                    vnl_matrix_fixed<double, 3, 3>>;

inline float
FiniteOrZero(double value)
{
  const float stored = static_cast<float>(value);
  return std::isfinite(stored) ? stored : 0.0f;
}
} // namespace

SymmetricEigensystem::SymmetricEigensystem(const TensorMatrixType & matrix)
{
  vnl_matrix_fixed<double, 3, 3> a;
  for (unsigned int r = 0; r < 3; ++r)
  {
    for (unsigned int c = r; c < 3; ++c)
    {
      a(r, c) = a(c, r) = matrix(r, c);
    }
  }
  // The analysis returns one eigenvector per row, in ascending order of eigenvalue.
  vnl_matrix_fixed<double, 3, 3> rows;
  EigenAnalysisType().ComputeEigenValuesAndVectors(a, Eigenvalues, rows);
  V = rows.transpose();
}

TensorMatrixType
SymmetricEigensystem::Recompose() const
{
  TensorMatrixType result;
  for (unsigned int r = 0; r < 3; ++r)
  {
    for (unsigned int c = 0; c < 3; ++c)
    {
      double sum = 0.0;
      for (unsigned int k = 0; k < 3; ++k)
      {
        sum += V(r, k) * Eigenvalues[k] * V(c, k);
      }
      result(r, c) = static_cast<float>(sum);
    }
  }
  return result;
}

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
