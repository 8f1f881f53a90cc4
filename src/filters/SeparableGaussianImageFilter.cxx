/*
 * Smooths a 3D float volume with three one-dimensional convolutions over flat buffers.
 * GenerateData validates the input, allocates the output, then for each axis builds the taps with
 * GaussianTaps and hands the slices to ConvolveAxis on the threader. The passes alternate between
 * the output and one scratch buffer, so each must finish before the next starts. The two region
 * overrides make the pipeline ask for whole images, which the flat indexing relies on.
 */
#include "filters/SeparableGaussianImageFilter.h"

#include <itkGaussianOperator.h>
#include <itkMultiThreaderBase.h>

#include <algorithm>
#include <vector>

namespace
{

using ImageType = SeparableGaussianImageFilter::ImageType;

/** The taps of the toolkit's Gaussian operator along one axis, offsets -r..r. */
std::vector<double>
GaussianTaps(double variance, double maximumError, unsigned maximumWidth, unsigned axis)
{
  itk::GaussianOperator<double, 3> gaussian;
  gaussian.SetDirection(axis);
  gaussian.SetVariance(variance);
  gaussian.SetMaximumKernelWidth(maximumWidth);
  gaussian.SetMaximumError(maximumError);
  gaussian.CreateDirectional();
  // The directional operator has radius 0 across the other two axes, so its elements are just the
  // 2r + 1 taps along this one.
  return std::vector<double>(gaussian.Begin(), gaussian.End());
}

/** One pass along `axis` over the slices [zBegin, zEnd) of the output. */
void
ConvolveAxis(const float *               in,
             float *                     out,
             const long                  n[3],
             unsigned                    axis,
             const std::vector<double> & taps,
             long                        zBegin,
             long                        zEnd)
{
  // The tap count is odd, so integer division gives the radius: 7 taps give r = 3, offsets -3 to
  // 3.
  const long          r = static_cast<long>(taps.size() / 2);
  const long          nx = n[0];
  const long          ny = n[1];
  const long          nz = n[2];
  const long          slice = nx * ny;
  // Local to the call, so slices computed concurrently share no accumulators.
  std::vector<double> sum(static_cast<std::size_t>(axis == 2 ? slice : nx));
  for (long z = zBegin; z < zEnd; ++z)
  {
    if (axis == 2)
    {
      std::fill(sum.begin(), sum.end(), 0.0);
      for (long k = 0; k <= 2 * r; ++k)
      {
        // Clamping repeats the border slice: with nz = 5, r = 2 and z = 0 the slices read are 0,
        // 0, 0, 1, 2.
        const long    zz = std::min(std::max(z + k - r, 0L), nz - 1);
        const double  c = taps[static_cast<std::size_t>(k)];
        const float * row = in + zz * slice;
        // Sweeping a whole slice per tap reads memory contiguously, yet each voxel still adds its
        // taps in ascending offset, which fixes the rounding.
        for (long i = 0; i < slice; ++i)
        {
          sum[static_cast<std::size_t>(i)] += c * static_cast<double>(row[i]);
        }
      }
      for (long i = 0; i < slice; ++i)
      {
        out[z * slice + i] = static_cast<float>(sum[static_cast<std::size_t>(i)]);
      }
      continue;
    }
    for (long y = 0; y < ny; ++y)
    {
      float * target = out + z * slice + y * nx;
      if (axis == 1)
      {
        std::fill(sum.begin(), sum.end(), 0.0);
        for (long k = 0; k <= 2 * r; ++k)
        {
          const long    yy = std::min(std::max(y + k - r, 0L), ny - 1);
          const double  c = taps[static_cast<std::size_t>(k)];
          const float * row = in + z * slice + yy * nx;
          for (long x = 0; x < nx; ++x)
          {
            sum[static_cast<std::size_t>(x)] += c * static_cast<double>(row[x]);
          }
        }
        for (long x = 0; x < nx; ++x)
        {
          target[x] = static_cast<float>(sum[static_cast<std::size_t>(x)]);
        }
        continue;
      }
      const float * row = in + z * slice + y * nx;
      for (long x = 0; x < nx; ++x)
      {
        double s = 0.0;
        // Where the window lies inside the row no clamping is needed: nx = 10 and r = 3 give x = 3
        // to 6. A row shorter than the kernel takes the clamped branch throughout.
        if (x >= r && x + r < nx)
        {
          const float * window = row + x - r;
          for (long k = 0; k <= 2 * r; ++k)
          {
            s += taps[static_cast<std::size_t>(k)] * static_cast<double>(window[k]);
          }
        }
        else
        {
          for (long k = 0; k <= 2 * r; ++k)
          {
            const long xx = std::min(std::max(x + k - r, 0L), nx - 1);
            s += taps[static_cast<std::size_t>(k)] * static_cast<double>(row[xx]);
          }
        }
        target[x] = static_cast<float>(s);
      }
    }
  }
}

} // namespace

