// A small synthetic head for the acquisition tests: an ellipsoidal brain of
// gray matter around an ellipsoid of uniform white matter, in air.
#ifndef quellix_tests_acquisition_HeadFixture_h
#define quellix_tests_acquisition_HeadFixture_h

#include "acquisition/AcquisitionMasks.h"

#include <itkImage.h>

#include <cmath>

// Tests keep the fixture itself as the untouched reference and let the models work on the result
// of Copy().
struct HeadFixture
{
  using ImageType = itk::Image<float, 3>;
  static constexpr float WhiteMatter = 1000.0f;
  static constexpr float GrayMatter = 600.0f;

  // These are reference-counted pointers: copying the struct shares the voxels, whereas Copy()
  // duplicates them.
  ImageType::Pointer Image;
  AcquisitionMasks   Masks;

  /** A head filling about two thirds of a grid of `size` voxels of 1 mm. */
  explicit HeadFixture(unsigned nx = 40, unsigned ny = 48, unsigned nz = 36)
  {
    Image = ImageType::New();
    ImageType::SizeType size = { { nx, ny, nz } };
    Image->SetRegions(size);
    Image->Allocate();
    auto brainMask = AcquisitionMasks::MaskImageType::New();
    auto whiteMask = AcquisitionMasks::MaskImageType::New();
    for (auto * mask : { brainMask.GetPointer(), whiteMask.GetPointer() })
    {
      mask->SetRegions(size);
      mask->Allocate();
    }
    // Counts voxels with x running fastest, the order of ITK's buffers, so one index addresses the
    // image and both masks.
    std::size_t i = 0;
    for (unsigned z = 0; z < nz; ++z)
      for (unsigned y = 0; y < ny; ++y)
        for (unsigned x = 0; x < nx; ++x, ++i)
        {
          // Distance from the grid centre in units of the semi-axis. For 40 voxels the centre is
          // 19.5 and the semi-axis 13.2, so along the middle row x = 7 (-0.95) is brain and x = 6
          // (-1.02) is air.
          const double u = (x - 0.5 * (nx - 1)) / (0.33 * nx);
          const double v = (y - 0.5 * (ny - 1)) / (0.33 * ny);
          const double w = (z - 0.5 * (nz - 1)) / (0.33 * nz);
          const double r = std::sqrt(u * u + v * v + w * w);
          const bool   brain = r <= 1.0;
          // The smaller radius makes white matter a subset of the brain mask, which tests rely on
          // when they separate gray matter or air.
          const bool   white = r <= 0.6;
          Image->GetBufferPointer()[i] = white ? WhiteMatter : brain ? GrayMatter : 0.0f;
          brainMask->GetBufferPointer()[i] = brain ? 1 : 0;
          whiteMask->GetBufferPointer()[i] = white ? 1 : 0;
        }
    Masks.Brain = brainMask;
    Masks.WhiteMatter = whiteMask;
  }

  std::size_t Count() const { return Image->GetPixelContainer()->Size(); }

  // Returns an image with its own buffer and the same geometry, so a model can change it in place
  // without touching the reference.
  ImageType::Pointer Copy() const
  {
    auto copy = ImageType::New();
    copy->CopyInformation(Image);
    copy->SetRegions(Image->GetLargestPossibleRegion());
    copy->Allocate();
    std::copy(Image->GetBufferPointer(), Image->GetBufferPointer() + Count(), copy->GetBufferPointer());
    return copy;
  }
};

#endif
