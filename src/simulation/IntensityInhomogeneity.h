#ifndef quellix_simulation_IntensityInhomogeneity_h
#define quellix_simulation_IntensityInhomogeneity_h

#include <itkImage.h>

#include <vector>

/** \class IntensityInhomogeneity
 * \brief A smooth multiplicative bias field: the exponential of a random
 * polynomial of total degree n in the normalised voxel coordinates, clamped to
 * [0.25, 4].
 *
 * The (n+3)(n+2)(n+1)/6 coefficients are drawn from the shared generator, the
 * i-th uniform in [-1/2^i, 1/2^i], for the monomials x^p y^q z^(t-p-q) in the
 * order t, then p, then q.
 */
class IntensityInhomogeneity
{
public:
  using ImageType = itk::Image<float, 3>;

  /** Draws the coefficients of a field of the given degree. */
  explicit IntensityInhomogeneity(unsigned degree);
  /** A field with the given coefficients (for inspection and tests). */
  IntensityInhomogeneity(unsigned degree, std::vector<double> coefficients);

  static unsigned NumberOfCoefficients(unsigned degree) { return (degree + 3) * (degree + 2) * (degree + 1) / 6; }

  const std::vector<double> & GetCoefficients() const { return m_Coefficients; }

  /** The clamped multiplicative factor at a voxel of an image of the given size. */
  double Factor(const itk::Index<3> & index, const itk::Size<3> & size) const;

  /** Multiplies every voxel by the factor (nothing for degree 0). */
  void Apply(ImageType * image) const;
  /** Apply to each image, the factor of a voxel computed once for all images of
   * one size. */
  void Apply(const std::vector<ImageType *> & images) const;

private:
  unsigned            m_Degree;
  std::vector<double> m_Coefficients;
};

#endif
