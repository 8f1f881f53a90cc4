/*
 * Loads an image file as one float per voxel, x running fastest, in an axis order close to the
 * patient's, and answers questions about values and positions. ReadAsStored chooses the kind of
 * volume, reduces tensors and vectors to one number and keeps the file's direction; Read then
 * passes the volume through Reoriented unless that direction is the identity. The position methods
 * use origin and spacing without the direction, so they rely on this reordering and are
 * approximate for oblique images.
 */
#include "preview/PreviewVolume.h"

#include "itkImageFileReader.h"
#include "itkImageIOFactory.h"
#include "itkVectorImage.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <set>

namespace
{
/** The signed permutation nearest to a direction matrix (columns: the image axes
 * in physical space): axis[i] is the physical axis that image axis i runs along
 * most closely, sign[i] whether it runs along it (+1) or against it (-1). */
void
NearestAxes(const itk::Matrix<double, 3, 3> & direction, std::array<int, 3> & axis, std::array<int, 3> & sign)
{
  static const int permutations[6][3] = { { 0, 1, 2 }, { 0, 2, 1 }, { 1, 0, 2 }, { 1, 2, 0 }, { 2, 0, 1 }, { 2, 1, 0 } };
  // Whole permutations are scored by the sum of their absolute cosines, so no physical axis is
  // used twice, as could happen if each column picked its own largest entry. The small margin lets
  // the earlier permutation win a tie: a 45 degree turn about z keeps the axes in order.
  double           best = -1.0;
  for (const auto & p : permutations)
  {
    double score = 0.0;
    for (int i = 0; i < 3; ++i)
    {
      score += std::abs(direction[p[i]][i]);
    }
    if (score > best + 1e-12)
    {
      best = score;
      for (int i = 0; i < 3; ++i)
      {
        axis[i] = p[i];
        sign[i] = direction[p[i]][i] < 0.0 ? -1 : 1;
      }
    }
  }
}

bool
NameMarksTensorFile(const std::string & fileName)
{
  // Without a separator the search gives npos, and adding 1 wraps to 0, so the whole name is kept.
  // Folder names are cut off and cannot mark a file.
  std::string name = fileName.substr(fileName.find_last_of("/\\") + 1);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name.find("dti") != std::string::npos;
}
} // namespace

PreviewVolume::PreviewVolume(const std::array<std::size_t, 3> & size,
                             const std::array<double, 3> &      spacing,
                             Kind                               kind,
                             const std::array<double, 3> &      origin)
  : m_Size(size)
  , m_Spacing(spacing)
  , m_Origin(origin)
  , m_Kind(kind)
  , m_Values(size[0] * size[1] * size[2], 0.0f)
{
}

PreviewVolume
PreviewVolume::Read(const std::string & fileName)
{
  PreviewVolume volume = ReadAsStored(fileName);
  // The comparison is exact: even a tiny deviation goes through Reoriented, which also decides
  // whether the volume counts as oblique.
  return volume.m_Direction == Identity() ? volume : volume.Reoriented();
}

itk::Matrix<double, 3, 3>
PreviewVolume::Identity()
{
  itk::Matrix<double, 3, 3> identity;
  identity.SetIdentity();
  return identity;
}

PreviewVolume
PreviewVolume::Reoriented() const
{
  // Output axis axis[i] holds input axis i, reversed where it runs against the
  // physical axis, so that every index grows towards the patient's left,
  // posterior and superior (the toolkit's LPS) whatever the file's own order.
  std::array<int, 3> axis { { 0, 1, 2 } };
  // These defaults stand if NearestAxes finds no score to accept, as with a direction full of NaN.
  std::array<int, 3> sign { { 1, 1, 1 } };
  NearestAxes(m_Direction, axis, sign);
  std::array<std::size_t, 3> size;
  std::array<double, 3>      spacing;
  for (int i = 0; i < 3; ++i)
  {
    // Sizes 100, 200, 50 with axis 2, 0, 1 become 200, 50, 100.
    size[axis[i]] = m_Size[i];
    spacing[axis[i]] = m_Spacing[i];
  }
  // The new first voxel is the input voxel at the far end of every reversed
  // axis; its physical position is exact for any direction.
  std::array<double, 3> first;
  for (int i = 0; i < 3; ++i)
  {
    // The size test keeps an empty axis from wrapping below zero. A reversed axis of 100 voxels at
    // 2 mm starts 198 mm along; with an origin of 90 and direction -1 the new origin is 90 - 198 =
    // -108.
    first[i] = sign[i] < 0 && m_Size[i] > 0 ? static_cast<double>(m_Size[i] - 1) * m_Spacing[i] : 0.0;
  }
  std::array<double, 3> origin;
  for (int r = 0; r < 3; ++r)
  {
    origin[r] = m_Origin[r];
    for (int c = 0; c < 3; ++c)
    {
      origin[r] += m_Direction[r][c] * first[c];
    }
  }
  PreviewVolume out(size, spacing, m_Kind, origin);
  out.m_Oblique = m_Oblique;
  for (int i = 0; i < 3 && !out.m_Oblique; ++i)
  {
    // The chosen cosine may differ from 1 by 1e-4, a tilt of about 0.8 degrees. A flag already set
    // is kept.
    out.m_Oblique = std::abs(std::abs(m_Direction[axis[i]][i]) - 1.0) > 1e-4;
  }
  std::size_t in = 0;
  for (std::size_t z = 0; z < m_Size[2]; ++z)
  {
    for (std::size_t y = 0; y < m_Size[1]; ++y)
    {
      for (std::size_t x = 0; x < m_Size[0]; ++x, ++in)
      {
        const std::size_t index[3] = { x, y, z };
        std::size_t       o[3];
        for (int i = 0; i < 3; ++i)
        {
          // On a reversed axis of 100 voxels, index 0 goes to 99. Since axis is a permutation,
          // each output voxel is written exactly once.
          o[axis[i]] = sign[i] < 0 ? m_Size[i] - 1 - index[i] : index[i];
        }
        out.m_Values[o[0] + size[0] * (o[1] + size[1] * o[2])] = m_Values[in];
      }
    }
  }
  return out;
}

