/*
 * Relates the grid of the user's images to an axis-aligned one and carries images and tensors
 * across. The constructor settles everything: it matches the axes, then either permutes and flips
 * the source grid or lays a new box around it, and it throws when neither is possible. The other
 * methods only read that result, so one object can serve any number of images, provided they lie
 * on the source grid it was built from. Images and tensors must go through the same object to stay
 * consistent.
 */
#include "importer/SourceGridAlignment.h"

#include "common/SafeFileWrite.h"
#include "dataset/DataSetGridLimits.h"

#include "itkLinearInterpolateImageFunction.h"
#include "itkMultiThreaderBase.h"
#include "itkResampleImageFilter.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <iomanip>
#include <limits>
#include <sstream>

namespace
{
// The largest direction cosine allowed off the nearest axis, about 0.006 degrees; over 250 mm it
// amounts to a drift of 0.025 mm.
constexpr double AxisTolerance = 1e-4;
}

SourceGridAlignment::SourceGridAlignment(const itk::ImageBase<3> * source,
                                         double                    resampleSpacing,
                                         const std::string &       fileName)
  : m_SourceSize(source->GetLargestPossibleRegion().GetSize())
  , m_SourceSpacing(source->GetSpacing())
  , m_SourceOrigin(source->GetOrigin())
  , m_SourceDirection(source->GetDirection())
  , m_Resampled(resampleSpacing != 0.0)
{
  // Any value but 0 asks for resampling, so negative numbers, infinity and NaN all arrive here;
  // the negated form catches NaN, which fails every comparison.
  if (m_Resampled && !(resampleSpacing > 0.0 && std::isfinite(resampleSpacing)))
  {
    itkGenericExceptionMacro(<< "The resampling spacing must be positive, got " << resampleSpacing << " mm");
  }
  // Each physical axis follows the source index axis closest to it.
  bool   taken[3] = { false, false, false };
  double largestOffAxis = 0.0;
  for (unsigned i = 0; i < 3; ++i)
  {
    unsigned best = 3;
    for (unsigned j = 0; j < 3; ++j)
    {
      // Skipping taken axes guarantees a true permutation even near 45 degrees, where two physical
      // axes could prefer the same source axis. The value 3 means none chosen yet, so the first
      // free axis is accepted whatever its cosine; on a tie the lower index stays.
      if (!taken[j] && (best == 3 || std::fabs(m_SourceDirection[i][j]) > std::fabs(m_SourceDirection[i][best])))
      {
        best = j;
      }
    }
    taken[best] = true;
    m_Permutation[i] = best;
    // A row (0, -1, 0) for physical x gives permutation 1 and a flip: written x runs backwards
    // along source axis 1.
    m_Flip[i] = m_SourceDirection[i][best] < 0.0;
    for (unsigned j = 0; j < 3; ++j)
    {
      if (j != best)
      {
        largestOffAxis = std::max(largestOffAxis, std::fabs(m_SourceDirection[i][j]));
      }
    }
  }
  if (!m_Resampled && largestOffAxis > AxisTolerance)
  {
    itkGenericExceptionMacro(<< fileName << " has an oblique direction (an axis is "
                             << std::asin(std::min(1.0, largestOffAxis)) * 180.0 / 3.14159265358979323846
                             << " degrees off the nearest physical axis); give --spacing to resample it onto "
                                "an axis-aligned grid");
  }
  m_Rotation.Fill(0.0);
  if (m_Resampled)
  {
    m_Rotation = m_SourceDirection;
  }
  else
  {
    for (unsigned i = 0; i < 3; ++i)
    {
      // Exact zeros and signs replace the nearly exact direction, so tensor components are only
      // moved and negated, without rounding residue.
      m_Rotation[i][m_Permutation[i]] = m_Flip[i] ? -1.0 : 1.0;
    }
  }

  if (!m_Resampled)
  {
    PhantomGrid::SizeType size;
    itk::Index<3>         corner;
    for (unsigned i = 0; i < 3; ++i)
    {
      size[i] = m_SourceSize[m_Permutation[i]];
      // The source voxel that becomes written voxel (0, 0, 0): the last one along a flipped axis,
      // the first along the others. Its physical position is the new origin, which is what keeps
      // every voxel in place.
      corner[m_Permutation[i]] = m_Flip[i] ? static_cast<itk::IndexValueType>(m_SourceSize[m_Permutation[i]]) - 1 : 0;
    }
    itk::Point<double, 3> origin;
    source->TransformIndexToPhysicalPoint(corner, origin);
    auto grid = itk::ImageBase<3>::New();
    grid->SetRegions(itk::ImageRegion<3>(size));
    itk::Vector<double, 3> spacing;
    for (unsigned i = 0; i < 3; ++i)
    {
      spacing[i] = m_SourceSpacing[m_Permutation[i]];
    }
    grid->SetSpacing(spacing);
    grid->SetOrigin(origin);
    m_Written = PhantomGrid::FromImage(grid);
    return;
  }

  // The axis-aligned box around the centres of the source's corner voxels.
  double lower[3], upper[3];
  for (unsigned i = 0; i < 3; ++i)
  {
    lower[i] = std::numeric_limits<double>::max();
    upper[i] = -std::numeric_limits<double>::max();
  }
  for (unsigned c = 0; c < 8; ++c)
  {
    itk::Index<3> corner;
    for (unsigned a = 0; a < 3; ++a)
    {
      // The three bits of c choose the end of each axis: c = 5 is the corner with axes 0 and 2 at
      // their last index and axis 1 at 0.
      corner[a] = (c >> a) & 1u ? static_cast<itk::IndexValueType>(m_SourceSize[a]) - 1 : 0;
    }
    itk::Point<double, 3> p;
    source->TransformIndexToPhysicalPoint(corner, p);
    for (unsigned i = 0; i < 3; ++i)
    {
      lower[i] = std::min(lower[i], p[i]);
      upper[i] = std::max(upper[i], p[i]);
    }
  }
  PhantomGrid::SizeType  size;
  itk::Point<double, 3>  origin;
  itk::Vector<double, 3> spacing;
  for (unsigned i = 0; i < 3; ++i)
  {
    // An extent of 179 mm at 2 mm gives floor(89.5) + 1 = 90 voxels, the last at 178 mm, inside
    // the box. The small addition keeps the last voxel when an even division comes out just below
    // a whole number.
    size[i] = static_cast<itk::SizeValueType>(std::floor((upper[i] - lower[i]) / resampleSpacing + 1e-6)) + 1;
    origin[i] = lower[i];
    spacing[i] = resampleSpacing;
  }
  std::ostringstream what;
  what << "resampling " << fileName << " at " << resampleSpacing << " mm";
  // Halving the spacing gives about eight times the voxels, so the size goes to the limits check
  // before the grid is built.
  DataSetGridLimits::Check(
    what.str(), { { size[0], size[1], size[2] } }, { { resampleSpacing, resampleSpacing, resampleSpacing } });
  auto grid = itk::ImageBase<3>::New();
  grid->SetRegions(itk::ImageRegion<3>(size));
  grid->SetSpacing(spacing);
  grid->SetOrigin(origin);
  m_Written = PhantomGrid::FromImage(grid);
}

