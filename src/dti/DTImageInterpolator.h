#ifndef quellix_dti_DTImageInterpolator_h
#define quellix_dti_DTImageInterpolator_h

#include "dti/DiffusionTensor.h"

#include <itkImage.h>

/** \class DTImageInterpolator
 * \brief Samples a diffusion tensor image at any physical position by
 * trilinear interpolation of the tensor matrices.
 *
 * The matrices are averaged component by component (Euclidean averaging), with
 * the trilinear weights of the neighbours that exist renormalised to sum to 1,
 * so the last slice of every axis extends half a voxel outwards with its own
 * value. Positions outside the image yield the background tensor 1e-10 I.
 *
 * A plain object holding a non-owning reference: the caller keeps the image
 * alive. Evaluate only reads the image, so several interpolators may sample
 * one image from several threads.
 */
class DTImageInterpolator
{
public:
  using TensorImageType = itk::Image<DiffusionTensor, 3>;

  DTImageInterpolator() = default;

  void                    SetInputImage(const TensorImageType * image) { m_Image = image; }
  const TensorImageType * GetInputImage() const { return m_Image; }

  const DiffusionTensor & GetOutsideValue() const { return m_OutsideValue; }

  /** The tensor at a position in millimetres (same frame as the image origin).
   * Raises zel::Exception when no image is set. */
  DiffusionTensor Evaluate(const double position[3]) const;

private:
  const TensorImageType * m_Image { nullptr };
  DiffusionTensor         m_OutsideValue { DiffusionTensor::Background() };
};

#endif
