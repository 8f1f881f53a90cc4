/*
 * Picks or checks a tumour centre in a label image and writes a binary seed mask around it. Update
 * validates the settings, then takes the given centre or calls DrawCentre, which hands over to
 * BestFitCentre when no ball fits into white matter. After that Update fills the plain ball
 * itself, or leaves other shapes and nodules to RasterizeShape. The steps communicate through
 * members: the centre must be set and the output allocated and zeroed before anything is
 * rasterized. Label 1 is white matter, 2 gray matter, 3 CSF and 0 background.
 */
#include "dataset/TumorSeedPlacer.h"

#include "dataset/DataSetGridLimits.h"
#include "dataset/PhantomRandomSource.h"

#include "itkSignedMaurerDistanceMapImageFilter.h"

#include <algorithm>
#include <array>
#include <iomanip>
#include <sstream>
#include <cmath>
#include <vector>

namespace
{
constexpr uint32_t SeedStream = 300;
// Candidate centres are multiples of 3 mm in physical coordinates, not voxel indices, so their
// positions do not shift with the voxel size.
constexpr double   CandidateSpacing = 3.0;
} // namespace

void
TumorSeedPlacer::Update()
{
  if (!m_LabelImage)
  {
    itkExceptionMacro(<< "No label image given");
  }
  // Written as a negated comparison so that a NaN radius is rejected too.
  if (!(m_Radius > 0.0))
  {
    itkExceptionMacro(<< "The seed radius must be positive, got " << m_Radius << " mm");
  }
  const auto                  gridSize = m_LabelImage->GetLargestPossibleRegion().GetSize();
  const auto                  gridSpacing = m_LabelImage->GetSpacing();
  const std::array<double, 3> spacings = { { gridSpacing[0], gridSpacing[1], gridSpacing[2] } };
  // Bounded before the ball's voxel offsets are listed: their number grows with the
  // cube of radius over spacing.
  DataSetGridLimits::Check("the label image", { { gridSize[0], gridSize[1], gridSize[2] } }, spacings);
  // The coarsest axis sets the lower limit: with spacings of 1, 1 and 3 mm the radius must be at
  // least 3 mm.
  const double voxel = *std::max_element(spacings.begin(), spacings.end());
  if (m_Radius < voxel || m_Radius > DataSetGridLimits::MaxSeedRadius)
  {
    itkExceptionMacro(<< "The seed radius " << m_Radius << " mm is outside " << voxel << " (one voxel) to "
                      << DataSetGridLimits::MaxSeedRadius << " mm");
  }
  // The ball and the candidate centres are laid out along the image axes.
  LabelImageType::DirectionType identity;
  identity.SetIdentity();
  // Positions below are computed as origin + spacing * index without the direction matrix, so any
  // other orientation would put the seed in the wrong place. The tolerance admits rounding in the
  // stored matrix.
  for (unsigned i = 0; i < 3; ++i)
  {
    for (unsigned j = 0; j < 3; ++j)
    {
      if (std::fabs(m_LabelImage->GetDirection()[i][j] - identity[i][j]) > 1e-6)
      {
        itkExceptionMacro(<< "The label image has a direction other than the identity (an oblique or flipped "
                             "grid); data sets are written axis-aligned, LPS");
      }
    }
  }
  // A given centre needs just its own voxel in white or gray matter. Clearance, midline and the
  // rest of the ball are not tested here.
  if (m_UseGivenCentre)
  {
    LabelImageType::PointType point;
    point[0] = m_GivenCentre.x;
    point[1] = m_GivenCentre.y;
    point[2] = m_GivenCentre.z;
    LabelImageType::IndexType index;
    const bool                inImage = m_LabelImage->TransformPhysicalPointToIndex(point, index);
    // The index is used for a look-up after the conversion succeeded; otherwise label 0 stands in
    // and fails the test that follows.
    const int                 label = inImage ? m_LabelImage->GetPixel(index) : 0;
    if (label != 1 && label != 2)
    {
      itkExceptionMacro(<< "The tumour centre (" << m_GivenCentre.x << ", " << m_GivenCentre.y << ", "
                        << m_GivenCentre.z << ") mm is outside the brain ("
                        << (inImage ? "label " + std::to_string(label) : std::string("outside the image"))
                        << "; white or gray matter expected)");
    }
    m_Centre = m_GivenCentre;
    m_NumberOfCandidates = 1;
    m_Placement = "given";
  }
  else
  {
    // Also sets m_NumberOfCandidates and m_Placement, as the branch above does by hand.
    m_Centre = DrawCentre();
  }
  const auto size = m_LabelImage->GetLargestPossibleRegion().GetSize();
  const auto origin = m_LabelImage->GetOrigin();
  const auto spacing = m_LabelImage->GetSpacing();
  m_Output = LabelImageType::New();
  m_Output->CopyInformation(m_LabelImage);
  m_Output->SetRegions(m_LabelImage->GetLargestPossibleRegion());
  m_Output->Allocate();
  m_Output->FillBuffer(0);
  // Both ways of filling the mask add to this count, so it has to start at zero on each update.
  m_NumberOfSeedVoxels = 0;
  unsigned char * seed = m_Output->GetBufferPointer();
  if (m_Shape != TumorSeedShape::Ball || m_Nodules > 0)
  {
    RasterizeShape();
  }
  // The condition on shape and nodules turns this loop off when RasterizeShape has already filled
  // the mask. The plain ball goes by distance alone and does not look at the labels, unlike the
  // shaped seed, which is confined to the brain.
  for (std::size_t z = 0; m_Shape == TumorSeedShape::Ball && m_Nodules == 0 && z < size[2]; ++z)
  {
    for (std::size_t y = 0; y < size[1]; ++y)
    {
      for (std::size_t x = 0; x < size[0]; ++x)
      {
        const double dx = origin[0] + spacing[0] * x - m_Centre.x;
        const double dy = origin[1] + spacing[1] * y - m_Centre.y;
        const double dz = origin[2] + spacing[2] * z - m_Centre.z;
        // Compares squared millimetres, which spares a root per voxel; a voxel centre exactly on
        // the radius belongs to the ball.
        if (dx * dx + dy * dy + dz * dz <= m_Radius * m_Radius)
        {
          seed[x + size[0] * (y + size[1] * z)] = 1;
          ++m_NumberOfSeedVoxels;
        }
      }
    }
  }
  // A seed of a few voxels at the border or one that swallows the brain gives no
  // tumour to speak of.
  const unsigned char * labels = m_LabelImage->GetBufferPointer();
  const std::size_t     brain =
    static_cast<std::size_t>(std::count_if(labels,
                                           labels + m_LabelImage->GetLargestPossibleRegion().GetNumberOfPixels(),
                                           [](unsigned char l) { return l == 1 || l == 2; }));
  // Doubling the seed count avoids integer halving: for a brain of 1001 voxels, 500 seed voxels
  // pass and 501 fail. A label image without any brain fails as well.
  if (m_NumberOfSeedVoxels == 0 || 2 * m_NumberOfSeedVoxels > brain)
  {
    itkExceptionMacro(<< "The tumour seed of radius " << m_Radius << " mm at (" << m_Centre.x << ", " << m_Centre.y
                      << ", " << m_Centre.z << ") mm covers " << m_NumberOfSeedVoxels << " voxels; a seed needs at "
                      << "least one and at most half of the brain's " << brain << " voxels");
  }
}

