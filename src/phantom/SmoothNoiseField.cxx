/*
 * Fills a lattice with random normal values, smooths it along x, y and z in turn, and answers
 * point queries by trilinear interpolation between the smoothed nodes. The constructor does the
 * drawing and the filtering; Evaluate just reads the finished lattice. The raw lattice is larger
 * than the final one by the kernel radius on each side, and each pass trims one axis to its final
 * size.
 */
#include "phantom/SmoothNoiseField.h"

#include <algorithm>
#include <cmath>

namespace
{
// Smooths one axis of a lattice with a "valid" convolution: the output is shorter by
// 2 * radius along that axis, so no node of the result sees padding.
std::vector<float>
SmoothAxis(const std::vector<float> & in, const int inSize[3], int axis, const std::vector<double> & kernel, int outSize[3])
{
  // The kernel length must be odd so that both sides have the same radius: 13 weights give radius
  // 6, and an axis of 22 nodes shrinks to 10.
  const int radius = static_cast<int>(kernel.size() / 2);
  for (int a = 0; a < 3; ++a)
  {
    outSize[a] = inSize[a] - (a == axis ? 2 * radius : 0);
  }
  const std::size_t stride[3] = { 1, static_cast<std::size_t>(inSize[0]),
                                  static_cast<std::size_t>(inSize[0]) * inSize[1] };
  std::vector<float> out(static_cast<std::size_t>(outSize[0]) * outSize[1] * outSize[2]);
  std::size_t        o = 0;
  for (int k = 0; k < outSize[2]; ++k)
  {
    for (int j = 0; j < outSize[1]; ++j)
    {
      for (int i = 0; i < outSize[0]; ++i, ++o)
      {
        const std::size_t base = static_cast<std::size_t>(i) * stride[0] + static_cast<std::size_t>(j) * stride[1] +
                                 static_cast<std::size_t>(k) * stride[2];
        double sum = 0.0;
        for (std::size_t t = 0; t < kernel.size(); ++t)
        {
          // Node base lies under the first weight, not the central one, so output node i is
          // centred on input node i + radius and no index leaves the input.
          sum += kernel[t] * in[base + t * stride[axis]];
        }
        out[o] = static_cast<float>(sum);
      }
    }
  }
  return out;
}
} // namespace

SmoothNoiseField::SmoothNoiseField(const Vec3 &          lower,
                                   const Vec3 &          upper,
                                   double                correlationWidth,
                                   PhantomRandomSource & random)
  : m_Width(correlationWidth)
  , m_NodeSpacing(0.5 * correlationWidth)
  , m_Lower(lower)
{
  // Two nodes per correlation width: the kernel spans three widths on each side.
  const double        sigmaInNodes = 2.0;
  const int           radius = 6;
  std::vector<double> kernel(2 * radius + 1);
  double              sumOfSquares = 0.0;
  for (int t = -radius; t <= radius; ++t)
  {
    const double w = std::exp(-0.5 * t * t / (sigmaInNodes * sigmaInNodes));
    kernel[t + radius] = w;
    sumOfSquares += w * w;
  }
  // Each pass multiplies the variance of white noise by the sum of squared weights.
  const double normalisation = 1.0 / std::sqrt(sumOfSquares * sumOfSquares * sumOfSquares);
  // The normalisation covers three passes, so each takes its cube root; the squared weights of one
  // pass then sum to 1 and the variance stays that of the draws.
  for (double & w : kernel)
  {
    w *= std::cbrt(normalisation);
  }

  const double extent[3] = { upper.x - lower.x, upper.y - lower.y, upper.z - lower.z };
  int          raw[3];
  for (int a = 0; a < 3; ++a)
  {
    // An extent of 10 with spacing 2 gives 5 + 2 = 7 nodes, reaching 12. A zero or negative extent
    // still leaves two nodes, the least that Evaluate needs to form a cell.
    m_Nodes[a] = static_cast<int>(std::ceil(std::max(extent[a], 0.0) / m_NodeSpacing)) + 2;
    raw[a] = m_Nodes[a] + 2 * radius;
  }
  std::vector<float> noise(static_cast<std::size_t>(raw[0]) * raw[1] * raw[2]);
  for (float & v : noise)
  {
    v = static_cast<float>(random.Normal());
  }
  int sizeX[3], sizeY[3], sizeZ[3];
  noise = SmoothAxis(noise, raw, 0, kernel, sizeX);
  noise = SmoothAxis(noise, sizeX, 1, kernel, sizeY);
  m_Values = SmoothAxis(noise, sizeY, 2, kernel, sizeZ);
}

double
SmoothNoiseField::Evaluate(const Vec3 & p) const
{
  const double c[3] = { (p.x - m_Lower.x) / m_NodeSpacing, (p.y - m_Lower.y) / m_NodeSpacing,
                        (p.z - m_Lower.z) / m_NodeSpacing };
  int          i0[3];
  double       f[3];
  for (int a = 0; a < 3; ++a)
  {
    // A point outside the lattice takes the value at the nearest point of its boundary.
    const double clamped = std::min(std::max(c[a], 0.0), static_cast<double>(m_Nodes[a] - 1));
    // The cell starts at the last node but one at most, so the + 1 neighbours read below exist;
    // exactly on the last node the fraction becomes 1 instead.
    i0[a] = std::min(static_cast<int>(clamped), m_Nodes[a] - 2);
    f[a] = clamped - i0[a];
  }
  const std::size_t sx = 1;
  const std::size_t sy = static_cast<std::size_t>(m_Nodes[0]);
  const std::size_t sz = sy * static_cast<std::size_t>(m_Nodes[1]);
  const std::size_t b = static_cast<std::size_t>(i0[0]) + sy * i0[1] + sz * i0[2];
  const float *     v = m_Values.data();
  const double      x00 = v[b] + f[0] * (v[b + sx] - v[b]);
  const double      x10 = v[b + sy] + f[0] * (v[b + sy + sx] - v[b + sy]);
  const double      x01 = v[b + sz] + f[0] * (v[b + sz + sx] - v[b + sz]);
  const double      x11 = v[b + sz + sy] + f[0] * (v[b + sz + sy + sx] - v[b + sz + sy]);
  const double      y0 = x00 + f[1] * (x10 - x00);
  const double      y1 = x01 + f[1] * (x11 - x01);
  return y0 + f[2] * (y1 - y0);
}
