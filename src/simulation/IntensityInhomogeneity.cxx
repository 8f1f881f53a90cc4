#include "simulation/IntensityInhomogeneity.h"

#include "common/MersenneTwister.h"

#include <itkMultiThreaderBase.h>

#include <algorithm>
#include <cmath>

namespace
{
double
NormalisedCoordinate(itk::IndexValueType index, itk::SizeValueType size)
{
  const double n = static_cast<double>(size);
  return 2.0 * (static_cast<double>(index) - n / 2.0) / n;
}

/** Powers 0..degree of the normalised coordinate at every index of one axis. */
std::vector<double>
PowerTable(itk::SizeValueType size, unsigned degree)
{
  std::vector<double> table(size * (degree + 1));
  for (itk::SizeValueType i = 0; i < size; ++i)
  {
    const double x = NormalisedCoordinate(static_cast<itk::IndexValueType>(i), size);
    for (unsigned p = 0; p <= degree; ++p)
    {
      table[i * (degree + 1) + p] = std::pow(x, static_cast<double>(p));
    }
  }
  return table;
}

/** o = sum of c_i x^p y^q z^(t-p-q), in the coefficient order t, p, q. */
double
ClampedFactor(const std::vector<double> & c, unsigned degree, const double * px, const double * py, const double * pz)
{
  double   o = 0.0;
  unsigned i = 0;
  for (unsigned t = 0; t <= degree; ++t)
  {
    for (unsigned p = 0; p <= t; ++p)
    {
      for (unsigned q = 0; q <= t - p; ++q)
      {
        o += c[i++] * px[p] * py[q] * pz[t - p - q];
      }
    }
  }
  return std::min(4.0, std::max(0.25, std::exp(o)));
}
} // namespace

IntensityInhomogeneity::IntensityInhomogeneity(unsigned degree)
  : m_Degree(degree)
{
  MersenneTwister * random = MersenneTwister::GetGlobalInstance();
  const unsigned    m = NumberOfCoefficients(degree);
  m_Coefficients.resize(m);
  for (unsigned i = 0; i < m; ++i)
  {
    const double u = random->RandomUniform();
    m_Coefficients[i] = (2.0 * u - 1.0) / std::pow(2.0, static_cast<double>(i));
  }
}

IntensityInhomogeneity::IntensityInhomogeneity(unsigned degree, std::vector<double> coefficients)
  : m_Degree(degree)
  , m_Coefficients(std::move(coefficients))
{
  m_Coefficients.resize(NumberOfCoefficients(degree), 0.0);
}

double
IntensityInhomogeneity::Factor(const itk::Index<3> & index, const itk::Size<3> & size) const
{
  double powers[3][16];
  for (unsigned a = 0; a < 3; ++a)
  {
    const double x = NormalisedCoordinate(index[a], size[a]);
    for (unsigned p = 0; p <= m_Degree && p < 16; ++p)
    {
      powers[a][p] = std::pow(x, static_cast<double>(p));
    }
  }
  return ClampedFactor(m_Coefficients, m_Degree, powers[0], powers[1], powers[2]);
}

void
IntensityInhomogeneity::Apply(ImageType * image) const
{
  if (m_Degree == 0)
  {
    return;
  }
  const ImageType::RegionType region = image->GetLargestPossibleRegion();
  const itk::Size<3>          size = region.GetSize();
  const unsigned              stride = m_Degree + 1;
  const std::vector<double>   tx = PowerTable(size[0], m_Degree);
  const std::vector<double>   ty = PowerTable(size[1], m_Degree);
  const std::vector<double>   tz = PowerTable(size[2], m_Degree);
  float * const               buffer = image->GetBufferPointer();

  // Every voxel is scaled on its own, so the split over threads cannot change the result.
  itk::MultiThreaderBase::New()->ParallelizeImageRegion<3>(
    region,
    [&](const ImageType::RegionType & piece) {
      const itk::Index<3> start = piece.GetIndex();
      const itk::Size<3>  extent = piece.GetSize();
      for (itk::SizeValueType z = start[2]; z < start[2] + extent[2]; ++z)
      {
        for (itk::SizeValueType y = start[1]; y < start[1] + extent[1]; ++y)
        {
          float * row = buffer + (z * size[1] + y) * size[0];
          for (itk::SizeValueType x = start[0]; x < start[0] + extent[0]; ++x)
          {
            const double f =
              ClampedFactor(m_Coefficients, m_Degree, &tx[x * stride], &ty[y * stride], &tz[z * stride]);
            row[x] = static_cast<float>(row[x] * f);
          }
        }
      }
    },
    nullptr);
}