// Collects the lattice points around which a ball of radius plus clearance holds nothing but white
// matter, then draws a hemisphere and a point within it. Drawing the side first gives both
// hemispheres the same chance even if one has far more candidates.
Vec3
TumorSeedPlacer::DrawCentre()
{
  const auto            size = m_LabelImage->GetLargestPossibleRegion().GetSize();
  const auto            origin = m_LabelImage->GetOrigin();
  const auto            spacing = m_LabelImage->GetSpacing();
  const unsigned char * labels = m_LabelImage->GetBufferPointer();
  // Does no range check; a negative coordinate would wrap to a huge offset, so the loop below
  // tests the ball's extent before using it.
  const auto            offsetOf = [&](long x, long y, long z)
  { return static_cast<std::size_t>(x + size[0] * (y + size[1] * z)); };

  // Voxel offsets of the ball with its clearance, outermost shell first, so that most
  // candidates are rejected after a few look-ups.
  const double reach = m_Radius + m_Clearance;
  struct Offset
  {
    long   dx, dy, dz;
    double r;
  };
  std::vector<Offset> ball;
  long                extent[3];
  for (int a = 0; a < 3; ++a)
  {
    // Whole voxels within reach along each axis: a reach of 11 mm at 2 mm spacing gives 5.
    extent[a] = static_cast<long>(std::floor(reach / spacing[a]));
  }
  for (long dz = -extent[2]; dz <= extent[2]; ++dz)
  {
    for (long dy = -extent[1]; dy <= extent[1]; ++dy)
    {
      for (long dx = -extent[0]; dx <= extent[0]; ++dx)
      {
        const double r = std::sqrt(dx * dx * spacing[0] * spacing[0] + dy * dy * spacing[1] * spacing[1] +
                                   dz * dz * spacing[2] * spacing[2]);
        if (r <= reach)
        {
          ball.push_back(Offset { dx, dy, dz, r });
        }
      }
    }
  }
  // The order affects speed alone, since a candidate passes when every offset hits label 1,
  // whichever is tested first.
  std::stable_sort(ball.begin(), ball.end(), [](const Offset & a, const Offset & b) { return a.r > b.r; });

  std::vector<Vec3> candidates[2]; // right (x below the midline), left (above)
  long              first[3], last[3];
  for (int a = 0; a < 3; ++a)
  {
    // Rounded inwards so that the ball stays within the image: an origin of -90 and a reach of 11
    // give ceil(-79 / 3) = -26, a first centre at -78 mm. If the image is narrower than the ball,
    // last falls below first, the loops do not run and the best fit takes over.
    first[a] = static_cast<long>(std::ceil((origin[a] + reach) / CandidateSpacing));
    last[a] = static_cast<long>(std::floor((origin[a] + spacing[a] * (size[a] - 1) - reach) / CandidateSpacing));
  }
  for (long k = first[2]; k <= last[2]; ++k)
  {
    for (long j = first[1]; j <= last[1]; ++j)
    {
      for (long i = first[0]; i <= last[0]; ++i)
      {
        const Vec3 c(i * CandidateSpacing, j * CandidateSpacing, k * CandidateSpacing);
        // Keeps the ball and its clearance within one hemisphere; touching the midline is allowed.
        if (std::fabs(c.x - m_Midline) < reach)
        {
          continue;
        }
        const long cx = std::lround((c.x - origin[0]) / spacing[0]);
        const long cy = std::lround((c.y - origin[1]) / spacing[1]);
        const long cz = std::lround((c.z - origin[2]) / spacing[2]);
        // Rounding to the nearest voxel can move the ball outwards by up to half a voxel, so the
        // limits above do not suffice to keep look-ups inside the buffer. The label of the centre
        // comes last because it needs a valid index, and it spares most points outside white
        // matter the full ball test.
        if (cx - extent[0] < 0 || cy - extent[1] < 0 || cz - extent[2] < 0 ||
            cx + extent[0] >= static_cast<long>(size[0]) || cy + extent[1] >= static_cast<long>(size[1]) ||
            cz + extent[2] >= static_cast<long>(size[2]) || labels[offsetOf(cx, cy, cz)] != 1)
        {
          continue;
        }
        const bool clear =
          std::all_of(ball.begin(),
                      ball.end(),
                      [&](const Offset & o) { return labels[offsetOf(cx + o.dx, cy + o.dy, cz + o.dz)] == 1; });
        if (clear)
        {
          candidates[c.x > m_Midline ? 1 : 0].push_back(c);
        }
      }
    }
  }
  m_NumberOfCandidates = static_cast<unsigned>(candidates[0].size() + candidates[1].size());
  // The fallback replaces the zero count with its own and writes its own placement text.
  if (m_NumberOfCandidates == 0)
  {
    return BestFitCentre();
  }
  m_Placement = "white matter";
  PhantomRandomSource random(m_RandomSeed, SeedStream);
  // The side is drawn even if one list is empty, and a draw for the empty side moves to the other,
  // which must hold a candidate because the total is not zero. The seed and the order of these two
  // draws fix the centre, so an extra draw in between would change the placement for existing
  // seeds.
  int                 side = random.Uniform() < 0.5 ? 0 : 1;
  if (candidates[side].empty())
  {
    side = 1 - side;
  }
  return candidates[side][random.Integer(static_cast<uint32_t>(candidates[side].size()))];
}