PreviewVolume
PreviewVolume::ReadAsStored(const std::string & fileName)
{
  itk::ImageIOBase::Pointer io =
    itk::ImageIOFactory::CreateImageIO(fileName.c_str(), itk::ImageIOFactory::IOFileModeEnum::ReadMode);
  if (!io)
  {
    // The existence check only picks the clearer message; with an error code it does not throw a
    // filesystem exception in place of the toolkit's.
    std::error_code error;
    if (!std::filesystem::exists(fileName, error))
    {
      itkGenericExceptionMacro(<< "Cannot read " << fileName << ": no such file");
    }
    itkGenericExceptionMacro(<< "Cannot read " << fileName << ": not an image file of a known format");
  }
  io->SetFileName(fileName);
  io->ReadImageInformation();
  // The stored type has to be taken from the header here, because the reader below converts every
  // image to float.
  const bool byteScalar = io->GetComponentType() == itk::IOComponentEnum::UCHAR && io->GetNumberOfComponents() == 1;

  using ImageType = itk::VectorImage<float, 3>;
  auto reader = itk::ImageFileReader<ImageType>::New();
  reader->SetFileName(fileName);
  reader->SetImageIO(io);
  reader->Update();
  ImageType::Pointer image = reader->GetOutput();

  const auto                 region = image->GetLargestPossibleRegion().GetSize();
  std::array<std::size_t, 3> size { { region[0], region[1], region[2] } };
  std::array<double, 3>      spacing { { image->GetSpacing()[0], image->GetSpacing()[1], image->GetSpacing()[2] } };
  std::array<double, 3>      origin { { image->GetOrigin()[0], image->GetOrigin()[1], image->GetOrigin()[2] } };
  const itk::Matrix<double, 3, 3> direction = image->GetDirection();
  const unsigned             components = image->GetNumberOfComponentsPerPixel();
  const float *              buffer = image->GetBufferPointer();
  const std::size_t          voxels = size[0] * size[1] * size[2];

  // This test precedes the plain scalar case, which such a file would also match. Six volumes are
  // stacked along z, so 360 slices make a volume of 60.
  if (components == 1 && NameMarksTensorFile(fileName) && size[2] % 6 == 0 && size[2] > 0)
  {
    std::array<std::size_t, 3> tensorSize { { size[0], size[1], size[2] / 6 } };
    PreviewVolume              volume(tensorSize, spacing, Kind::MeanDiffusivity, origin);
    const std::size_t          block = tensorSize[0] * tensorSize[1] * tensorSize[2];
    for (std::size_t i = 0; i < block; ++i)
    {
      // Blocks 0, 3 and 5 are the diagonal of a tensor stored as xx, xy, xz, yy, yz, zz; a third
      // of their sum is the mean diffusivity.
      volume.m_Values[i] = (buffer[i] + buffer[i + 3 * block] + buffer[i + 5 * block]) / 3.0f;
    }
    volume.m_Direction = direction;
    return volume;
  }
  if (components == 1)
  {
    PreviewVolume volume(size, spacing, Kind::Scalar, origin);
    std::copy(buffer, buffer + voxels, volume.m_Values.begin());
    if (byteScalar)
    {
      std::set<float> distinct;
      // Counting stops at the 17th distinct value, so an ordinary grey image is settled after few
      // voxels. Exactly 16 values still count as labels.
      for (std::size_t i = 0; i < voxels && distinct.size() <= 16; ++i)
      {
        distinct.insert(buffer[i]);
      }
      if (distinct.size() <= 16)
      {
        volume.m_Kind = Kind::Labels;
      }
    }
    volume.m_Direction = direction;
    return volume;
  }
  PreviewVolume volume(size, spacing, Kind::VectorMagnitude, origin);
  for (std::size_t i = 0; i < voxels; ++i)
  {
    double sum = 0.0;
    for (unsigned c = 0; c < components; ++c)
    {
      // Components of one voxel lie side by side in the buffer. Summing in double avoids float
      // overflow of the squares; (3, 4, 0) gives 5.
      const double v = buffer[i * components + c];
      sum += v * v;
    }
    volume.m_Values[i] = static_cast<float>(std::sqrt(sum));
  }
  volume.m_Direction = direction;
  return volume;
}

