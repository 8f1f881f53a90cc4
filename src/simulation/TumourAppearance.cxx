// Texture of tumour and edema and the necrotic cavities of the core, for the MR synthesis.
#include "simulation/TumourAppearance.h"

#include "common/ImageOnGrid.h"
#include "common/ParallelBlocks.h"
#include "dataset/PhantomRandomSource.h"
#include "dataset/SmoothNoiseField.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace
{
// Fixed seeds of the two fields: the structure of a tumour on a data set does
// not change from run to run.
constexpr uint32_t AppearanceSeed = 1634493811u;
// Both fields share one seed, so these numbers are all that sets the random source of the texture
// apart from that of the cavities.
constexpr uint32_t TextureStream = 1;
constexpr uint32_t NecrosisStream = 2;

using ImageType = TumourAppearance::ImageType;

// The field covers the box from the first voxel centre to the last, hence size minus one: 181
// voxels of spacing 1 from origin 0 span 0 to 180. The direction matrix is not read here or in
// Sample, and the two must keep computing positions alike, or samples would fall outside the box.
std::unique_ptr<SmoothNoiseField>
MakeField(const ImageType * grid, uint32_t stream, double width)
{
  const auto size = grid->GetLargestPossibleRegion().GetSize();
  const auto origin = grid->GetOrigin();
  const auto spacing = grid->GetSpacing();
  const Vec3 lower(origin[0], origin[1], origin[2]);
  const Vec3 upper(origin[0] + spacing[0] * (size[0] - 1.0), origin[1] + spacing[1] * (size[1] - 1.0),
                   origin[2] + spacing[2] * (size[2] - 1.0));
  PhantomRandomSource random(AppearanceSeed, stream);
  return std::make_unique<SmoothNoiseField>(lower, upper, width, random);
}

/** Samples the field at every voxel and maps each value through the function. */
template <typename TMap>
ImageType::Pointer
Sample(const ImageType * grid, const SmoothNoiseField & field, TMap map)
{
  ImageType::Pointer image = CreateImageOnGrid<ImageType>(grid, 0.0f);
  const auto         size = grid->GetLargestPossibleRegion().GetSize();
  const auto         origin = grid->GetOrigin();
  const auto         spacing = grid->GetSpacing();
  float * const      out = image->GetBufferPointer();
  const std::size_t  nx = size[0], ny = size[1];
  ParallelBlocks(image->GetPixelContainer()->Size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
    {
      // Undoes the buffer order, in which x runs fastest: with nx = 4 and ny = 3, index 17 gives x
      // = 1, y = 4 % 3 = 1 and z = 17 / 12 = 1.
      const std::size_t x = i % nx, y = (i / nx) % ny, z = i / (nx * ny);
      const Vec3 p(origin[0] + spacing[0] * x, origin[1] + spacing[1] * y, origin[2] + spacing[2] * z);
      out[i] = static_cast<float>(map(field.Evaluate(p)));
    }
  });
  return image;
}

/** out = a * b (and minus c when given), clipped at zero. */
ImageType::Pointer
Product(const ImageType * a, const ImageType * b, const ImageType * minus = nullptr)
{
  ImageType::Pointer image = CreateImageOnGrid<ImageType>(a, 0.0f);
  float * const       out = image->GetBufferPointer();
  const float * const pa = a->GetBufferPointer();
  const float * const pb = b->GetBufferPointer();
  const float * const pc = minus ? minus->GetBufferPointer() : nullptr;
  ParallelBlocks(image->GetPixelContainer()->Size(), [=](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
    {
      // The subtraction is clipped before the factor is applied, so a voxel with more to remove
      // than it holds becomes 0. With a = 0.8, c = 0.3 and b = 1.2 the result is 0.6.
      const double base = pc ? std::max(0.0, static_cast<double>(pa[i]) - pc[i]) : pa[i];
      out[i] = static_cast<float>(std::max(0.0, base * pb[i]));
    }
  });
  return image;
}

/** out = (a - c when given, clipped at zero) * (m - 1): may be negative. */
ImageType::Pointer
Deviation(const ImageType * a, const ImageType * m, const ImageType * minus = nullptr)
{
  ImageType::Pointer image = CreateImageOnGrid<ImageType>(a, 0.0f);
  float * const       out = image->GetBufferPointer();
  const float * const pa = a->GetBufferPointer();
  const float * const pm = m->GetBufferPointer();
  const float * const pc = minus ? minus->GetBufferPointer() : nullptr;
  ParallelBlocks(image->GetPixelContainer()->Size(), [=](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
    {
      // Only the base is clipped; the sign of m - 1 must survive, since the field both raises and
      // lowers the contrast. A base of 0.6 with m = 0.5 gives -0.3, and m = 1 gives 0.
      const double base = pc ? std::max(0.0, static_cast<double>(pa[i]) - pc[i]) : pa[i];
      out[i] = static_cast<float>(base * (pm[i] - 1.0));
    }
  });
  return image;
}
} // namespace

