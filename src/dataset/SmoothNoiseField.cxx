/*
 * Builds a smooth random field of about unit variance over a box and samples it at points. The
 * constructor fills an enlarged lattice with white noise, then SmoothAxis convolves it along x, y
 * and z in turn, each pass trimming the margin of its axis until m_Nodes nodes per axis remain.
 * Evaluate interpolates linearly between the eight surrounding nodes. The noise is drawn before
 * any parallel work starts, so the field does not depend on the number of threads.
 */
#include "dataset/SmoothNoiseField.h"

#include <algorithm>
#include <cmath>

#include "itkMultiThreaderBase.h"

namespace
{
// Smooths one axis of a lattice with a "valid" convolution: the output is shorter by
// 2 * radius along that axis, so no node of the result sees padding. Planes of the
// output are independent and run on the toolkit's threads; the inner loops run
// along contiguous memory.
std::vector<float>
SmoothAxis(const std::vector<float> & in,
           const int                  inSize[3],
           int                        axis,
           const std::vector<float> & kernel,
           int                        outSize[3])
{
  const int radius = static_cast<int>(kernel.size() / 2);
  for (int a = 0; a < 3; ++a)
  {
    // With radius 5, an axis of 15 nodes shrinks to 5.
    outSize[a] = inSize[a] - (a == axis ? 2 * radius : 0);
  }
  const std::size_t  inRow = static_cast<std::size_t>(inSize[0]);
  const std::size_t  inPlane = inRow * static_cast<std::size_t>(inSize[1]);
  const std::size_t  outRow = static_cast<std::size_t>(outSize[0]);
  const std::size_t  outPlane = outRow * static_cast<std::size_t>(outSize[1]);
  // Distance in the input buffer between neighbours along the smoothed axis.
  const std::size_t  stride = axis == 0 ? 1 : (axis == 1 ? inRow : inPlane);
  std::vector<float> out(outPlane * static_cast<std::size_t>(outSize[2]), 0.0f);
  auto               threader = itk::MultiThreaderBase::New();
  threader->ParallelizeArray(
    0,
    static_cast<itk::SizeValueType>(outSize[2]),
    [&](itk::SizeValueType k)
    {
      for (int j = 0; j < outSize[1]; ++j)
      {
        float *       target = &out[k * outPlane + static_cast<std::size_t>(j) * outRow];
        // source is the first node under the kernel, so an output node is centred on the input
        // node radius steps further along the axis. The shortened output keeps the last kernel
        // weight within the input.
        const float * source = &in[k * inPlane + static_cast<std::size_t>(j) * inRow];
        for (std::size_t t = 0; t < kernel.size(); ++t)
        {
          const float   w = kernel[t];
          const float * s = source + t * stride;
          for (std::size_t i = 0; i < outRow; ++i)
          {
            target[i] += w * s[i];
          }
        }
      }
    },
    nullptr);
  return out;
}
} // namespace

SmoothNoiseField::SmoothNoiseField(const Vec3 &          lower,
                                   const Vec3 &          upper,
                                   double                correlationWidth,
                                   PhantomRandomSource & random)
  : m_Width(correlationWidth)
  , m_NodeSpacing(correlationWidth / 1.5)
  , m_Lower(lower)
{
  // One and a half nodes per correlation width; the kernel spans 3.3 widths on each side.
  const double       sigmaInNodes = 1.5;
  const int          radius = 5;
  std::vector<float> kernel(2 * radius + 1);
  double             sumOfSquares = 0.0;
  for (int t = -radius; t <= radius; ++t)
  {
    const double w = std::exp(-0.5 * t * t / (sigmaInNodes * sigmaInNodes));
    kernel[t + radius] = static_cast<float>(w);
    sumOfSquares += w * w;
  }
  // Each pass multiplies the variance of white noise by the sum of squared weights.
  const double normalisation = 1.0 / std::sqrt(sumOfSquares * sumOfSquares * sumOfSquares);
  for (float & w : kernel)
  {
    // The kernel is applied three times, so each weight takes the cube root of the overall factor,
    // that is 1 / sqrt(sumOfSquares) per pass.
    w = static_cast<float>(w * std::cbrt(normalisation));
  }

  const double extent[3] = { upper.x - lower.x, upper.y - lower.y, upper.z - lower.z };
  int          raw[3];
  for (int a = 0; a < 3; ++a)
  {
    // The two extra nodes give points of the box an upper neighbour and leave one cell when the
    // extent is zero or negative. Extent 10 with node spacing 4 gives 3 + 2 = 5 nodes, and raw is
    // 15.
    m_Nodes[a] = static_cast<int>(std::ceil(std::max(extent[a], 0.0) / m_NodeSpacing)) + 2;
    raw[a] = m_Nodes[a] + 2 * radius;
  }
  std::vector<float> noise(static_cast<std::size_t>(raw[0]) * raw[1] * raw[2]);
  // Advances the caller's generator by an amount that depends on the lattice size.
  random.FillNormal(noise.data(), noise.size());
  int sizeX[3], sizeY[3], sizeZ[3];
  noise = SmoothAxis(noise, raw, 0, kernel, sizeX);
  noise = SmoothAxis(noise, sizeX, 1, kernel, sizeY);
  // sizeZ now equals m_Nodes, which Evaluate relies on for its strides.
  m_Values = SmoothAxis(noise, sizeY, 2, kernel, sizeZ);
}

double
SmoothNoiseField::Evaluate(const Vec3 & p) const
{
  const double c[3] = { (p.x - m_Lower.x) / m_NodeSpacing,
                        (p.y - m_Lower.y) / m_NodeSpacing,
                        (p.z - m_Lower.z) / m_NodeSpacing };
  int          i0[3];
  double       f[3];
  for (int a = 0; a < 3; ++a)
  {
    // Points outside the lattice take the value at its nearest edge.
    const double clamped = std::min(std::max(c[a], 0.0), static_cast<double>(m_Nodes[a] - 1));
    // Caps the cell index so that node i0 + 1 exists: with 5 nodes and c = 4, i0 is 3 and f is 1.
    i0[a] = std::min(static_cast<int>(clamped), m_Nodes[a] - 2);
    f[a] = clamped - i0[a];
  }
  const std::size_t sx = 1;
  const std::size_t sy = static_cast<std::size_t>(m_Nodes[0]);
  const std::size_t sz = sy * static_cast<std::size_t>(m_Nodes[1]);
  const std::size_t b = static_cast<std::size_t>(i0[0]) + sy * i0[1] + sz * i0[2];
  const float *     v = m_Values.data();
  // Interpolates along x on four edges of the cell, then along y, then z. The digits in the names
  // are the y and z steps.
  const double      x00 = v[b] + f[0] * (v[b + sx] - v[b]);
  const double      x10 = v[b + sy] + f[0] * (v[b + sy + sx] - v[b + sy]);
  const double      x01 = v[b + sz] + f[0] * (v[b + sz + sx] - v[b + sz]);
  const double      x11 = v[b + sz + sy] + f[0] * (v[b + sz + sy + sx] - v[b + sz + sy]);
  const double      y0 = x00 + f[1] * (x10 - x00);
  const double      y1 = x01 + f[1] * (x11 - x01);
  return y0 + f[2] * (y1 - y0);
}
