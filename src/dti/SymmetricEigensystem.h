#ifndef quellix_dti_SymmetricEigensystem_h
#define quellix_dti_SymmetricEigensystem_h

#include <vnl/vnl_matrix_fixed.h>
#include <vnl/vnl_vector_fixed.h>

/** \struct SymmetricEigensystem
 * \brief Eigenvalues (ascending) and unit eigenvectors (columns of V) of a
 * symmetric 3x3 matrix, computed in double precision.
 *
 * The eigensystem every tensor operation rests on: positive definiteness,
 * logarithm and exponential all act on the eigenvalues and keep the
 * eigenvectors. The upper triangle of the argument is read as the symmetric
 * matrix, the convention of DiffusionTensor::SetMatrix. */
struct SymmetricEigensystem
{
  explicit SymmetricEigensystem(const vnl_matrix_fixed<float, 3, 3> & matrix);

  /** V diag(Eigenvalues) V^T, rounded to single precision. */
  vnl_matrix_fixed<float, 3, 3> Recompose() const;

  vnl_vector_fixed<double, 3>    Eigenvalues;
  vnl_matrix_fixed<double, 3, 3> V;
};

#endif