void
SeparableGaussianImageFilter::GenerateInputRequestedRegion()
{
  Superclass::GenerateInputRequestedRegion();
  if (auto * input = const_cast<ImageType *>(this->GetInput()))
  {
    input->SetRequestedRegionToLargestPossibleRegion();
  }
}

void
SeparableGaussianImageFilter::EnlargeOutputRequestedRegion(itk::DataObject * output)
{
  Superclass::EnlargeOutputRequestedRegion(output);
  // The output buffer is allocated from its requested region but filled using the input's
  // dimensions, so a smaller request would be overrun.
  output->SetRequestedRegionToLargestPossibleRegion();
}

void
SeparableGaussianImageFilter::GenerateData()
{
  const ImageType * input = this->GetInput();
  if (input == nullptr)
  {
    itkExceptionMacro(<< "Input is missing");
  }
  // The passes address voxels as x + y * nx + z * nx * ny from the buffer's start, so the buffer
  // must cover the whole image.
  if (input->GetBufferedRegion() != input->GetLargestPossibleRegion())
  {
    itkExceptionMacro(<< "The image is not held in memory over its whole region");
  }
  ImageType * output = this->GetOutput();
  output->SetBufferedRegion(output->GetRequestedRegion());
  output->Allocate();
  const std::size_t voxels = input->GetBufferedRegion().GetNumberOfPixels();
  if (voxels == 0)
  {
    return;
  }

  long n[3];
  for (unsigned d = 0; d < 3; ++d)
  {
    n[d] = static_cast<long>(input->GetBufferedRegion().GetSize(d));
    // The squared spacing divides the variance below; a negative spacing does no harm there.
    if (input->GetSpacing()[d] == 0.0)
    {
      itkExceptionMacro(<< "Pixel spacing cannot be zero");
    }
  }
  // A pass reads neighbours that it would already have overwritten in place, hence a second
  // buffer.
  std::vector<float>       work(voxels);
  const float *            source = input->GetBufferPointer();
  itk::MultiThreaderBase * threader = this->GetMultiThreader();
  threader->SetNumberOfWorkUnits(std::max(1U, itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads()));
  // z into the output, y into the work buffer, x into the output.
  const unsigned axes[3] = { 2, 1, 0 };
  for (unsigned pass = 0; pass < 3; ++pass)
  {
    const unsigned axis = axes[pass];
    double         s = input->GetSpacing()[axis];
    s = s * s;
    // Converts mm^2 to voxels squared: variance 4 at spacing 2 gives 1, at spacing 0.5 gives 16.
    const std::vector<double> taps = GaussianTaps(m_Variance / s, m_MaximumError, m_MaximumKernelWidth, axis);
    // The input is only read, and the odd number of passes leaves the result in the output.
    const float *             from = pass == 0 ? source : (pass == 1 ? output->GetBufferPointer() : work.data());
    float *                   to = pass == 1 ? work.data() : output->GetBufferPointer();
    // Each work item writes only its own slice of the target. The call returns once all slices are
    // done, so the captured references stay valid and the next pass reads complete data.
    threader->ParallelizeArray(
      0,
      static_cast<itk::SizeValueType>(n[2]),
      [&](itk::SizeValueType z)
      { ConvolveAxis(from, to, n, axis, taps, static_cast<long>(z), static_cast<long>(z) + 1); },
      nullptr);
  }
}

void
SeparableGaussianImageFilter::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Variance: " << m_Variance << std::endl;
  os << indent << "MaximumError: " << m_MaximumError << std::endl;
  os << indent << "MaximumKernelWidth: " << m_MaximumKernelWidth << std::endl;
}
