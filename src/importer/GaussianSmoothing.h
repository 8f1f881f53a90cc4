#ifndef quellix_importer_GaussianSmoothing_h
#define quellix_importer_GaussianSmoothing_h

#include "itkImage.h"
#include "itkSmoothingRecursiveGaussianImageFilter.h"

/** The image smoothed by a Gaussian of the given standard deviation in millimetres
 * (the toolkit's recursive filter: every output line depends on its input line
 * only, so the result does not depend on the thread count). */
inline itk::Image<float, 3>::Pointer
SmoothGaussian(const itk::Image<float, 3> * image, double sigma)
{
  using FloatImage = itk::Image<float, 3>;
  auto smooth = itk::SmoothingRecursiveGaussianImageFilter<FloatImage, FloatImage>::New();
  smooth->SetInput(image);
  smooth->SetSigma(sigma);
  smooth->Update();
  FloatImage::Pointer output = smooth->GetOutput();
  output->DisconnectPipeline();
  return output;
}

#endif
