/*
 * Splits a symmetric matrix into eigenvalues and eigenvectors and puts it together again. The
 * constructor fills both members, and Recompose reads their current values, so a caller may alter
 * the eigenvalues in between, as DiffusionTensor::ForcePositiveDefinite does.
 */
#include "dti/SymmetricEigensystem.h"

#include <itkSymmetricEigenAnalysis.h>

namespace
{
using EigenAnalysisType = itk::SymmetricEigenAnalysisFixedDimension<3,
                                                                    vnl_matrix_fixed<double, 3, 3>,
                                                                    vnl_vector_fixed<double, 3>,
                                                                    vnl_matrix_fixed<double, 3, 3>>;
} // namespace

SymmetricEigensystem::SymmetricEigensystem(const vnl_matrix_fixed<float, 3, 3> & matrix)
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
  // After the transpose V(r, k) is element r of the eigenvector that belongs to Eigenvalues[k],
  // the layout Recompose relies on.
  V = rows.transpose();
}

vnl_matrix_fixed<float, 3, 3>
SymmetricEigensystem::Recompose() const
{
  vnl_matrix_fixed<float, 3, 3> result;
  for (unsigned int r = 0; r < 3; ++r)
  {
    for (unsigned int c = 0; c < 3; ++c)
    {
      double sum = 0.0;
      for (unsigned int k = 0; k < 3; ++k)
      {
        // Each eigenvector adds its outer product scaled by its eigenvalue: vector (1, 0, 0) with
        // value 2 adds 2 to element (0, 0) and nothing elsewhere.
        sum += V(r, k) * Eigenvalues[k] * V(c, k);
      }
      result(r, c) = static_cast<float>(sum);
    }
  }
  return result;
}
