#ifndef quellix_dti_VonMisesFisherDistribution_h
#define quellix_dti_VonMisesFisherDistribution_h

#include <vnl/vnl_matrix.h>
#include <vnl/vnl_vector.h>

/** \class VonMisesFisherDistribution
 * \brief Draws unit vectors from the von Mises-Fisher distribution on the
 * sphere S^(m-1): directions concentrated around a mean direction mu with
 * density proportional to exp(kappa mu.x).
 *
 * Wood's rejection sampler: the component w along the mean direction is drawn
 * by rejection from a Beta((m-1)/2, (m-1)/2) proposal, the tangential part is
 * a uniform direction in the remaining m-1 dimensions, and a rotation carries
 * the last coordinate axis onto mu. kappa = 0 gives uniform directions; large
 * kappa gives directions at an angle of order 1/sqrt(kappa) to mu. Where kappa
 * is so large that the rejection test can no longer accept (b rounds to 0),
 * the sampler takes its limit: w = 1, the mean direction itself.
 *
 * All draws come from the process-wide MersenneTwister, in a fixed order, so a
 * seeded run repeats its directions. Immutable after construction.
 */
class VonMisesFisherDistribution
{
public:
  using VectorType = vnl_vector<float>;
  using MatrixType = vnl_matrix<float>;

  /** mean direction of any dimension m >= 2 (normalised here) and concentration kappa.
   * Raises std::runtime_error for a mean direction shorter than 1e-8 or of dimension below 2. */
  VonMisesFisherDistribution(const VectorType & meanDirection, double kappa);

  /** True when kappa is too large for the rejection test and every draw is mu. */
  bool IsConcentratedAtMean() const { return m_ConcentratedAtMean; }

  /** One unit vector of dimension m. */
  VectorType Generate() const;

  const VectorType & GetMeanDirection() const { return m_MeanDirection; }
  double             GetKappa() const { return m_Kappa; }
  /** The rotation that maps the last coordinate axis onto the mean direction. */
  const MatrixType & GetRotation() const { return m_Rotation; }

  /** Beta(a, b) variate: Joehnk's method for a, b <= 1, otherwise a ratio of Gamma variates. */
  static double SampleBeta(double a, double b);
  /** Gamma(alpha) variate with unit scale (Marsaglia and Tsang for alpha > 1). */
  static double SampleGamma(double alpha);

private:
  VectorType   m_MeanDirection;
  double       m_Kappa;
  unsigned int m_Dimension;
  double       m_X0;
  double       m_HalfDegrees;
  double       m_B;
  double       m_C;
  bool         m_ConcentratedAtMean{ false };
  MatrixType   m_Rotation;
};

#endif
