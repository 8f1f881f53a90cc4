#ifndef quellix_tests_ResampleOnGrid_h
#define quellix_tests_ResampleOnGrid_h

// A run image on an exported case's grid, for tests that hold the run's
// outputs against the exported files voxel by voxel.

#include <itkNearestNeighborInterpolateImageFunction.h>
#include <itkResampleImageFilter.h>

/** The image on the grid of 'reference' (the same voxels in the reference's
 * order), found point by point in physical space. */
template<class TImage>
typename TImage::Pointer
OnGridOf(const TImage * image, const itk::ImageBase<3> * reference)
{
  auto resample = itk::ResampleImageFilter<TImage, TImage, double>::New();
  resample->SetInput(image);
  resample->SetInterpolator(itk::NearestNeighborInterpolateImageFunction<TImage, double>::New());
  resample->SetOutputParametersFromImage(reference);
  resample->Update();
  return resample->GetOutput();
}

#endif
