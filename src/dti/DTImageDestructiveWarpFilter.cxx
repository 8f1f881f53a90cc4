/*
 * Warps a diffusion tensor image through a displacement field and makes tensors more isotropic
 * where the local volume expands. The displacement at an output voxel points to the place where
 * the input is sampled, and the gradient of the inverse field at that place gives the local
 * deformation. Its rotational part reorients the sampled tensor, and its determinant sets how far
 * the tensor is pulled towards an isotropic one. The inverse field is supplied or computed first,
 * turned into three splines and dropped before the output is allocated; voxels are then processed
 * in parallel, and an optional scaling by the largest trace follows.
 */
#include "common/ToolkitObjectMacros.h"
#include "dti/DTImageDestructiveWarpFilter.h"

#include "dti/DTImageInterpolator.h"
#include "dti/TensorFunctions.h"
#include "filters/BSplineGradientEvaluator.h"
#include "filters/InverseDisplacementFieldImageFilter.h"
#include "filters/ParallelBSplineInterpolateImageFunction.h"
#include "filters/VectorBlurImageFilter.h"

#include <itkBSplineInterpolateImageFunction.h>
#include <itk_eigen.h>
#include ITK_EIGEN(SVD)
#include <itkVectorIndexSelectionCastImageFilter.h>
#include <vnl/vnl_det.h>

#include <algorithm>
#include <cmath>

namespace
{
using ComponentImageType = itk::Image<float, 3>;

// Bounds the Frobenius norm of F - I, the root of the summed squares of all nine differences.
constexpr double IdentityTolerance = 0.01;
constexpr double FullDestructionWeight = 0.01;
constexpr double NoDestructionWeight = 0.99;
// Keeps the isotropic diagonal above zero when the determinant is 0, so that its logarithm stays
// finite in the log-Euclidean mean.
constexpr double IsotropicOffset = 1e-10;
} // namespace

void
DTImageDestructiveWarpFilter::VerifyPreconditions() ITKv5_CONST
{
  // Without an input the superclass checks are skipped, and GenerateData returns early instead of
  // failing.
  if (this->GetInput() != nullptr)
  {
    Superclass::VerifyPreconditions();
  }
}

void
DTImageDestructiveWarpFilter::GenerateOutputInformation()
{
  Superclass::GenerateOutputInformation();
  const TensorImageType * input = this->GetInput();
  if (input == nullptr)
  {
    return;
  }
  TensorImageType * output = this->GetOutput();
  output->SetLargestPossibleRegion(input->GetLargestPossibleRegion());
  output->SetOrigin(input->GetOrigin());
  output->SetSpacing(input->GetSpacing());
  // The output grid has identity direction whatever the input's, matching GenerateData, which
  // computes positions from index, spacing and origin alone.
  TensorImageType::DirectionType identity;
  identity.SetIdentity();
  output->SetDirection(identity);
}

void
DTImageDestructiveWarpFilter::GenerateInputRequestedRegion()
{
  Superclass::GenerateInputRequestedRegion();
  if (auto * input = const_cast<TensorImageType *>(this->GetInput()))
  {
    // A displacement can point anywhere in the input, so the part needed for an output region is
    // not known in advance.
    input->SetRequestedRegionToLargestPossibleRegion();
  }
}

void
DTImageDestructiveWarpFilter::EnlargeOutputRequestedRegion(itk::DataObject * output)
{
  Superclass::EnlargeOutputRequestedRegion(output);
  // GenerateData fills the largest region regardless of the request, and scaling by the largest
  // trace needs the whole volume.
  output->SetRequestedRegionToLargestPossibleRegion();
}

DTImageDestructiveWarpFilter::DisplacementFieldType::ConstPointer
DTImageDestructiveWarpFilter::ComputeInverseField() const
{
  // Nothing runs until the blur is updated, which pulls the inversion through the pipeline. The
  // smoothing matters because the caller differentiates this field, and differentiation amplifies
  // noise. The returned smart pointer keeps the result alive after both local filters are gone.
  auto inverter = InverseDisplacementFieldImageFilter::New();
  inverter->SetInput(m_DeformationField);
  inverter->SetNumberOfIterations(50);
  inverter->SetStopValue(0.01);

  using BlurType = VectorBlurImageFilter<DisplacementFieldType, DisplacementFieldType>;
  auto blur = BlurType::New();
  blur->SetInput(inverter->GetOutput());
  BlurType::RadiusType radius;
  radius.Fill(5);
  blur->SetRadius(radius);
  blur->SetVariance(1.0);
  blur->Update();
  return blur->GetOutput();
}

