/*
 * Brings images from the grid the data set was written on back to the grid of their source. The
 * relation comes either from a JSON description, through Read, or from an image's own axes,
 * through RasVoxelOrder. Entry i of the permutation names the source axis that written axis i runs
 * along, and entry i of the flip says whether it runs backwards. ToSource first confirms that the
 * image lies on the written grid, then copies voxels one to one, or interpolates if the data set
 * was resampled. Directions are stored row by row, with column c holding the direction of axis c.
 */
#include "export/SourceGrid.h"

#include <itkContinuousIndex.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkNearestNeighborInterpolateImageFunction.h>
#include <itkResampleImageFilter.h>
#include <nlohmann/json.hpp>
#include <vnl/vnl_det.h>
#include <vnl/vnl_matrix_fixed.h>

#include <cmath>
#include <fstream>

namespace
{
using Json = nlohmann::json;

// Marked as never returning, so callers can use a value right after the check that guards it.
[[noreturn]] void
Invalid(const std::string & fileName, const std::string & what)
{
  itkGenericExceptionMacro(<< "Invalid source grid " << fileName << ": " << what);
}

// Tests presence, type and length before indexing, because looking up a missing key in a constant
// JSON object is undefined. The joined name, such as source.size, tells the user which list is
// wrong.
template<std::size_t N>
std::array<double, N>
Numbers(const Json & node, const char * key, const std::string & fileName, const std::string & where)
{
  const std::string name = where + "." + key;
  if (!node.contains(key) || !node[key].is_array() || node[key].size() != N)
  {
    Invalid(fileName, "\"" + name + "\" must be a list of " + std::to_string(N) + " numbers");
  }
  std::array<double, N> values {};
  for (std::size_t i = 0; i < N; ++i)
  {
    const Json & v = node[key][i];
    if (!v.is_number() || !std::isfinite(v.get<double>()))
    {
      Invalid(fileName, "\"" + name + "\" must be a list of " + std::to_string(N) + " numbers");
    }
    values[i] = v.get<double>();
  }
  return values;
}

// Without withDirection the direction is neither required nor read.
SourceGrid::Grid
ReadGrid(const Json & root, const char * key, bool withDirection, const std::string & fileName)
{
  if (!root.contains(key) || !root[key].is_object())
  {
    Invalid(fileName, std::string("no \"") + key + "\" object");
  }
  const Json &          node = root[key];
  SourceGrid::Grid      grid;
  std::array<double, 3> size = Numbers<3>(node, "size", fileName, key);
  for (unsigned a = 0; a < 3; ++a)
  {
    // Sizes arrive as doubles, so 256.0 is accepted and 256.5 refused. The range test comes before
    // the cast, which then cannot meet a negative or oversized value.
    if (!(size[a] >= 1.0 && size[a] <= 1e6 && size[a] == std::floor(size[a])))
    {
      Invalid(fileName, std::string("\"") + key + ".size\" must hold positive whole numbers");
    }
    grid.Size[a] = static_cast<itk::SizeValueType>(size[a]);
  }
  grid.Spacing = Numbers<3>(node, "spacing", fileName, key);
  for (double s : grid.Spacing)
  {
    if (!(s > 0.0))
    {
      Invalid(fileName, std::string("\"") + key + ".spacing\" must be positive");
    }
  }
  grid.Origin = Numbers<3>(node, "origin", fileName, key);
  if (withDirection)
  {
    grid.Direction = Numbers<9>(node, "direction", fileName, key);
    vnl_matrix_fixed<double, 3, 3> d;
    for (unsigned r = 0; r < 3; ++r)
      for (unsigned c = 0; c < 3; ++c)
        d(r, c) = grid.Direction[3 * r + c];
    // A singular matrix cannot be inverted, so points could not be mapped back to voxel indices.
    if (!(std::abs(vnl_det(d)) > 1e-6))
    {
      Invalid(fileName, std::string("\"") + key + ".direction\" is singular");
    }
  }
  return grid;
}

// Sets the region, starting at index 0, and the geometry, but allocates no pixels. Reorder
// allocates its output itself, and the reference image in Resample needs none.
template<class TImage>
void
SetGeometry(TImage * image, const SourceGrid::Grid & grid)
{
  typename TImage::RegionType region;
  region.SetSize({ { grid.Size[0], grid.Size[1], grid.Size[2] } });
  image->SetRegions(region);
  image->SetSpacing(grid.Spacing.data());
  image->SetOrigin(grid.Origin.data());
  typename TImage::DirectionType direction;
  for (unsigned r = 0; r < 3; ++r)
    for (unsigned c = 0; c < 3; ++c)
      direction(r, c) = grid.Direction[3 * r + c];
  image->SetDirection(direction);
}

// No transform is set, so the filter keeps its default identity: each source voxel is looked up at
// its physical position in the input. The input's own spacing, origin and direction therefore
// decide the result, not the permutation and flip.
template<class TImage, class TInterpolator>
typename TImage::Pointer
Resample(const TImage * image, const SourceGrid & grid)
{
  auto resample = itk::ResampleImageFilter<TImage, TImage>::New();
  resample->SetInput(image);
  resample->SetInterpolator(TInterpolator::New());
  // Source voxels that fall outside the written image become 0.
  resample->SetDefaultPixelValue(0);
  auto reference = TImage::New();
  SetGeometry(reference.GetPointer(), grid.GetSource());
  // Makes the filter take its output size, spacing, origin and direction from the reference image.
  resample->SetUseReferenceImage(true);
  resample->SetReferenceImage(reference);
  resample->Update();
  typename TImage::Pointer output = resample->GetOutput();
  // Detaches the result from the filter, which is released when this function returns.
  output->DisconnectPipeline();
  return output;
}
} // namespace