TumourAppearance::ImageType::Pointer
TumourAppearance::Modulation(const ImageType * grid, unsigned stream, double amplitude, double width,
                             double lowest)
{
  const auto field = MakeField(grid, stream, width);
  // With amplitude 0.5 and lowest 0.2, a field value of -3 would give -0.5 and is lifted to 0.2.
  return Sample(grid, *field, [amplitude, lowest](double f) { return std::max(lowest, 1.0 + amplitude * f); });
}

double
TumourAppearance::UpperQuantile(double share)
{
  // The exact level for a share of 0 or 1 is infinite. A huge finite number stands in for it,
  // beyond the reach of a field value, and keeps later arithmetic such as f - level finite.
  if (share <= 0.0)
  {
    return 1e30;
  }
  if (share >= 1.0)
  {
    return -1e30;
  }
  // P(X > q) = erfc(q / sqrt 2) / 2 falls monotonically: bisection.
  double lo = -10.0, hi = 10.0;
  // The tail above lo stays larger than the share and the tail above hi does not exceed it. A
  // hundred halvings shrink the interval of 20 to the limit of double precision; a share of 0.5
  // ends near 0 and one of 0.1587 near 1.
  for (int i = 0; i < 100; ++i)
  {
    const double mid = 0.5 * (lo + hi);
    (0.5 * std::erfc(mid / std::sqrt(2.0)) > share ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

TumourAppearance::TumourAppearance(const MRSynthesisOptions & options, const ImageList & tissue,
                                   const ImageList & enhanced)
  : m_Tissue(tissue)
  , m_Enhanced(enhanced)
{
  // The first tissue image sets the grid for all that follows. The constructor reads index 4 of
  // both lists, so each needs at least five images. Input images are only read: changed classes
  // get new images in the member lists.
  const ImageType * grid = tissue[0];
  ImageType::Pointer one = CreateImageOnGrid<ImageType>(grid, 1.0f);
  ImageType::Pointer texture = one;
  if (options.TextureAmplitude > 0.0)
  {
    const auto   field = MakeField(grid, TextureStream, options.TextureWidth);
    const double a = options.TextureAmplitude;
    texture = Sample(grid, *field, [a](double f) { return std::max(0.0, 1.0 + a * f); });
  }
  if (options.NecrosisShare > 0.0)
  {
    const auto   field = MakeField(grid, NecrosisStream, options.NecrosisWidth);
    const double level = UpperQuantile(options.NecrosisShare);
    ImageType::Pointer cavity = Sample(grid, *field, [level](double f) {
      // A smooth step centred on the level: f = level gives 0.5, while level - 0.125 and below
      // give 0 and level + 0.125 and above give 1. At level + 0.0625, t is 0.75 and the result
      // about 0.84.
      const double t = std::clamp((f - level) / 0.25 + 0.5, 0.0, 1.0);
      return t * t * (3.0 - 2.0 * t);
    });
    // Scaling by the non-enhancing tumour confines cavities to it. This has to be ready before the
    // products below, which subtract it.
    m_Necrosis = Product(enhanced[4], cavity);
  }
  else
  {
    m_Necrosis = CreateImageOnGrid<ImageType>(grid, 0.0f);
  }
  if (options.TextureContrast)
  {
    // Without an amplitude the deviations would be zero everywhere, so the three contrast images
    // stay null even in this mode.
    if (options.TextureAmplitude > 0.0)
    {
      m_EdemaContrast = Deviation(tissue[3], texture);
      m_TumourContrast = Deviation(tissue[4], texture, m_Necrosis);
      m_NonEnhancingContrast = Deviation(enhanced[4], texture, m_Necrosis);
    }
    // The factor of ones leaves only the removal of necrosis. Edema keeps its input images here,
    // because its variation is carried by the contrast image.
    m_Tissue[4] = Product(tissue[4], one, m_Necrosis);
    m_Enhanced[4] = Product(enhanced[4], one, m_Necrosis);
    return;
  }
  m_Tissue[3] = Product(tissue[3], texture);
  // The same necrosis leaves both tumour classes, although it was computed from the enhanced one;
  // the clip in Product covers voxels where this tumour is the smaller.
  m_Tissue[4] = Product(tissue[4], texture, m_Necrosis);
  m_Enhanced[3] = Product(enhanced[3], texture);
  m_Enhanced[4] = Product(enhanced[4], texture, m_Necrosis);
}
