#ifndef quellix_dti_TensorFunctions_h
#define quellix_dti_TensorFunctions_h

#include "dti/DiffusionTensor.h"
#include "dti/SymmetricEigensystem.h"

#include <vnl/vnl_matrix_fixed.h>
#include <vnl/vnl_vector_fixed.h>

/** Matrix functions on symmetric 3x3 diffusion matrices.
 *
 * Logarithm and exponential act on the eigenvalues and keep the eigenvectors,
 * which is what makes the log-Euclidean mean of tensors a tensor again: the
 * weighted mean is taken in the matrix-logarithm domain, where positive
 * definite matrices form a vector space, and mapped back by the exponential.
 *
 * All functions read the upper triangle of their argument as the symmetric
 * matrix, the same convention as DiffusionTensor::SetMatrix, and work on
 * fixed-size storage only, so they allocate nothing.
 */
using TensorMatrixType = DiffusionTensor::MatrixType;

/** Matrix logarithm; eigenvalues below 1e-10 are taken as 1e-10, non-finite logarithms become 0. */
TensorMatrixType TensorLog(const TensorMatrixType & matrix);

/** Matrix exponential; an eigenvalue whose exponential is not a finite float becomes 0. */
TensorMatrixType TensorExp(const TensorMatrixType & matrix);

/** Weighted log-Euclidean mean exp(sum_k w_k log M_k) of count matrices.
 *
 * No matrix (count 0 or null lists) gives the background tensor 1e-10 I; a
 * single matrix is returned unchanged, whatever its weight. The weights are
 * used as given, not normalised. */
TensorMatrixType LogEuclideanMean(const TensorMatrixType * matrices, const double * weights, unsigned int count);

#endif