// Used when white matter is nowhere wide enough for the ball with its clearance. Lattice points in
// white matter are scored by their distance to other tissue and, at half weight, to CSF or
// background; one of the near-best points on the drawn side is chosen. The ball around it may
// therefore reach into other tissue.
Vec3
TumorSeedPlacer::BestFitCentre()
{
  using DistanceImage = itk::Image<float, 3>;
  // Marks the voxels for which the predicate holds and returns the distance in millimetres to the
  // nearest of them. It is positive outside the marked set, so a white matter voxel gets its
  // clearance from the tissue asked for.
  const auto distanceTo = [&](auto outside) {
    auto mask = LabelImageType::New();
    mask->CopyInformation(m_LabelImage);
    mask->SetRegions(m_LabelImage->GetLargestPossibleRegion());
    mask->Allocate();
    const unsigned char * labels = m_LabelImage->GetBufferPointer();
    unsigned char *       out = mask->GetBufferPointer();
    const std::size_t     count = m_LabelImage->GetLargestPossibleRegion().GetNumberOfPixels();
    for (std::size_t i = 0; i < count; ++i)
    {
      out[i] = outside(labels[i]) ? 1 : 0;
    }
    auto distance = itk::SignedMaurerDistanceMapImageFilter<LabelImageType, DistanceImage>::New();
    distance->SetInput(mask);
    distance->SetUseImageSpacing(true);
    distance->SetSquaredDistance(false);
    distance->SetInsideIsPositive(false);
    distance->Update();
    // The smart pointer keeps the image alive after the filter that made it goes out of scope.
    return DistanceImage::Pointer(distance->GetOutput());
  };
  // Distances from the nearest voxel of another tissue, and of CSF or background.
  const DistanceImage::Pointer toOther = distanceTo([](unsigned char l) { return l != 1; });
  const DistanceImage::Pointer toFluid = distanceTo([](unsigned char l) { return l == 0 || l == 3; });

  const auto            size = m_LabelImage->GetLargestPossibleRegion().GetSize();
  const auto            origin = m_LabelImage->GetOrigin();
  const auto            spacing = m_LabelImage->GetSpacing();
  const unsigned char * labels = m_LabelImage->GetBufferPointer();
  const float *         other = toOther->GetBufferPointer();
  const float *         fluid = toFluid->GetBufferPointer();
  const double          reach = m_Radius + m_Clearance;
  struct Candidate
  {
    Vec3   centre;
    double score;
    double depth;
  };
  std::vector<Candidate> candidates[2];
  // Lower than any real score, because white matter voxels lie at a positive distance from both
  // marked sets.
  double                 best[2] = { -1.0, -1.0 };
  long                   first[3], last[3];
  for (int a = 0; a < 3; ++a)
  {
    // No margin for the reach here: a centre may lie close to the image border, where the mask
    // simply cuts the ball off.
    first[a] = static_cast<long>(std::ceil(origin[a] / CandidateSpacing));
    last[a] = static_cast<long>(std::floor((origin[a] + spacing[a] * (size[a] - 1)) / CandidateSpacing));
  }
  for (long k = first[2]; k <= last[2]; ++k)
  {
    for (long j = first[1]; j <= last[1]; ++j)
    {
      for (long i = first[0]; i <= last[0]; ++i)
      {
        const Vec3 c(i * CandidateSpacing, j * CandidateSpacing, k * CandidateSpacing);
        const long cx = std::lround((c.x - origin[0]) / spacing[0]);
        const long cy = std::lround((c.y - origin[1]) / spacing[1]);
        const long cz = std::lround((c.z - origin[2]) / spacing[2]);
        if (cx < 0 || cy < 0 || cz < 0 || cx >= static_cast<long>(size[0]) || cy >= static_cast<long>(size[1]) ||
            cz >= static_cast<long>(size[2]))
        {
          continue;
        }
        const std::size_t o = static_cast<std::size_t>(cx + size[0] * (cy + size[1] * cz));
        // Off the midline by the radius at least: the seed stays in one hemisphere.
        if (labels[o] != 1 || std::fabs(c.x - m_Midline) < m_Radius)
        {
          continue;
        }
        // Depth beyond the reach brings no gain, because the ball with its clearance already fits.
        // Likewise the distance to fluid stops counting 5 mm further out.
        const double depth = std::min<double>(other[o], reach);
        // With a reach of 11 mm, 6 mm to other tissue and 20 mm to fluid, the score is 6 + 0.5 *
        // 16 = 14. Between equally deep points, the one further from CSF wins.
        const double score = depth + 0.5 * std::min<double>(fluid[o], reach + 5.0);
        const int    side = c.x > m_Midline ? 1 : 0;
        candidates[side].push_back(Candidate{ c, score, depth });
        best[side] = std::max(best[side], score);
      }
    }
  }
  m_NumberOfCandidates = static_cast<unsigned>(candidates[0].size() + candidates[1].size());
  if (m_NumberOfCandidates == 0)
  {
    itkExceptionMacro(<< "No white matter for a tumour seed: the labels hold no white matter (label 1) off the midline");
  }
  // DrawCentre calls this method before making its own generator, so the stream is read from its
  // start in either case.
  PhantomRandomSource random(m_RandomSeed, SeedStream);
  int                 side = random.Uniform() < 0.5 ? 0 : 1;
  if (candidates[side].empty())
  {
    side = 1 - side;
  }
  std::vector<Candidate> fitting;
  for (const Candidate & c : candidates[side])
  {
    // Accepting scores up to 1 below the best lets different seeds give different centres: with a
    // best of 14, points from 13 upwards take part. The best point itself qualifies, so the list
    // cannot be empty.
    if (c.score >= best[side] - 1.0)
    {
      fitting.push_back(c);
    }
  }
  const Candidate &  chosen = fitting[random.Integer(static_cast<uint32_t>(fitting.size()))];
  std::ostringstream text;
  // The depth was capped at the reach above, so a value equal to radius plus clearance means at
  // least that deep.
  text << "best fit, " << std::fixed << std::setprecision(1) << chosen.depth << " mm deep in white matter";
  m_Placement = text.str();
  return chosen.centre;
}