float
PreviewVolume::Percentile(double fraction) const
{
  // NaN has no place in an ordering and would break nth_element, so only finite values are ranked.
  // Working on a copy also keeps the voxels in their order.
  std::vector<float> finite;
  finite.reserve(m_Values.size());
  for (float v : m_Values)
  {
    if (std::isfinite(v))
    {
      finite.push_back(v);
    }
  }
  if (finite.empty())
  {
    return 0.0f;
  }
  const double      position = std::min(std::max(fraction, 0.0), 1.0) * static_cast<double>(finite.size() - 1);
  // Rounds to the nearest rank, halves upwards: the fraction 0.5 of ten values is position 4.5 and
  // picks index 5. No interpolation takes place, so the result is a value found in the image.
  const std::size_t k = static_cast<std::size_t>(std::floor(position + 0.5));
  std::nth_element(finite.begin(), finite.begin() + k, finite.end());
  return finite[k];
}

float
PreviewVolume::PercentileAbove(float threshold, double fraction) const
{
  std::vector<float> above;
  for (float v : m_Values)
  {
    if (std::isfinite(v) && v > threshold)
    {
      above.push_back(v);
    }
  }
  if (above.empty())
  {
    // With nothing above it the threshold itself is returned, so a caller gets a usable value even
    // for a constant image.
    return threshold;
  }
  const double      position = std::min(std::max(fraction, 0.0), 1.0) * static_cast<double>(above.size() - 1);
  const std::size_t k = static_cast<std::size_t>(std::floor(position + 0.5));
  std::nth_element(above.begin(), above.begin() + k, above.end());
  return above[k];
}

void
PreviewVolume::GetBounds(std::array<double, 3> & lower, std::array<double, 3> & upper) const
{
  for (int a = 0; a < 3; ++a)
  {
    // The origin is the centre of the first voxel, so the outer faces lie half a voxel beyond the
    // centres: origin 0, spacing 2 and 10 voxels give -1 to 19.
    lower[a] = m_Origin[a] - 0.5 * m_Spacing[a];
    upper[a] = m_Origin[a] + (static_cast<double>(m_Size[a]) - 0.5) * m_Spacing[a];
  }
}

bool
PreviewVolume::FindNearestVoxel(const std::array<double, 3> & point, std::array<std::size_t, 3> & index) const
{
  std::array<std::size_t, 3> nearest;
  for (int a = 0; a < 3; ++a)
  {
    // With origin 0 and spacing 2, the point 2.9 gives floor(1.95) = 1. The lower outer face
    // belongs to the volume, the upper one does not.
    const double k = std::floor((point[a] - m_Origin[a]) / m_Spacing[a] + 0.5);
    // Written so that a NaN fails as well.
    if (!(k >= 0.0 && k < static_cast<double>(m_Size[a])))
    {
      return false;
    }
    nearest[a] = static_cast<std::size_t>(k);
  }
  // The index is written only once all three axes have passed, so a failed search leaves the
  // caller's value alone.
  index = nearest;
  return true;
}

bool
PreviewVolume::ComputeCentroid(std::array<double, 3> & centroid) const
{
  // Sums of integer indices are exact in double for any image that fits in memory,
  // so the centroid does not depend on the order of the voxels.
  double      sum[3] = { 0.0, 0.0, 0.0 };
  std::size_t count = 0;
  std::size_t i = 0;
  for (std::size_t z = 0; z < m_Size[2]; ++z)
  {
    for (std::size_t y = 0; y < m_Size[1]; ++y)
    {
      for (std::size_t x = 0; x < m_Size[0]; ++x, ++i)
      {
        const float v = m_Values[i];
        // Every finite non-zero voxel counts equally, whatever its value: this is the centre of
        // the shape, not of the intensity.
        if (v != 0.0f && std::isfinite(v))
        {
          sum[0] += static_cast<double>(x);
          sum[1] += static_cast<double>(y);
          sum[2] += static_cast<double>(z);
          ++count;
        }
      }
    }
  }
  // With no such voxel the centroid stays untouched and a division by zero is avoided.
  if (count == 0)
  {
    return false;
  }
  for (int a = 0; a < 3; ++a)
  {
    // Voxels at indices 2 and 5 average 3.5; with origin 10 and spacing 2 that is position 17,
    // which may lie between voxels or outside the shape.
    centroid[a] = m_Origin[a] + m_Spacing[a] * (sum[a] / static_cast<double>(count));
  }
  return true;
}