SourceGrid
SourceGrid::Read(const std::string & fileName)
{
  std::ifstream in(fileName);
  if (!in)
  {
    itkGenericExceptionMacro(<< "Cannot read the source grid " << fileName);
  }
  Json root;
  try
  {
    in >> root;
  }
  catch (const Json::exception & e)
  {
    Invalid(fileName, std::string("not JSON (") + e.what() + ")");
  }
  if (!root.is_object())
  {
    Invalid(fileName, "not a JSON object");
  }
  SourceGrid grid;
  grid.m_Source = ReadGrid(root, "source", true, fileName);
  grid.m_Written = ReadGrid(root, "written", false, fileName);

  if (!root.contains("permutation") || !root["permutation"].is_array() || root["permutation"].size() != 3 ||
      !root.contains("flip") || !root["flip"].is_array() || root["flip"].size() != 3)
  {
    Invalid(fileName, "\"permutation\" and \"flip\" must be lists of three entries");
  }
  bool seen[3] = { false, false, false };
  for (unsigned i = 0; i < 3; ++i)
  {
    const Json & p = root["permutation"][i];
    const Json & f = root["flip"][i];
    // The order of the tests matters: type and range are settled before the value indexes seen. A
    // repeated axis such as 0, 0, 2 is refused at its second entry.
    if (!p.is_number_integer() || p.get<long long>() < 0 || p.get<long long>() > 2 || seen[p.get<int>()])
    {
      Invalid(fileName, "\"permutation\" must hold 0, 1 and 2 in some order");
    }
    if (!f.is_boolean())
    {
      Invalid(fileName, "\"flip\" must hold three true or false values");
    }
    grid.m_Permutation[i] = p.get<int>();
    seen[grid.m_Permutation[i]] = true;
    grid.m_Flip[i] = f.get<bool>();
  }
  if (!root.contains("resampled") || !root["resampled"].is_boolean())
  {
    Invalid(fileName, "\"resampled\" must be true or false");
  }
  grid.m_Resampled = root["resampled"].get<bool>();
  // A one-to-one copy needs matching sizes: a 240 x 256 x 155 source with permutation 1, 0, 2
  // requires 256 x 240 x 155 written voxels. Otherwise Reorder would address voxels outside the
  // buffer. Resampled data may have any size.
  if (!grid.m_Resampled)
  {
    for (unsigned i = 0; i < 3; ++i)
    {
      if (grid.m_Written.Size[i] != grid.m_Source.Size[grid.m_Permutation[i]])
      {
        Invalid(fileName, "the written size does not match the permuted source size");
      }
    }
  }
  return grid;
}

