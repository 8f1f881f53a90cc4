// Acquisition at a coarser resolution along one axis, resampled back.
#include "acquisition/SliceProfileResampler.h"

#include <itkMultiThreaderBase.h>

#include <algorithm>
#include <cmath>

namespace
{
/** The weights of one sample on the voxels [First, First + Weights.size()). */
struct SampleWeights
{
  std::size_t         First { 0 };
  std::vector<double> Weights;
};

double
StandardNormalIntegral(double x)
{
  return 0.5 * std::erfc(-x / std::sqrt(2.0));
}

// Centre and width are in voxels, with voxel i covering [i - 0.5, i + 0.5].
SampleWeights
Weights(double centre, std::size_t voxels, double width, SliceProfileResampler::Profile profile)
{
  const bool    box = profile == SliceProfileResampler::Profile::Box;
  // Converts full width at half maximum to standard deviation, a factor of about 2.355: a width of
  // 5 voxels gives a sigma of about 2.12.
  const double  sigma = width / (2.0 * std::sqrt(2.0 * std::log(2.0)));
  // A Gaussian is cut at four sigma, beyond which its weight is negligible; the extra voxel takes
  // in those the profile covers only in part.
  const double  reach = box ? 0.5 * width + 1.0 : 4.0 * sigma + 1.0;
  const long    first = std::max(0L, static_cast<long>(std::floor(centre - reach)));
  const long    last = std::min(static_cast<long>(voxels) - 1, static_cast<long>(std::ceil(centre + reach)));
  SampleWeights sample;
  sample.First = static_cast<std::size_t>(first);
  double total = 0.0;
  for (long i = first; i <= last; ++i)
  {
    const double low = static_cast<double>(i) - 0.5 - centre;
    const double high = static_cast<double>(i) + 0.5 - centre;
    double       w = 0.0;
    if (box)
    {
      // Length of the overlap of voxel and box, 0 when they are apart. A box of width 2 centred on
      // voxel 10 gives 0.5, 1, 0.5 on voxels 9 to 11, which normalise to 0.25, 0.5, 0.25.
      w = std::max(0.0, std::min(high, 0.5 * width) - std::max(low, -0.5 * width));
    }
    else
    {
      w = StandardNormalIntegral(high / sigma) - StandardNormalIntegral(low / sigma);
    }
    sample.Weights.push_back(w);
    total += w;
  }
  // Weights that sum to 1 keep a constant object at its value, even where the grid's end cuts the
  // profile.
  for (double & w : sample.Weights)
  {
    w = total > 0.0 ? w / total : 0.0;
  }
  return sample;
}
} // namespace

std::vector<double>
SliceProfileResampler::SampleCentres(std::size_t voxels, double spacing)
{
  // The small subtraction stops a quotient that rounding left just above a whole number from
  // adding a sample. Even a spacing wider than the axis yields one sample.
  const std::size_t count =
    std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(static_cast<double>(voxels) / spacing - 1e-6)));
  std::vector<double> centres(count);
  const double        middle = 0.5 * (static_cast<double>(voxels) - 1.0);
  for (std::size_t k = 0; k < count; ++k)
  {
    // For 10 voxels and spacing 4 there are 3 samples, at 0.5, 4.5 and 8.5, around the middle 4.5.
    centres[k] = middle + (static_cast<double>(k) - 0.5 * (static_cast<double>(count) - 1.0)) * spacing;
  }
  return centres;
}

bool
SliceProfileResampler::IsIdentity(double voxelSize, double width, double spacing, Profile profile)
{
  const double tolerance = 1e-6 * voxelSize;
  // A width of zero or less switches the acquisition off for either profile. A Gaussian of
  // positive width blurs even at the grid's own spacing, so it is not an identity.
  return width <= 0.0 ||
         (profile == Profile::Box && width <= voxelSize + tolerance && std::abs(spacing - voxelSize) <= tolerance);
}

void
SliceProfileResampler::Apply(ImageType * image, unsigned axis, double width, double spacing, Profile profile)
{
  const double h = image->GetSpacing()[axis];
  // No spacing given means adjoining samples, one width apart. This must precede the identity
  // test, which compares the spacing with the voxel size.
  if (spacing <= 0.0)
  {
    spacing = width;
  }
  if (IsIdentity(h, width, spacing, profile))
  {
    return;
  }
  const auto                 size = image->GetLargestPossibleRegion().GetSize();
  const std::size_t          n = size[axis];
  const double               step = spacing / h;
  const std::vector<double>  centres = SampleCentres(n, step);
  std::vector<SampleWeights> samples;
  samples.reserve(centres.size());
  // The weights depend only on the position along the axis, so they are computed once and only
  // read by the threads.
  for (const double c : centres)
  {
    samples.push_back(Weights(c, n, width / h, profile));
  }

  // Line l of the axis starts at the voxel of the other two indices; the
  // axis's stride is the product of the sizes below it.
  std::size_t stride = 1;
  for (unsigned d = 0; d < axis; ++d)
  {
    stride *= size[d];
  }
  const std::size_t lines = image->GetPixelContainer()->Size() / n;
  float *           buffer = image->GetBufferPointer();
  const std::size_t blockLines = 64;
  const std::size_t blocks = (lines + blockLines - 1) / blockLines;
  itk::MultiThreaderBase::New()->ParallelizeArray(
    0,
    blocks,
    [&](itk::SizeValueType block)
    {
      std::vector<double> acquired(samples.size());
      for (std::size_t l = block * blockLines; l < std::min(lines, (block + 1) * blockLines); ++l)
      {
        const std::size_t below = l % stride;
        const std::size_t above = l / stride;
        float *           line = buffer + above * stride * n + below;
        // All samples of the line are taken before any voxel is overwritten, because input and
        // output share the buffer.
        for (std::size_t k = 0; k < samples.size(); ++k)
        {
          double sum = 0.0;
          for (std::size_t j = 0; j < samples[k].Weights.size(); ++j)
          {
            sum += samples[k].Weights[j] * line[(samples[k].First + j) * stride];
          }
          acquired[k] = sum;
        }
        for (std::size_t i = 0; i < n; ++i)
        {
          // Position in units of samples; voxels beyond the outer centres take the nearest
          // sample's value. With centres 0.5, 4.5 and 8.5, voxel 0 is at -0.125 and takes the
          // first sample, and voxel 3 at 0.625 mixes 0.375 of sample 0 with 0.625 of sample 1.
          // These end cases also keep k + 1 in range, even with one sample.
          const double t = (static_cast<double>(i) - centres[0]) / step;
          double       value;
          if (t <= 0.0)
          {
            value = acquired.front();
          }
          else if (t >= static_cast<double>(samples.size() - 1))
          {
            value = acquired.back();
          }
          else
          {
            const std::size_t k = static_cast<std::size_t>(t);
            const double      f = t - static_cast<double>(k);
            value = (1.0 - f) * acquired[k] + f * acquired[k + 1];
          }
          line[i * stride] = static_cast<float>(value);
        }
      }
    },
    nullptr);
}
