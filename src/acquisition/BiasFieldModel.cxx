// Smooth multiplicative bias fields of a given strength.
#include "acquisition/BiasFieldModel.h"

#include "common/ParallelBlocks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace
{
/** Legendre polynomials P0..P3 of the scaled coordinates along one axis. */
std::vector<std::array<double, 4>>
LegendreTable(std::size_t voxels)
{
  std::vector<std::array<double, 4>> table(voxels);
  for (std::size_t i = 0; i < voxels; ++i)
  {
    // Maps the first voxel to -1 and the last to 1, the interval on which the polynomials are
    // defined: five voxels give -1, -0.5, 0, 0.5 and 1. A single voxel sits at 0, which avoids
    // dividing by zero.
    const double x = voxels > 1 ? 2.0 * static_cast<double>(i) / static_cast<double>(voxels - 1) - 1.0 : 0.0;
    table[i] = { { 1.0, x, 0.5 * (3.0 * x * x - 1.0), 0.5 * (5.0 * x * x * x - 3.0 * x) } };
  }
  return table;
}
} // namespace

BiasFieldModel::ImageType::Pointer
BiasFieldModel::Field(const itk::ImageBase<3> * grid,
                      double                    strength,
                      const AcquisitionRandom & random,
                      const MaskImageType *     brain)
{
  // Mask and field are read with the same linear offset below, so differing regions would pair the
  // wrong voxels or run past the buffer. Only the regions are compared, not spacing or origin.
  if (brain != nullptr && brain->GetLargestPossibleRegion() != grid->GetLargestPossibleRegion())
  {
    itkGenericExceptionMacro(<< "The brain mask does not lie on the grid of the image the bias field is for");
  }
  auto field = ImageType::New();
  field->CopyInformation(grid);
  field->SetRegions(grid->GetLargestPossibleRegion());
  field->Allocate();
  const auto size = grid->GetLargestPossibleRegion().GetSize();

  struct Term
  {
    int    Degree[3];
    double Coefficient;
  };
  std::vector<Term> terms;
  // Each term takes the next draw, 0 to 18 for the 19 terms of total degree 1 to 3. Reordering
  // these loops would hand the draws to other terms and change the field of a given seed.
  std::uint64_t     draw = 0;
  for (int a = 0; a <= 3; ++a)
    for (int b = 0; b <= 3 - a; ++b)
      for (int c = 0; c <= 3 - a - b; ++c)
      {
        // The constant term would divide by a degree of zero below, and the rescaling to the
        // brain's range would cancel it anyway.
        if (a + b + c == 0)
        {
          continue;
        }
        double normal, unused;
        random.NormalPair(draw++, normal, unused);
        // Dividing by the total degree favours slow variation: a cubic term has a third of the
        // spread of a linear one.
        terms.push_back({ { a, b, c }, normal / (a + b + c) });
      }
  const auto px = LegendreTable(size[0]);
  const auto py = LegendreTable(size[1]);
  const auto pz = LegendreTable(size[2]);

  float *           u = field->GetBufferPointer();
  const std::size_t count = field->GetPixelContainer()->Size();
  ParallelBlocks(count,
                 [&](std::size_t begin, std::size_t end)
                 {
                   for (std::size_t i = begin; i < end; ++i)
                   {
                     // The first axis runs fastest. In a grid of 4 x 3 x 2, offset 17 is x = 1, y
                     // = 1, z = 1, since 1 + 1 * 4 + 1 * 12 = 17.
                     const std::size_t x = i % size[0];
                     const std::size_t y = (i / size[0]) % size[1];
                     const std::size_t z = i / (size[0] * size[1]);
                     double            sum = 0.0;
                     for (const Term & t : terms)
                     {
                       sum += t.Coefficient * px[x][t.Degree[0]] * py[y][t.Degree[1]] * pz[z][t.Degree[2]];
                     }
                     u[i] = static_cast<float>(sum);
                   }
                 });

  // The range is taken over the brain, or over the whole grid without a mask, so that the strength
  // describes the tissue and not the far corners. An empty mask leaves low above high, the span is
  // then not positive, and the field becomes 1 everywhere.
  const unsigned char * inside = brain != nullptr ? brain->GetBufferPointer() : nullptr;
  double                low = std::numeric_limits<double>::max();
  double                high = std::numeric_limits<double>::lowest();
  for (std::size_t i = 0; i < count; ++i)
  {
    if (inside == nullptr || inside[i] != 0)
    {
      low = std::min(low, static_cast<double>(u[i]));
      high = std::max(high, static_cast<double>(u[i]));
    }
  }
  const double span = high - low;
  // Voxels outside the brain can exceed its range, so the field is clamped. At strength 0.3 the
  // brain spans 0.85 to 1.15 and the rest stays within 0.7 to 1.3. The 0.05 keeps the factor
  // positive at strength 1.
  const double floor = std::max(0.05, 1.0 - strength);
  ParallelBlocks(count,
                 [&](std::size_t begin, std::size_t end)
                 {
                   for (std::size_t i = begin; i < end; ++i)
                   {
                     // A value a quarter of the way up the span gives 1 + 0.2 * (0.25 - 0.5) =
                     // 0.95 at strength 0.2.
                     const double b = span > 0.0 ? 1.0 + strength * ((u[i] - low) / span - 0.5) : 1.0;
                     u[i] = static_cast<float>(std::min(1.0 + strength, std::max(floor, b)));
                   }
                 });
  return field;
}

void
BiasFieldModel::Apply(ImageType * image, double strength, const AcquisitionRandom & random, const MaskImageType * brain)
{
  // The image serves as the grid only, so its values do not influence the field, and both buffers
  // share one voxel order for the product below.
  const ImageType::Pointer field = Field(image, strength, random, brain);
  float *                  v = image->GetBufferPointer();
  const float *            b = field->GetBufferPointer();
  ParallelBlocks(image->GetPixelContainer()->Size(),
                 [&](std::size_t begin, std::size_t end)
                 {
                   for (std::size_t i = begin; i < end; ++i)
                   {
                     v[i] *= b[i];
                   }
                 });
}
