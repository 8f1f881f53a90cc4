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

/** Samples to coefficients along one line of 'length' values, in place: the
 * gain, then per pole the mirror-boundary causal initial value, the causal
 * recursion, the anticausal initial value and the anticausal recursion, each
 * with the toolkit's operations in the toolkit's order. */
void
LineToCoefficients(double * c, itk::SizeValueType length, const std::vector<double> & poles)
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
    c[n] *= gain;
  }
  constexpr double Tolerance = 1e-10;
  for (const double z : poles)
  {
    // Causal initial value: the mirrored sum, truncated where z^n drops below the tolerance.
    double                   zn = z;
    const itk::SizeValueType horizon =
      static_cast<itk::SizeValueType>(std::ceil(std::log(Tolerance) / std::log(std::fabs(z))));
    if (horizon < length)
    {
      double sum = c[0];
      for (unsigned int n = 1; n < horizon; ++n)
      {
        sum += zn * c[n];
        zn *= z;
      }
      c[0] = sum;
    }
    else
    {
      const double iz = 1.0 / z;
      double       z2n = std::pow(z, static_cast<double>(length - 1L));
      double       sum = c[0] + z2n * c[length - 1L];
      z2n *= z2n * iz;
      for (unsigned int n = 1; n <= length - 2; ++n)
      {
        sum += (zn + z2n) * c[n];
        zn *= z;
        z2n *= iz;
      }
      c[0] = sum / (1.0 - zn * zn);
    }
    for (unsigned int n = 1; n < length; ++n)
    {
      c[n] += z * c[n - 1];
    }
    c[length - 1] = (z / (z * z - 1.0)) * (z * c[length - 2] + c[length - 1]);
    for (int n = static_cast<int>(length) - 2; 0 <= n; n--)
    {
      c[n] = z * (c[n + 1] - c[n]);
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

  // The samples as doubles, in fixed blocks.
  constexpr itk::SizeValueType CopyBlock = 1 << 16;
  threader->ParallelizeArray(
    0,
    (voxels + CopyBlock - 1) / CopyBlock,
    [in, out, voxels](itk::SizeValueType block)
    {
      const itk::SizeValueType last = std::min(voxels, (block + 1) * CopyBlock);
      for (itk::SizeValueType v = block * CopyBlock; v < last; ++v)
      {
        out[v] = static_cast<double>(in[v]);
      }
    },
    nullptr);

  // Axis after axis, every line on its own. Lines along x are contiguous; the
  // lines along y and z are taken in tiles of neighbouring x, gathered into a
  // per-item scratch line by line and written back.
  const itk::SizeValueType size[3] = { region.GetSize(0), region.GetSize(1), region.GetSize(2) };
  constexpr itk::SizeValueType Tile = 16;
  for (unsigned axis = 0; axis < 3; ++axis)
  {
    const itk::SizeValueType length = size[axis];
    if (axis == 0)
    {
      const itk::SizeValueType lines = size[1] * size[2];
      threader->ParallelizeArray(
        0,
        lines,
        [out, length, &poles](itk::SizeValueType line) { LineToCoefficients(out + line * length, length, poles); },
        nullptr);
      continue;
    }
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
        std::vector<double>      scratch(count * length);
        double *                 base = out + o * outerStride + x0;
        for (itk::SizeValueType j = 0; j < length; ++j)
        {
          const double * row = base + j * stride;
          for (itk::SizeValueType b = 0; b < count; ++b)
          {
            scratch[b * length + j] = row[b];
          }
        }
        for (itk::SizeValueType b = 0; b < count; ++b)
        {
          LineToCoefficients(scratch.data() + b * length, length, poles);
        }
        for (itk::SizeValueType j = 0; j < length; ++j)
        {
          double * row = base + j * stride;
          for (itk::SizeValueType b = 0; b < count; ++b)
          {
            row[b] = scratch[b * length + j];
          }
        }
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
