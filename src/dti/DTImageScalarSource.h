#ifndef quellix_dti_DTImageScalarSource_h
#define quellix_dti_DTImageScalarSource_h

#include "dti/DiffusionTensor.h"

#include <itkImage.h>
#include <itkObject.h>
#include <itkObjectFactory.h>

/** \class DTImageScalarSource
 * \brief Computes the mean diffusivity map of a diffusion tensor image.
 *
 * Mean diffusivity (MD) is the mean of the three eigenvalues, a rotation
 * invariant measure of how freely water diffuses in a voxel. The map has the
 * tensor image's region, origin and spacing. It is recomputed when an input is
 * set and on Update, never behind the caller's back.
 */
class DTImageScalarSource : public itk::Object
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(DTImageScalarSource);

  using Self = DTImageScalarSource;
  using Superclass = itk::Object;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  using TensorImageType = itk::Image<DiffusionTensor, 3>;
  using ScalarImageType = itk::Image<float, 3>;

  itkSimpleNewMacro(Self);
  itkCreateAnotherMacro(Self);
  itkCloneMacro(Self);
  itkTypeMacro(DTImageScalarSource, Object);

  /** Stores the input (null clears it) and recomputes the maps at once. */
  void SetInput(const TensorImageType * image);

  /** Recomputes the maps from the input; does nothing without one. */
  void Update();

  /** The MD image, or null while no input is set. */
  ScalarImageType * GetMDImage() { return m_Input ? m_MDImage.GetPointer() : nullptr; }

protected:
  DTImageScalarSource();
  ~DTImageScalarSource() override = default;

  void PrintSelf(std::ostream & os, itk::Indent indent) const override;

private:
  TensorImageType::ConstPointer m_Input;
  ScalarImageType::Pointer      m_MDImage;
};

#endif
