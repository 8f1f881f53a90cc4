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
  this->Apply(std::vector<ImageType *>{ image });
}

void
IntensityInhomogeneity::Apply(const std::vector<ImageType *> & images) const
{
  if (m_Degree == 0 || images.empty())
  {
    return;
  }
  const ImageType::RegionType region = images[0]->GetLargestPossibleRegion();
  const itk::Size<3>          size = region.GetSize();
  for (const ImageType * image : images)
  {
    if (image->GetLargestPossibleRegion().GetSize() != size)
    {
      for (ImageType * one : images)
      {
        this->Apply(one);
      }
      return;
    }
  }
  const unsigned            stride = m_Degree + 1;
  const std::vector<double> tx = PowerTable(size[0], m_Degree);
  const std::vector<double> ty = PowerTable(size[1], m_Degree);
  const std::vector<double> tz = PowerTable(size[2], m_Degree);
  // The powers of each term, in the coefficient order t, p, q.
  std::vector<unsigned> termX, termY, termZ;
  for (unsigned t = 0; t <= m_Degree; ++t)
  {
    for (unsigned p = 0; p <= t; ++p)
    {
      for (unsigned q = 0; q <= t - p; ++q)
      {
        termX.push_back(p);
        termY.push_back(q);
        termZ.push_back(t - p - q);
      }
    }
  }
  // Each term's first product, c x^p, along x: the same for every row. The
  // later factors y^q and z^r are exactly 1 where q or r is 0 (x^0 = 1 for
  // every x), and a product by 1 changes no bit, so those products are left out.
  const std::size_t   terms = termX.size();
  std::vector<double> scaledX(terms * size[0]);
  for (std::size_t i = 0; i < terms; ++i)
  {
    for (itk::SizeValueType x = 0; x < size[0]; ++x)
    {
      scaledX[i * size[0] + x] = m_Coefficients[i] * tx[x * stride + termX[i]];
    }
  }

  // Every voxel is scaled on its own, so the split over threads cannot change
  // the result. A row's exponents are summed term by term along the row: each
  // voxel adds the same products, ((c x^p) y^q) z^r, in the same order as
  // ClampedFactor, so the factors are its own, bit for bit, and the row's
  // additions vectorise.
  itk::MultiThreaderBase::New()->ParallelizeImageRegion<3>(
    region,
    [&](const ImageType::RegionType & piece) {
      const itk::Index<3> start = piece.GetIndex();
      const itk::Size<3>  extent = piece.GetSize();
      const itk::SizeValueType x0 = start[0], nx = extent[0];
      std::vector<double>      exponent(nx);
      for (itk::SizeValueType z = start[2]; z < start[2] + extent[2]; ++z)
      {
        for (itk::SizeValueType y = start[1]; y < start[1] + extent[1]; ++y)
        {
          double * __restrict o = exponent.data();
          std::fill(o, o + nx, 0.0);
          for (std::size_t i = 0; i < terms; ++i)
          {
            const double               py = ty[y * stride + termY[i]];
            const double               pz = tz[z * stride + termZ[i]];
            const double * __restrict cx = &scaledX[i * size[0] + x0];
            if (termY[i] == 0 && termZ[i] == 0)
            {
              for (itk::SizeValueType x = 0; x < nx; ++x)
              {
                o[x] += cx[x];
              }
            }
            else if (termY[i] == 0)
            {
              for (itk::SizeValueType x = 0; x < nx; ++x)
              {
                o[x] += cx[x] * pz;
              }
            }
            else if (termZ[i] == 0)
            {
              for (itk::SizeValueType x = 0; x < nx; ++x)
              {
                o[x] += cx[x] * py;
              }
            }
            else
            {
              for (itk::SizeValueType x = 0; x < nx; ++x)
              {
                o[x] += cx[x] * py * pz;
              }
            }
          }
          const std::size_t offset = (z * size[1] + y) * size[0] + x0;
          for (itk::SizeValueType x = 0; x < nx; ++x)
          {
            const double f = std::min(4.0, std::max(0.25, std::exp(o[x])));
            for (ImageType * image : images)
            {
              float & value = image->GetBufferPointer()[offset + x];
              value = static_cast<float>(value * f);
            }
          }
        }
      }
    },
    nullptr);
}