// Treats the image as the written grid and derives a source grid covering the same voxels, with
// the axes reordered and turned towards right, anterior and superior.
SourceGrid
SourceGrid::RasVoxelOrder(const itk::ImageBase<3> * image)
{
  SourceGrid                   grid;
  const auto                   size = image->GetLargestPossibleRegion().GetSize();
  const auto &                 direction = image->GetDirection();
  const itk::ImageBase<3>::IndexType start = image->GetLargestPossibleRegion().GetIndex();
  for (unsigned i = 0; i < 3; ++i)
  {
    grid.m_Written.Size[i] = size[i];
    grid.m_Written.Spacing[i] = image->GetSpacing()[i];
    grid.m_Written.Origin[i] = image->GetOrigin()[i];
  }
  // Each index axis goes to the world axis it runs closest to; ties and
  // oblique grids fall to the first free axis, so the order is always a permutation.
  bool taken[3] = { false, false, false };
  for (unsigned i = 0; i < 3; ++i)
  {
    int    best = -1;
    double largest = -1.0;
    for (unsigned a = 0; a < 3; ++a)
    {
      if (!taken[a] && std::abs(direction(a, i)) > largest)
      {
        largest = std::abs(direction(a, i));
        best = static_cast<int>(a);
      }
    }
    taken[best] = true;
    grid.m_Permutation[i] = best;
    // The toolkit's world is LPS: RAS order runs against x and y, along z.
    const double along = best == 2 ? direction(best, i) : -direction(best, i);
    // For an identity direction the permutation is 0, 1, 2; x and y are flipped and z is kept.
    grid.m_Flip[i] = along < 0.0;
  }
  itk::ContinuousIndex<double, 3> first;
  for (unsigned i = 0; i < 3; ++i)
  {
    // The source origin is the centre of its first voxel, which on a flipped axis is the image's
    // last one: index 239 for 240 voxels starting at 0. A region that starts elsewhere shifts this
    // by its start index.
    first[i] = static_cast<double>(start[i]) + (grid.m_Flip[i] ? static_cast<double>(size[i]) - 1.0 : 0.0);
  }
  itk::Point<double, 3> origin;
  image->TransformContinuousIndexToPhysicalPoint(first, origin);
  for (unsigned i = 0; i < 3; ++i)
  {
    const int p = grid.m_Permutation[i];
    grid.m_Source.Size[p] = size[i];
    grid.m_Source.Spacing[p] = image->GetSpacing()[i];
    for (unsigned r = 0; r < 3; ++r)
    {
      // Column i of the image's direction becomes column p, negated on a flip so that rising
      // source indices still point the right way in space.
      grid.m_Source.Direction[3 * r + p] = grid.m_Flip[i] ? -direction(r, i) : direction(r, i);
    }
  }
  grid.m_Source.Origin = { { origin[0], origin[1], origin[2] } };
  return grid;
}

// Compares size, spacing and origin; direction is left out, as the description gives none for the
// written grid. With a spacing of 1 the origin may be off by 0.0011. The text in what opens the
// error message.
void
SourceGrid::CheckOnWrittenGrid(const itk::ImageBase<3> * image, const std::string & what) const
{
  const auto size = image->GetLargestPossibleRegion().GetSize();
  for (unsigned a = 0; a < 3; ++a)
  {
    if (size[a] != m_Written.Size[a] || std::abs(image->GetSpacing()[a] - m_Written.Spacing[a]) > 1e-4 ||
        std::abs(image->GetOrigin()[a] - m_Written.Origin[a]) > 1e-3 * m_Written.Spacing[a] + 1e-4)
    {
      itkGenericExceptionMacro(<< what << " does not lie on the data set's grid that source_grid.json describes ("
                               << m_Written.Size[0] << " x " << m_Written.Size[1] << " x " << m_Written.Size[2]
                               << " voxels)");
    }
  }
}