void
DTImageDestructiveWarpFilter::GenerateData()
{
  const TensorImageType * input = this->GetInput();
  if (input == nullptr)
  {
    return;
  }
  if (!m_DeformationField)
  {
    zelObjectErrorMacro(<< "No deformation  field defined");
  }
  // The destruction weight divides by sqrt(JacobianVariance).
  if (!(m_JacobianVariance > 0.0))
  {
    zelObjectErrorMacro(<< "JacobianVariance must be positive, got " << m_JacobianVariance);
  }

  const TensorImageType::RegionType region = input->GetLargestPossibleRegion();
  // The warp reads the field by output index with GetPixel, which does no bounds check, so the
  // buffer has to cover the region completely.
  if (!m_DeformationField->GetBufferedRegion().IsInside(region))
  {
    zelObjectErrorMacro(<< "Deformation field region " << m_DeformationField->GetBufferedRegion()
                      << " does not cover the tensor image region " << region);
  }

  // A supplied inverse is used as it is, without the smoothing that ComputeInverseField applies.
  DisplacementFieldType::ConstPointer inverse =
    m_InverseDeformationField ? m_InverseDeformationField : this->ComputeInverseField();

  // One spline per component of the inverse field. Attaching the image computes the coefficients
  // (line by line on the worker threads) with the default cubic order; the derivative is then
  // taken with linear weights on those coefficients, a smooth but cheap gradient of the forward
  // displacement. The derivative reads the coefficients and only the grid of the component
  // image: each component's pixels go as soon as its coefficients are made, so that one
  // component image at a time exists beside them, and a computed inverse field goes before
  // the output is allocated.
  using SelectorType = itk::VectorIndexSelectionCastImageFilter<DisplacementFieldType, ComponentImageType>;
  ParallelBSplineInterpolateImageFunction::Pointer splines[3];
  ComponentImageType::RegionType                   inverseRegion;
  ComponentImageType::PointType                    inverseOrigin;
  ComponentImageType::SpacingType                  inverseSpacing;
  for (unsigned int c = 0; c < 3; ++c)
  {
    auto selector = SelectorType::New();
    selector->SetInput(inverse);
    selector->SetIndex(c);
    selector->Update();
    ComponentImageType::Pointer component = selector->GetOutput();
    component->DisconnectPipeline();
    splines[c] = ParallelBSplineInterpolateImageFunction::New();
    // The order of these calls matters: the work unit count must be set before the image is
    // attached, since attaching computes the coefficients, and the order drops to 1 only
    // afterwards so that the coefficients remain cubic.
    splines[c]->SetCoefficientWorkUnits(this->GetNumberOfWorkUnits());
    splines[c]->SetInputImage(component);
    splines[c]->SetSplineOrder(1);
    // The three components share one grid, so the first one's is enough. It has to be copied
    // before ReleaseData, which resets the buffered region.
    if (c == 0)
    {
      inverseRegion = component->GetBufferedRegion();
      inverseOrigin = component->GetOrigin();
      inverseSpacing = component->GetSpacing();
    }
    component->ReleaseData();
  }
  // The three gradients at a point share their weights and coefficient window.
  const BSplineGradientEvaluator gradients({ splines[0], splines[1], splines[2] });
  // Both this local reference and the member must let go before the field's memory can be freed.
  // After the member is cleared, a later run computes its own inverse unless one is set again.
  inverse = nullptr;
  if (m_ReleaseInverseDeformationField)
  {
    m_InverseDeformationField = nullptr;
  }
  // The callback runs once the splines are ready and the inverse reference is dropped, but before
  // the output takes memory.
  if (m_BeforeOutputAllocation)
  {
    m_BeforeOutputAllocation();
  }

  TensorImageType * output = this->GetOutput();
  output->SetRegions(region);
  output->Allocate();
  output->SetOrigin(input->GetOrigin());
  output->SetSpacing(input->GetSpacing());
  TensorImageType::DirectionType identity;
  identity.SetIdentity();
  output->SetDirection(identity);
  const TensorImageType::PointType      origin = input->GetOrigin();
  const TensorImageType::SpacingType    spacing = input->GetSpacing();
  const double                          sqrtVariance = std::sqrt(m_JacobianVariance);
  const DisplacementFieldType *         field = m_DeformationField;

  // Each call builds its own interpolator and writes only the voxels of its part; the input, the
  // field and the spline evaluator are shared between threads and only read.
  auto warpRegion = [&](const TensorImageType::RegionType & part)
  {
    DTImageInterpolator interpolator;
    interpolator.SetInputImage(input);

    TensorImageType::IndexType       index;
    const TensorImageType::IndexType first = part.GetIndex();
    const TensorImageType::SizeType  size = part.GetSize();
    for (itk::SizeValueType k = 0; k < size[2]; ++k)
    {
      index[2] = first[2] + static_cast<itk::IndexValueType>(k);
      for (itk::SizeValueType j = 0; j < size[1]; ++j)
      {
        index[1] = first[1] + static_cast<itk::IndexValueType>(j);
        for (itk::SizeValueType i = 0; i < size[0]; ++i)
        {
          index[0] = first[0] + static_cast<itk::IndexValueType>(i);
          DiffusionTensor & result = output->GetPixel(index);

          const DisplacementFieldType::PixelType &      d = field->GetPixel(index);
          double                                        q[3];
          BSplineGradientEvaluator::ContinuousIndexType ci;
          bool                                          inside = true;
          for (unsigned int a = 0; a < 3; ++a)
          {
            // With index 10, spacing 2, origin -90 and displacement 3, q is -67; on an inverse
            // grid with the same origin and spacing that is continuous index 11.5.
            q[a] = static_cast<double>(index[a]) * spacing[a] + origin[a] + d[a];
            ci[a] = (q[a] - inverseOrigin[a]) / inverseSpacing[a];
            const double start = static_cast<double>(inverseRegion.GetIndex(a));
            const double end = start + static_cast<double>(inverseRegion.GetSize(a)) - 1.0;
            // Both ends are inclusive: a size of 100 starting at 0 accepts 0 to 99. A NaN
            // coordinate fails the comparisons and so ends as background too.
            inside = inside && (ci[a] >= start && ci[a] <= end);
          }
          if (!inside)
          {
            result = DiffusionTensor::Background();
            continue;
          }

          // F = I + grad u at Q, one row per component of the inverse field.
          vnl_matrix_fixed<double, 3, 3>         f;
          double                                 distance2 = 0.0;
          BSplineGradientEvaluator::GradientType rows[3];
          gradients.Evaluate(ci, rows);
          for (unsigned int r = 0; r < 3; ++r)
          {
            const auto & gradient = rows[r];
            for (unsigned int c = 0; c < 3; ++c)
            {
              const float g = static_cast<float>(gradient[c]);
              // The entries are rounded to single precision before being stored as doubles, so the
              // determinant, the identity test and the rotation all see the rounded values.
              f(r, c) = static_cast<float>((r == c ? 1.0f : 0.0f) + g);
              const double offIdentity = f(r, c) - (r == c ? 1.0 : 0.0);
              distance2 += offIdentity * offIdentity;
            }
          }
          // A value above 1 means that the mapping from input to output expands volume here; only
          // such voxels lose anisotropy below.
          const double jacobian = vnl_det(f);

          const DiffusionTensor sampled = interpolator.Evaluate(q);
          // Close to the identity the sample is copied as it is, which skips the decomposition,
          // the rotation and the pull towards isotropy.
          if (std::sqrt(distance2) < IdentityTolerance)
          {
            result = sampled;
            continue;
          }

          // Finite-strain reorientation by the rotational part U V^T of F = U W V^T.
          Eigen::Matrix3d deformation;
          for (unsigned int r = 0; r < 3; ++r)
          {
            for (unsigned int c = 0; c < 3; ++c)
            {
              deformation(r, c) = f(r, c);
            }
          }
          const Eigen::JacobiSVD<Eigen::Matrix3d> svd(deformation, Eigen::ComputeFullU | Eigen::ComputeFullV);
          const Eigen::Matrix3d                   rotationD = svd.matrixU() * svd.matrixV().transpose();
          TensorMatrixType                        rotation;
          for (unsigned int r = 0; r < 3; ++r)
          {
            for (unsigned int c = 0; c < 3; ++c)
            {
              rotation(r, c) = static_cast<float>(rotationD(r, c));
            }
          }
          // The rotation enters on both sides, so the eigenvalues, and with them the trace and
          // determinant, are kept up to rounding. A rotation and its negative give the same
          // tensor.
          TensorMatrixType tensor = rotation.transpose() * sampled.GetMatrix() * rotation;

          // Isotropic target with the cube root of twice the determinant on its diagonal.
          vnl_matrix_fixed<double, 3, 3> tensorD;
          for (unsigned int r = 0; r < 3; ++r)
          {
            for (unsigned int c = 0; c < 3; ++c)
            {
              tensorD(r, c) = tensor(r, c);
            }
          }
          // Round-off can make the determinant of a tensor with a floored
          // eigenvalue slightly negative, where the power is NaN; the real cube
          // root of the clamped determinant (0 there) keeps the pull towards
          // isotropy. Elsewhere the power stays as it is, bit for bit.
          const double determinant = vnl_det(tensorD);
          // A tensor with diagonal 1, 1, 4 has determinant 4, doubled to 8, so its isotropic
          // target has 2 on the diagonal.
          double       cubeRoot = std::pow(2.0 * determinant, 1.0 / 3.0);
          if (std::isnan(cubeRoot))
          {
            cubeRoot = std::cbrt(2.0 * std::max(determinant, 0.0));
          }
          const float      sigma = static_cast<float>(cubeRoot + IsotropicOffset);
          TensorMatrixType isotropic(0.0f);
          isotropic(0, 0) = isotropic(1, 1) = isotropic(2, 2) = sigma;

          // Clamping the determinant at 1 gives compressed voxels a weight of 1, so they are only
          // rotated. With a variance of 0.04, a determinant of 1.4 gives exp(-1), about 0.37, for
          // the rotated tensor and 0.63 for the isotropic one. Full replacement begins where the
          // excess over 1 passes about 9.2 times the root of the variance.
          const double weight = std::exp(-0.5 * (std::max(jacobian, 1.0) - 1.0) / sqrtVariance);
          if (weight < FullDestructionWeight)
          {
            tensor = isotropic;
          }
          else if (weight <= NoDestructionWeight)
          {
            const TensorMatrixType pair[2] = { tensor, isotropic };
            const double           weights[2] = { weight, 1.0 - weight };
            tensor = LogEuclideanMean(pair, weights, 2);
          }
          result.SetMatrix(tensor);
        }
      }
    }
  };

  // The call returns only after all parts are done, so the scaling below sees a complete volume.
  this->GetMultiThreader()->template ParallelizeImageRegion<3>(region, warpRegion, this);

  // One factor serves the whole volume, so ratios between voxels are kept and the largest trace
  // becomes 1.
  if (m_NormalizeByMaxTrace)
  {
    DiffusionTensor *        tensors = output->GetBufferPointer();
    const itk::SizeValueType count = region.GetNumberOfPixels();
    double                   maxTrace = 0.0;
    for (itk::SizeValueType v = 0; v < count; ++v)
    {
      maxTrace = std::max(maxTrace, tensors[v].GetTrace());
    }
    // An output without any positive trace cannot be scaled to 1; dividing by 0 would only make NaNs.
    if (maxTrace > 0.0)
    {
      for (itk::SizeValueType v = 0; v < count; ++v)
      {
        tensors[v] /= maxTrace;
      }
    }
  }
}

void
DTImageDestructiveWarpFilter::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "DeformationField: " << m_DeformationField.GetPointer() << std::endl;
  // Prints a null pointer when the filter computed the inverse itself, since that result is never
  // stored in the member, and also after a run that released a supplied one.
  os << indent << "InverseDeformationField: " << m_InverseDeformationField.GetPointer() << std::endl;
  os << indent << "JacobianVariance: " << m_JacobianVariance << std::endl;
  os << indent << "NormalizeByMaxTrace: " << (m_NormalizeByMaxTrace ? "On" : "Off") << std::endl;
}