// Fills the mask for shapes other than the plain ball and for balls with nodules. It relies on
// Update having set m_Centre, allocated m_Output and reset the voxel count.
void
TumorSeedPlacer::RasterizeShape()
{
  const TumorSeedShape  shape(m_Shape, m_Radius, m_Nodules, m_RandomSeed);
  const auto            size = m_LabelImage->GetLargestPossibleRegion().GetSize();
  const auto            origin = m_LabelImage->GetOrigin();
  const auto            spacing = m_LabelImage->GetSpacing();
  const unsigned char * labels = m_LabelImage->GetBufferPointer();
  unsigned char *       seed = m_Output->GetBufferPointer();

  // Nodules: the first candidate of each group whose centre lies in white or gray matter.
  std::vector<Vec3> nodules;
  // Each group yields one nodule at most. A group without a usable candidate yields none, so
  // m_PlacedNodules can be smaller than the number asked for.
  for (const std::vector<Vec3> & tries : shape.GetNoduleCandidates())
  {
    for (const Vec3 & offset : tries)
    {
      const Vec3                c = m_Centre + offset;
      LabelImageType::PointType point;
      point[0] = c.x;
      point[1] = c.y;
      point[2] = c.z;
      LabelImageType::IndexType index;
      // Candidates outside the image are passed over; the index is meaningful only when this call
      // succeeds.
      if (m_LabelImage->TransformPhysicalPointToIndex(point, index))
      {
        const int label = m_LabelImage->GetPixel(index);
        if (label == 1 || label == 2)
        {
          nodules.push_back(c);
          break;
        }
      }
    }
  }
  m_PlacedNodules = static_cast<unsigned>(nodules.size());
  const double noduleRadius2 = shape.GetNoduleRadius() * shape.GetNoduleRadius();
  for (std::size_t z = 0; z < size[2]; ++z)
  {
    for (std::size_t y = 0; y < size[1]; ++y)
    {
      for (std::size_t x = 0; x < size[0]; ++x)
      {
        const Vec3        p(origin[0] + spacing[0] * x, origin[1] + spacing[1] * y, origin[2] + spacing[2] * z);
        const std::size_t o = x + size[0] * (y + size[1] * z);
        // The shaped seed grows in the brain only, never into CSF or the skull.
        const bool parenchyma = labels[o] == 1 || labels[o] == 2;
        // Nodules are searched only for brain voxels that the main body does not cover, so an
        // overlap is marked and counted once.
        bool       inside = parenchyma && shape.ContainsMain(p - m_Centre);
        for (std::size_t k = 0; parenchyma && !inside && k < nodules.size(); ++k)
        {
          const Vec3 d = p - nodules[k];
          inside = d.Dot(d) <= noduleRadius2;
        }
        seed[o] = inside ? 1 : 0;
        // Adds 1 for a seed voxel and 0 otherwise; Update checks the total afterwards.
        m_NumberOfSeedVoxels += inside;
      }
    }
  }
}

void
TumorSeedPlacer::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Radius: " << m_Radius << std::endl;
  os << indent << "Clearance: " << m_Clearance << std::endl;
  os << indent << "RandomSeed: " << m_RandomSeed << std::endl;
  os << indent << "Midline: " << m_Midline << std::endl;
  os << indent << "Centre: " << m_Centre.x << " " << m_Centre.y << " " << m_Centre.z << std::endl;
}
