#ifndef quellix_dti_DiffusionTensor_h
#define quellix_dti_DiffusionTensor_h

#include <vnl/vnl_matrix_fixed.h>

#include <ostream>

/** \class DiffusionTensor
 * \brief The pixel of a diffusion tensor image: a symmetric 3x3 diffusion
 * matrix D kept as its upper triangle (Dxx, Dxy, Dxz, Dyy, Dyz, Dzz) in single
 * precision.
 *
 * A plain value type, copied by value. A default tensor is 1e-20 times the
 * identity, the smallest diffusivity the system admits, so a freshly allocated
 * tensor image is a medium where nothing diffuses. Non-finite values never
 * enter a tensor: they are stored as 0.
 */
class DiffusionTensor
{
public:
  using ComponentType = float;
  using MatrixType = vnl_matrix_fixed<float, 3, 3>;

  static constexpr unsigned int NumberOfComponents = 6;
  /** Diagonal of the default tensor and smallest eigenvalue after ForcePositiveDefinite. */
  static constexpr double EigenvalueFloor = 1e-20;
  /** Diagonal of the tensor that stands for "no data" (outside images, empty means). */
  static constexpr double BackgroundDiffusivity = 1e-10;

  DiffusionTensor();

  /** value times the identity. */
  static DiffusionTensor Isotropic(double value);
  /** The background tensor, 1e-10 times the identity. */
  static DiffusionTensor Background() { return Isotropic(BackgroundDiffusivity); }

  /** Stores component index (0..5, order Dxx, Dxy, Dxz, Dyy, Dyz, Dzz) as float; NaN or infinity store 0. */
  void          SetComponent(unsigned int index, double value);
  ComponentType GetComponent(unsigned int index) const { return m_Components[index]; }

  /** The full symmetric matrix. */
  MatrixType GetMatrix() const;
  /** Takes the upper triangle of the matrix; the lower one is ignored. Non-finite elements store 0. */
  void SetMatrix(const MatrixType & matrix);

  /** Dxx + Dyy + Dzz, summed in double precision. */
  double GetTrace() const
  {
    return static_cast<double>(m_Components[0]) + static_cast<double>(m_Components[3]) +
           static_cast<double>(m_Components[5]);
  }

  /** Raises every eigenvalue below 1e-20 to 1e-20 and recomposes the matrix from its eigensystem.
   * The recomposition is done in every case, so components may change by round-off. */
  void ForcePositiveDefinite();

  /** Divides every component by s. */
  DiffusionTensor & operator/=(double s);

  bool operator==(const DiffusionTensor & other) const;
  bool operator!=(const DiffusionTensor & other) const { return !(*this == other); }

private:
  ComponentType m_Components[NumberOfComponents];
};

std::ostream & operator<<(std::ostream & os, const DiffusionTensor & tensor);

#endif
