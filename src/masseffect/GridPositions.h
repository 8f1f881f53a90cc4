#ifndef quellix_masseffect_GridPositions_h
#define quellix_masseffect_GridPositions_h

// Positions on an image grid for the mass-effect generator's parts: the continuous index of a
// physical position (the images carry identity directions), and whether two images share a grid.

#include <itkContinuousIndex.h>
#include <itkImageBase.h>

/** Continuous index (position - origin) / spacing of a position. */
template <typename TImage>
itk::ContinuousIndex<double, 3>
ToContinuousIndex(const TImage * image, const double position[3])
{
  itk::ContinuousIndex<double, 3> index;
  for (unsigned d = 0; d < 3; ++d)
  {
    index[d] = (position[d] - image->GetOrigin()[d]) / image->GetSpacing()[d];
  }
  return index;
}

/** Same largest region, spacing and origin. */
inline bool
SameGrid(const itk::ImageBase<3> * a, const itk::ImageBase<3> * b)
{
  return a->GetLargestPossibleRegion() == b->GetLargestPossibleRegion() && a->GetSpacing() == b->GetSpacing() &&
         a->GetOrigin() == b->GetOrigin();
}

#endif