SourceGridAlignment::FloatImage::Pointer
SourceGridAlignment::Transfer(const FloatImage * source) const
{
  if (m_Resampled)
  {
    auto resample = itk::ResampleImageFilter<FloatImage, FloatImage>::New();
    resample->SetInput(source);
    resample->SetInterpolator(itk::LinearInterpolateImageFunction<FloatImage, double>::New());
    resample->SetSize(m_Written.GetSize());
    FloatImage::SpacingType spacing;
    FloatImage::PointType   origin;
    for (unsigned i = 0; i < 3; ++i)
    {
      spacing[i] = m_Written.GetSpacing(i);
      origin[i] = m_Written.GetOrigin(i);
    }
    resample->SetOutputSpacing(spacing);
    resample->SetOutputOrigin(origin);
    // The box around a tilted source has corners that the source does not reach; they become 0.
    resample->SetDefaultPixelValue(0.0f);
    resample->Update();
    FloatImage::Pointer output = resample->GetOutput();
    // Detaches the image from the filter, which ends with this block, so that it stands on its
    // own.
    output->DisconnectPipeline();
    return output;
  }

  FloatImage::Pointer output = m_Written.CreateImage<float>(0.0f);
  const auto &        size = m_Written.GetSize();
  // Source offset of written voxel (0, 0, 0) and the source stride of each written axis.
  const long sourceStride[3] = { 1,
                                 static_cast<long>(m_SourceSize[0]),
                                 static_cast<long>(m_SourceSize[0] * m_SourceSize[1]) };
  long       start = 0, stride[3];
  for (unsigned i = 0; i < 3; ++i)
  {
    const long axisStride = sourceStride[m_Permutation[i]];
    stride[i] = m_Flip[i] ? -axisStride : axisStride;
    if (m_Flip[i])
    {
      // Flipped axes start at their far end and step back. With 100 x 80 source voxels in a slice
      // and written x flipped along source axis 1, the stride is -100 and the start 7900, so
      // written x = 1 reads offset 7800.
      start += axisStride * (static_cast<long>(m_SourceSize[m_Permutation[i]]) - 1);
    }
  }
  const float * in = source->GetBufferPointer();
  float *       out = output->GetBufferPointer();
  auto          threader = itk::MultiThreaderBase::New();
  // Each call fills one z slice of the output and only reads the source, so the threads need no
  // lock.
  threader->ParallelizeArray(
    0,
    size[2],
    [&](itk::SizeValueType z)
    {
      for (std::size_t y = 0; y < size[1]; ++y)
      {
        const long row = start + static_cast<long>(z) * stride[2] + static_cast<long>(y) * stride[1];
        float *    target = out + m_Written.GetOffset(0, y, z);
        for (std::size_t x = 0; x < size[0]; ++x)
        {
          target[x] = in[row + static_cast<long>(x) * stride[0]];
        }
      }
    },
    nullptr);
  return output;
}

