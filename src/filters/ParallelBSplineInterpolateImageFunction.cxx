// B-spline coefficients of a float volume computed line by line on the worker threads, with the
// arithmetic of the toolkit's decomposition filter for every line.

#include "filters/ParallelBSplineInterpolateImageFunction.h"

#include "common/Exception.h"

#include <itkMultiThreaderBase.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace
{

/** The poles of the interpolating spline of an order, as the toolkit has them. */
std::vector<double>
SplinePoles(unsigned order)
{
  switch (order)
  {
    case 0:
    case 1:
      return {};
    case 2:
      return { std::sqrt(8.0) - 3.0 };
    case 3:
      return { std::sqrt(3.0) - 2.0 };
    case 4:
      return { std::sqrt(664.0 - std::sqrt(438976.0)) + std::sqrt(304.0) - 19.0,
               std::sqrt(664.0 + std::sqrt(438976.0)) - std::sqrt(304.0) - 19.0 };
    case 5:
      return { std::sqrt(135.0 / 2.0 - std::sqrt(17745.0 / 4.0)) + std::sqrt(105.0 / 4.0) - 13.0 / 2.0,
               std::sqrt(135.0 / 2.0 + std::sqrt(17745.0 / 4.0)) - std::sqrt(105.0 / 4.0) - 13.0 / 2.0 };
    default:
      zelExceptionMacro(<< "[ParallelBSplineInterpolateImageFunction] Spline order " << order
                        << " is not between 0 and 5");
  }
}

/** Samples to coefficients along 'count' lines of 'length' values side by side, in place:
 * sample n of line b at c[n * stride + b]. Every line goes through the gain, then per pole the
 * mirror-boundary causal initial value, the causal recursion, the anticausal initial value and
 * the anticausal recursion, each with the toolkit's operations in the toolkit's order; only the
 * lines are interleaved, so that the recursions of neighbouring lines, independent of one
 * another, fill the vector lanes and the pipeline instead of waiting on one chain. */
void
LinesToCoefficients(double *                    c,
                    itk::SizeValueType          stride,
                    itk::SizeValueType          count,
                    itk::SizeValueType          length,
                    const std::vector<double> & poles)
{
  // Mirror boundaries need two samples at least; a single one stays as it is.
  if (length == 1)
  {
    return;
  }
  double gain = 1.0;
  for (const double z : poles)
  {
    gain = gain * (1.0 - z) * (1.0 - 1.0 / z);
  }
  for (itk::SizeValueType n = 0; n < length; ++n)
  {
    double * row = c + n * stride;
    for (itk::SizeValueType b = 0; b < count; ++b)
    {
      row[b] *= gain;
    }
  }
  constexpr double Tolerance = 1e-10;
  double *         first = c;
  double *         last = c + (length - 1) * stride;
  for (const double z : poles)
  {
    // Causal initial value: the mirrored sum, truncated where z^n drops below the tolerance.
    // The powers of z are the same for every line; each line keeps its own sum.
    const itk::SizeValueType horizon =
      static_cast<itk::SizeValueType>(std::ceil(std::log(Tolerance) / std::log(std::fabs(z))));
    if (horizon < length)
    {
      double zn = z;
      for (unsigned int n = 1; n < horizon; ++n)
      {
        const double * row = c + n * stride;
        for (itk::SizeValueType b = 0; b < count; ++b)
        {
          first[b] += zn * row[b];
        }
        zn *= z;
      }
    }
    else
    {
      const double iz = 1.0 / z;
      double       zn = z;
      double       z2n = std::pow(z, static_cast<double>(length - 1L));
      for (itk::SizeValueType b = 0; b < count; ++b)
      {
        first[b] = first[b] + z2n * last[b];
      }
      z2n *= z2n * iz;
      for (unsigned int n = 1; n <= length - 2; ++n)
      {
        const double   weight = zn + z2n;
        const double * row = c + n * stride;
        for (itk::SizeValueType b = 0; b < count; ++b)
        {
          first[b] += weight * row[b];
        }
        zn *= z;
        z2n *= iz;
      }
      const double norm = 1.0 - zn * zn;
      for (itk::SizeValueType b = 0; b < count; ++b)
      {
        first[b] = first[b] / norm;
      }
    }
    for (unsigned int n = 1; n < length; ++n)
    {
      double *       row = c + n * stride;
      const double * previous = row - stride;
      for (itk::SizeValueType b = 0; b < count; ++b)
      {
        row[b] += z * previous[b];
      }
    }
    const double   factor = z / (z * z - 1.0);
    const double * beforeLast = last - stride;
    for (itk::SizeValueType b = 0; b < count; ++b)
    {
      last[b] = factor * (z * beforeLast[b] + last[b]);
    }
    for (int n = static_cast<int>(length) - 2; 0 <= n; n--)
    {
      double *       row = c + static_cast<itk::SizeValueType>(n) * stride;
      const double * next = row + stride;
      for (itk::SizeValueType b = 0; b < count; ++b)
      {
        row[b] = z * (next[b] - row[b]);
      }
    }
  }
}

} // namespace

