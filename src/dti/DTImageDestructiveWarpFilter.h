#ifndef quellix_dti_DTImageDestructiveWarpFilter_h
#define quellix_dti_DTImageDestructiveWarpFilter_h

#include "dti/DiffusionTensor.h"

#include <itkImage.h>
#include <itkImageToImageFilter.h>
#include <itkVector.h>

#include <functional>
#include <utility>

/** \class DTImageDestructiveWarpFilter
 * \brief Warps a diffusion tensor image through a deformation, reorients the
 * tensors with the local rotation and destroys their anisotropy where the
 * tissue was stretched.
 *
 * Output voxel x takes the input tensor (trilinear, Euclidean) at x + d(x),
 * d being the pull-back deformation field. The local deformation gradient is
 * F = I + grad u, u the inverse (forward) field, sampled at that position;
 * its rotational part Rot = U V^T (from F = U W V^T, finite-strain
 * reorientation) turns the tensor into Rot^T M Rot. Where the volume grew
 * (J = det F > 1) the tensor is blended, in the log-Euclidean sense, towards
 * the isotropic tensor ((2 det)^(1/3) + 1e-10) I with the weight
 * w = exp(-0.5 (J - 1) / sqrt(JacobianVariance)): below w = 0.01 it becomes
 * isotropic, above 0.99 it is kept; compressed tissue keeps its tensor.
 * Finally every tensor is divided by the largest trace of the output.
 *
 * Without an inverse field the filter computes one from the deformation field
 * (the toolkit's iterative inverse, then a radius-5, variance-1 vector blur).
 * Positions outside the inverse field get the background tensor 1e-10 I.
 *
 * Every output voxel depends only on the inputs, so the voxels are spread over
 * the toolkit's worker threads and the result is the same for any thread count.
 * Errors carry the toolkit's base filter label in their text.
 */
class DTImageDestructiveWarpFilter
  : public itk::ImageToImageFilter<itk::Image<DiffusionTensor, 3>, itk::Image<DiffusionTensor, 3>>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(DTImageDestructiveWarpFilter);

  using TensorImageType = itk::Image<DiffusionTensor, 3>;
  using DisplacementFieldType = itk::Image<itk::Vector<float, 3>, 3>;

  using Self = DTImageDestructiveWarpFilter;
  using Superclass = itk::ImageToImageFilter<TensorImageType, TensorImageType>;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  itkSimpleNewMacro(Self);
  itkCreateAnotherMacro(Self);
  itkCloneMacro(Self);

  /** Pull-back field d: output voxel x takes the input tensor found at x + d(x). Required. */
  itkSetConstObjectMacro(DeformationField, DisplacementFieldType);
  itkGetConstObjectMacro(DeformationField, DisplacementFieldType);

  /** Inverse of d (input positions to output positions); computed from d when not set. */
  itkSetConstObjectMacro(InverseDeformationField, DisplacementFieldType);
  itkGetConstObjectMacro(InverseDeformationField, DisplacementFieldType);

  /** Drop the filter's reference to the inverse field once its spline
   * coefficients are computed (default off), so that a caller who holds no
   * other reference gets its memory back during the warp. The next update
   * then computes the inverse from d unless a field is set again. */
  itkSetMacro(ReleaseInverseDeformationField, bool);
  itkGetConstMacro(ReleaseInverseDeformationField, bool);
  itkBooleanMacro(ReleaseInverseDeformationField);

  /** Called once the inverse field's spline coefficients are made and (with
   * ReleaseInverseDeformationField) the filter's reference to the field is
   * dropped, before the output is allocated: a caller whose other holder of
   * the field (a file being written) lets go of it soon may wait for that
   * here, so that the field's memory and the output's are not held together.
   * None by default. */
  void SetBeforeOutputAllocation(std::function<void()> call) { m_BeforeOutputAllocation = std::move(call); }

  /** Scale of the destruction weight (default 1); must be positive. */
  itkSetMacro(JacobianVariance, double);
  itkGetConstMacro(JacobianVariance, double);

  /** Divide every output tensor by the largest output trace (default on). */
  itkSetMacro(NormalizeByMaxTrace, bool);
  itkGetConstMacro(NormalizeByMaxTrace, bool);
  itkBooleanMacro(NormalizeByMaxTrace);

protected:
  DTImageDestructiveWarpFilter() = default;
  ~DTImageDestructiveWarpFilter() override = default;

  /** Without an input the filter has nothing to do and stays quiet. */
  void VerifyPreconditions() ITKv5_CONST override;

  void GenerateOutputInformation() override;
  /** Interpolation may read any input voxel. */
  void GenerateInputRequestedRegion() override;
  void EnlargeOutputRequestedRegion(itk::DataObject * output) override;

  void GenerateData() override;

  void PrintSelf(std::ostream & os, itk::Indent indent) const override;

private:
  DisplacementFieldType::ConstPointer ComputeInverseField() const;

  DisplacementFieldType::ConstPointer m_DeformationField;
  DisplacementFieldType::ConstPointer m_InverseDeformationField;
  double                              m_JacobianVariance { 1.0 };
  bool                                m_NormalizeByMaxTrace { true };
  bool                                m_ReleaseInverseDeformationField { false };
  std::function<void()>               m_BeforeOutputAllocation;
};

#endif