// Maps a possibly fractional written index to the source index. On a flipped axis with 240 voxels,
// 0 becomes 239 and 239 becomes 0. The flip is its own inverse, which is why Reorder can use the
// same expression in the other direction.
std::array<double, 3>
SourceGrid::SourceIndex(const std::array<double, 3> & w) const
{
  std::array<double, 3> s {};
  for (unsigned i = 0; i < 3; ++i)
  {
    const int p = m_Permutation[i];
    s[p] = m_Flip[i] ? static_cast<double>(m_Source.Size[p]) - 1.0 - w[i] : w[i];
  }
  return s;
}

// Scales each index by its spacing, turns it by the direction and adds the origin. With an
// identity direction, origin 10 and spacing 2, index 3 on the first axis lies at 16.
std::array<double, 3>
SourceGrid::SourcePoint(const std::array<double, 3> & s) const
{
  std::array<double, 3> x {};
  for (unsigned r = 0; r < 3; ++r)
  {
    x[r] = m_Source.Origin[r];
    for (unsigned c = 0; c < 3; ++c)
    {
      x[r] += m_Source.Direction[3 * r + c] * m_Source.Spacing[c] * s[c];
    }
  }
  return x;
}

// Changes only spacing, origin and direction; the voxels must already be in source order, since
// neither region nor pixels are touched.
void
SourceGrid::SetSourceGeometry(itk::ImageBase<3> * image) const
{
  image->SetSpacing(m_Source.Spacing.data());
  image->SetOrigin(m_Source.Origin.data());
  itk::ImageBase<3>::DirectionType direction;
  for (unsigned r = 0; r < 3; ++r)
    for (unsigned c = 0; c < 3; ++c)
      direction(r, c) = m_Source.Direction[3 * r + c];
  image->SetDirection(direction);
}

template<class TImage>
typename TImage::Pointer
SourceGrid::Reorder(const TImage * image) const
{
  // The loops below read the raw buffer without bounds checks and rely on the size confirmed here.
  this->CheckOnWrittenGrid(image, "An exported image");
  auto output = TImage::New();
  SetGeometry(output.GetPointer(), m_Source);
  output->Allocate();
  const auto &       n = m_Source.Size;
  const auto &       m = m_Written.Size;
  const auto *       in = image->GetBufferPointer();
  auto *             out = output->GetBufferPointer();
  itk::SizeValueType s[3];
  // Walks the source voxels in memory order, first axis fastest, and fills each once with an
  // unchanged value.
  for (s[2] = 0; s[2] < n[2]; ++s[2])
    for (s[1] = 0; s[1] < n[1]; ++s[1])
      for (s[0] = 0; s[0] < n[0]; ++s[0])
      {
        itk::SizeValueType w[3];
        for (unsigned i = 0; i < 3; ++i)
        {
          const int p = m_Permutation[i];
          // The indices are unsigned, but s[p] stays below n[p], so the subtraction cannot wrap.
          w[i] = m_Flip[i] ? n[p] - 1 - s[p] : s[p];
        }
        // For source size 3 x 4 x 2, permutation 1, 0, 2 and a flip on the first written axis,
        // source voxel (2, 0, 1) comes from written voxel (3, 2, 1): output offset 14, input
        // offset 23.
        out[s[0] + n[0] * (s[1] + n[1] * s[2])] = in[w[0] + m[0] * (w[1] + m[1] * w[2])];
      }
  return output;
}

// Intensities are interpolated linearly when the grids differ. Reorder makes its own grid check,
// so only the resampling path calls it here.
SourceGrid::IntensityImageType::Pointer
SourceGrid::ToSource(const IntensityImageType * image) const
{
  if (!m_Resampled)
  {
    return Reorder(image);
  }
  this->CheckOnWrittenGrid(image, "An exported image");
  return Resample<IntensityImageType, itk::LinearInterpolateImageFunction<IntensityImageType, double>>(image, *this);
}

// Labels take the nearest voxel's value, because blending would invent classes: halfway between 0
// and 4 lies 2.
SourceGrid::LabelImageType::Pointer
SourceGrid::ToSource(const LabelImageType * image) const
{
  if (!m_Resampled)
  {
    return Reorder(image);
  }
  this->CheckOnWrittenGrid(image, "The label image");
  return Resample<LabelImageType, itk::NearestNeighborInterpolateImageFunction<LabelImageType, double>>(image, *this);
}