ParallelBSplineInterpolateImageFunction::CoefficientImageType::Pointer
ParallelBSplineInterpolateImageFunction::ComputeCoefficients(const ImageType * image,
                                                             unsigned          splineOrder,
                                                             unsigned          workUnits)
{
  if (image == nullptr)
  {
    zelExceptionMacro(<< "[ParallelBSplineInterpolateImageFunction::ComputeCoefficients] No image given");
  }
  const std::vector<double> poles = SplinePoles(splineOrder);
  const ImageType::RegionType region = image->GetBufferedRegion();

  auto coefficients = CoefficientImageType::New();
  coefficients->CopyInformation(image);
  coefficients->SetRegions(region);
  coefficients->Allocate();
  const itk::SizeValueType voxels = region.GetNumberOfPixels();
  if (voxels == 0)
  {
    return coefficients;
  }

  auto threader = itk::MultiThreaderBase::New();
  threader->SetNumberOfWorkUnits(workUnits > 0 ? workUnits : itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads());
  const float * in = image->GetBufferPointer();
  double *      out = coefficients->GetBufferPointer();

  // Axis after axis, every line on its own, in tiles of neighbouring lines
  // run side by side. The lines along y and z are interleaved in the buffer
  // already (neighbouring x are neighbouring lines) and run in place; those
  // along x are contiguous and go through a per-thread scratch, read from the
  // samples as doubles there and written to the coefficients after.
  const itk::SizeValueType     size[3] = { region.GetSize(0), region.GetSize(1), region.GetSize(2) };
  constexpr itk::SizeValueType Tile = 16;
  {
    const itk::SizeValueType length = size[0];
    const itk::SizeValueType lines = size[1] * size[2];
    threader->ParallelizeArray(
      0,
      (lines + Tile - 1) / Tile,
      [in, out, length, lines, &poles, Tile](itk::SizeValueType item)
      {
        thread_local std::vector<double> scratch;
        const itk::SizeValueType         line0 = item * Tile;
        const itk::SizeValueType         count = std::min(Tile, lines - line0);
        scratch.resize(count * length);
        for (itk::SizeValueType b = 0; b < count; ++b)
        {
          const float * samples = in + (line0 + b) * length;
          for (itk::SizeValueType n = 0; n < length; ++n)
          {
            scratch[n * count + b] = static_cast<double>(samples[n]);
          }
        }
        LinesToCoefficients(scratch.data(), count, count, length, poles);
        for (itk::SizeValueType b = 0; b < count; ++b)
        {
          double * line = out + (line0 + b) * length;
          for (itk::SizeValueType n = 0; n < length; ++n)
          {
            line[n] = scratch[n * count + b];
          }
        }
      },
      nullptr);
  }
  for (unsigned axis = 1; axis < 3; ++axis)
  {
    const itk::SizeValueType length = size[axis];
    // Position along the axis j, tile of x from x0: offset x + stride * j + outerStride * outer.
    const itk::SizeValueType stride = axis == 1 ? size[0] : size[0] * size[1];
    const itk::SizeValueType outer = axis == 1 ? size[2] : 1;
    const itk::SizeValueType outerStride = size[0] * size[1];
    // For z the rows of one slice are independent lines too: x runs over a whole slice.
    const itk::SizeValueType width = axis == 1 ? size[0] : size[0] * size[1];
    const itk::SizeValueType tiles = (width + Tile - 1) / Tile;
    threader->ParallelizeArray(
      0,
      outer * tiles,
      [=, &poles](itk::SizeValueType item)
      {
        const itk::SizeValueType o = item / tiles;
        const itk::SizeValueType x0 = (item % tiles) * Tile;
        const itk::SizeValueType count = std::min(Tile, width - x0);
        LinesToCoefficients(out + o * outerStride + x0, stride, count, length, poles);
      },
      nullptr);
  }
  return coefficients;
}

void
ParallelBSplineInterpolateImageFunction::SetInputImage(const ImageType * image)
{
  if (image == nullptr)
  {
    m_Coefficients = nullptr;
    return;
  }
  if (image->GetBufferedRegion() != image->GetLargestPossibleRegion())
  {
    // A partly buffered image goes through the toolkit's own pipeline.
    Superclass::SetInputImage(image);
    return;
  }
  m_Coefficients = ComputeCoefficients(image, m_SplineOrder, m_CoefficientWorkUnits);
  // The grandparent only attaches the image; the parent would compute the
  // coefficients again.
  Superclass::Superclass::SetInputImage(image);
  m_DataLength = image->GetBufferedRegion().GetSize();
}
