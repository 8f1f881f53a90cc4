// Rician noise of magnitude images.
#include "acquisition/RicianNoiseModel.h"

#include "common/ParallelBlocks.h"

#include <cmath>

double
RicianNoiseModel::MaskMean(const ImageType * image, const MaskImageType * mask)
{
  // Both buffers are read with one running index, so their regions must agree; the null test comes
  // first because the second test dereferences the mask.
  if (mask == nullptr || mask->GetLargestPossibleRegion() != image->GetLargestPossibleRegion())
  {
    itkGenericExceptionMacro(<< "No white-matter mask on the image's grid to set the noise level by");
  }
  const float *         v = image->GetBufferPointer();
  const unsigned char * m = mask->GetBufferPointer();
  const std::size_t     count = image->GetPixelContainer()->Size();
  double                sum = 0.0;
  std::size_t           n = 0;
  for (std::size_t i = 0; i < count; ++i)
  {
    if (m[i] != 0)
    {
      sum += v[i];
      ++n;
    }
  }
  // Written as !(sum > 0) so that a NaN sum is refused too; sum <= 0 would let it through. The
  // check on n keeps the division below from dividing by zero.
  if (n == 0 || !(sum > 0.0))
  {
    itkGenericExceptionMacro(<< "The image has no white-matter signal to set the noise level by");
  }
  return sum / static_cast<double>(n);
}

void
RicianNoiseModel::Apply(ImageType * image, double sigma, const AcquisitionRandom & random)
{
  float * v = image->GetBufferPointer();
  ParallelBlocks(image->GetPixelContainer()->Size(),
                 [&](std::size_t begin, std::size_t end)
                 {
                   for (std::size_t i = begin; i < end; ++i)
                   {
                     double real, imaginary;
                     random.NormalPair(i, real, imaginary);
                     // With signal 100, sigma 5 and normals 1 and -2, the channels are 105 and -10
                     // and the voxel becomes about 105.5. With sigma 0 it becomes the signal's
                     // absolute value.
                     real = v[i] + sigma * real;
                     imaginary *= sigma;
                     v[i] = static_cast<float>(std::sqrt(real * real + imaginary * imaginary));
                   }
                 });
}
