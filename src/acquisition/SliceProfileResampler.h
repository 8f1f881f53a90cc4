#ifndef quellix_acquisition_SliceProfileResampler_h
#define quellix_acquisition_SliceProfileResampler_h

#include "acquisition/AcquisitionSettings.h"

#include <itkImage.h>

#include <vector>

/** \class SliceProfileResampler
 * \brief Acquisition at a coarser resolution along one image axis: each
 * acquired sample integrates the object under a profile (a box of the voxel
 * size, or a Gaussian slice profile whose full width at half maximum is the
 * slice thickness), the samples lie at a given spacing, and the result is
 * interpolated linearly back onto the original grid, as a reslicing to 1 mm
 * in the preprocessing of clinical scans does.
 *
 * The object is taken as constant within each voxel of the original grid, so
 * a sample's weight on a voxel is the integral of the profile over the voxel.
 * The samples are centred on the field of view: with N voxels of size h and
 * samples every s, there are ceil(N h / s) of them, symmetric about the centre
 * of the axis. Near the ends of the axis a profile's weights are renormalised
 * over the voxels it covers. Applied to each axis in turn, it gives an
 * anisotropic voxel; every line is computed on its own, so the result does
 * not depend on the number of threads.
 */
class SliceProfileResampler
{
public:
  using ImageType = itk::Image<float, 3>;
  using Profile = AcquisitionSettings::Profile;

  /** The sample centres along an axis of `voxels` voxels, in voxel indices,
   * for samples `spacing` voxels apart. */
  static std::vector<double> SampleCentres(std::size_t voxels, double spacing);

  /** Acquires along `axis` with a profile of full width `width` and samples
   * `spacing` apart (both in mm), and resamples back, in place. */
  static void Apply(ImageType * image, unsigned axis, double width, double spacing, Profile profile);

  /** Whether the acquisition along an axis would return the grid unchanged:
   * box voxels of the grid's own size on its own points. */
  static bool IsIdentity(double voxelSize, double width, double spacing, Profile profile);
};

#endif