void
SourceGridAlignment::RotateTensor(double tensor[6]) const
{
  // A full copy of the symmetric tensor, taken first because the result is written over the input.
  const double t[3][3] = { { tensor[0], tensor[1], tensor[2] },
                           { tensor[1], tensor[3], tensor[4] },
                           { tensor[2], tensor[4], tensor[5] } };
  double       rt[3][3];
  for (unsigned i = 0; i < 3; ++i)
  {
    for (unsigned j = 0; j < 3; ++j)
    {
      rt[i][j] = 0.0;
      for (unsigned k = 0; k < 3; ++k)
      {
        // Skipping zero factors is more than a saving: 0 times NaN is NaN, so one bad component
        // would otherwise spread to the others.
        if (m_Rotation[i][k] != 0.0)
        {
          rt[i][j] += m_Rotation[i][k] * t[k][j];
        }
      }
    }
  }
  // Gives entry (i, j) of (R T) R^T; multiplying by the transpose is why R is indexed [j][k].
  // Flipping x alone negates xy and xz and leaves the other four components as they were.
  const auto entry = [&](unsigned i, unsigned j)
  {
    double sum = 0.0;
    for (unsigned k = 0; k < 3; ++k)
    {
      if (m_Rotation[j][k] != 0.0)
      {
        sum += rt[i][k] * m_Rotation[j][k];
      }
    }
    return sum;
  };
  tensor[0] = entry(0, 0);
  tensor[1] = entry(0, 1);
  tensor[2] = entry(0, 2);
  tensor[3] = entry(1, 1);
  tensor[4] = entry(1, 2);
  tensor[5] = entry(2, 2);
}

void
SourceGridAlignment::WriteDescription(const std::string & fileName) const
{
  // The ordered type keeps the keys in the order of insertion, where the plain one would sort them
  // by name.
  nlohmann::ordered_json source, written, description;
  std::vector<double>    direction;
  for (unsigned i = 0; i < 3; ++i)
  {
    for (unsigned j = 0; j < 3; ++j)
    {
      // Nine numbers row by row: the row is the physical axis, the column the source index axis.
      direction.push_back(m_SourceDirection[i][j]);
    }
  }
  source["size"] = { m_SourceSize[0], m_SourceSize[1], m_SourceSize[2] };
  source["spacing"] = { m_SourceSpacing[0], m_SourceSpacing[1], m_SourceSpacing[2] };
  source["origin"] = { m_SourceOrigin[0], m_SourceOrigin[1], m_SourceOrigin[2] };
  source["direction"] = direction;
  const auto & size = m_Written.GetSize();
  written["size"] = { size[0], size[1], size[2] };
  written["spacing"] = { m_Written.GetSpacing(0), m_Written.GetSpacing(1), m_Written.GetSpacing(2) };
  written["origin"] = { m_Written.GetOrigin(0), m_Written.GetOrigin(1), m_Written.GetOrigin(2) };
  description["source"] = source;
  description["written"] = written;
  description["permutation"] = { m_Permutation[0], m_Permutation[1], m_Permutation[2] };
  description["flip"] = { m_Flip[0], m_Flip[1], m_Flip[2] };
  description["resampled"] = m_Resampled;
  try
  {
    WriteTextFileSafely(fileName, description.dump(2) + "\n");
  }
  catch (const std::exception & e)
  {
    // Rethrown as the toolkit's exception, so that callers meet the same type as from the
    // constructor.
    itkGenericExceptionMacro(<< e.what());
  }
}
