#ifndef quellix_enhancement_BinaryBallDilation_h
#define quellix_enhancement_BinaryBallDilation_h

// The dilation of the few seed voxels of a mask by a ball, painted voxel by voxel.

#include <itkImage.h>

/** \class BinaryBallDilation
 * \brief Dilates the voxels of one value of a byte image by the toolkit's
 * ball structuring element, with the toolkit's binary dilation's result.
 *
 * A voxel becomes the foreground value where the ball centred on it reaches a
 * foreground voxel of the input (offsets beyond the image reach nothing);
 * every other voxel keeps its input value, and a foreground voxel no ball
 * reaches would become 0 (never, for the ball holds its centre). Work grows
 * with the number of foreground voxels, not with the image: for the sparse
 * seeds of the enhancement it is a copy of the image and a few thousand balls.
 */
class BinaryBallDilation
{
public:
  using ImageType = itk::Image<unsigned char, 3>;

  static ImageType::Pointer Apply(const ImageType * image, unsigned radius, unsigned char foreground);
};

#endif
