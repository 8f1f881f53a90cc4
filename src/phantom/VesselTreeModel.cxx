/*
 * The constructor places tubes on the anatomy, and Rasterize turns them into a byte image of
 * vessel shares. Paired tubes are built on the positive x side and then mirrored, while
 * SurfacePoint supplies the points that follow the skull. Rasterize works through the z slices in
 * parallel, narrows the tubes down by their boxes and keeps the largest share found for a voxel.
 * The anatomy is held by reference, so it must outlive the model.
 */
#include "phantom/VesselTreeModel.h"

#include "dataset/VesselShare.h"

#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr double Pi = 3.14159265358979323846;
using CP = SweptTube::ControlPoint;
} // namespace

Vec3
VesselTreeModel::SurfacePoint(const Vec3 & origin, const Vec3 & direction, double depth) const
{
  // Bisection on the signed distance to the inner skull surface along the ray.
  double inside = 0.0, outside = 150.0;
  // Forty halvings shrink the 150 mm interval to about 1.4e-10 mm. The search expects the origin
  // inside the skull and one crossing within 150 mm along the ray.
  for (int i = 0; i < 40; ++i)
  {
    const double t = 0.5 * (inside + outside);
    (m_Anatomy.IntracranialDistance(origin + direction * t) < 0.0 ? inside : outside) = t;
  }
  // The depth is a true distance only if the direction has unit length. The maximum keeps a large
  // depth from moving the point behind the origin.
  return origin + direction * std::max(0.0, inside - depth);
}

VesselTreeModel::VesselTreeModel(const BrainAnatomyModel & anatomy)
  : m_Anatomy(anatomy)
{
  const Vec3 centre(0.0, 2.0, 6.0);

  // Superior sagittal sinus, widening towards the back, down to the confluence.
  std::vector<CP> sagittal;
  // The angle sweeps from -y over the top to +y, at 20, 35 and so on up to 200 degrees; the radius
  // grows from 1.8 to about 3.16.
  for (int a = 20; a <= 205; a += 15)
  {
    const double angle = a * Pi / 180.0;
    Vec3         p = SurfacePoint(centre, Vec3(0.0, -std::cos(angle), std::sin(angle)), 3.5);
    // The surface point is found in the plane x = 0 and then shifted sideways onto the midline,
    // with y and z unchanged.
    p.x = anatomy.MidlinePosition(p);
    sagittal.push_back(CP { p, 1.8 + 1.4 * (a - 20) / 185.0 });
  }
  m_Tubes.emplace_back(sagittal, 1.0);

  // Transverse sinuses from the confluence along the tentorial attachment.
  const Vec3      confluence = sagittal.back().position;
  // Starting at the last sagittal point makes the two tubes meet there.
  std::vector<CP> transverse { CP { confluence, 3.0 } };
  const Vec3      fossa(0.0, 40.0, -32.0);
  for (int b = 20; b <= 80; b += 15)
  {
    const double angle = b * Pi / 180.0;
    transverse.push_back(
      CP { SurfacePoint(fossa, Vec3(std::sin(angle), std::cos(angle), -0.1).Normalized(), 3.0), 2.6 });
  }
  const SweptTube transverseLeft(transverse, 1.0);
  m_Tubes.push_back(transverseLeft);
  m_Tubes.push_back(transverseLeft.Mirrored());

  // Pericallosal arteries over the corpus callosum, one on each side of the falx.
  std::vector<CP> pericallosal;
  for (int i = 0; i <= 10; ++i)
  {
    const double t = 0.2 + (2.75 - 0.2) * i / 10.0;
    Vec3         p = BrainAnatomyModel::CallosalSurfacePoint(t, 2.2);
    // With radius 0.9 around x = 1, the tube and its mirror image stay 0.2 apart.
    p.x = 1.0;
    pericallosal.push_back(CP { p, 0.9 });
  }
  const SweptTube pericallosalLeft(pericallosal, 1.0);
  m_Tubes.push_back(pericallosalLeft);
  m_Tubes.push_back(pericallosalLeft.Mirrored());

  // Middle cerebral arteries: along the base, then up the insula in the Sylvian fissure.
  const double    insula = BrainAnatomyModel::InsulaDistance();
  // The last three points take their height from the fissure at their own y, so a change to the
  // anatomy moves them along with it.
  const SweptTube middleCerebral({ CP { { 6, -8, -18 }, 1.6 },
                                   CP { { 18, -9, -17 }, 1.5 },
                                   CP { { 30, -6, -14 }, 1.4 },
                                   CP { { insula + 0.3, 2, BrainAnatomyModel::SylvianHeight(2) }, 1.2 },
                                   CP { { insula + 0.8, 14, BrainAnatomyModel::SylvianHeight(14) }, 1.1 },
                                   CP { { insula + 2.0, 26, BrainAnatomyModel::SylvianHeight(26) + 2.0 }, 0.9 } },
                                 1.0);
  m_Tubes.push_back(middleCerebral);
  m_Tubes.push_back(middleCerebral.Mirrored());

  // Basilar artery in the prepontine cistern.
  m_Tubes.emplace_back(std::vector<CP> { CP { { 0, -2.5, -50 }, 1.3 },
                                         CP { { 0, -11.5, -36 }, 1.4 },
                                         CP { { 0, -11, -26 }, 1.4 },
                                         CP { { 0, -6, -19 }, 1.2 } },
                       1.0);

  // Cortical veins over the convexity, draining upwards into the sagittal sinus.
  for (double y : { -38.0, -4.0, 30.0 })
  {
    std::vector<CP> vein;
    const Vec3      origin(0.0, y, 6.0);
    for (int e = 12; e <= 78; e += 11)
    {
      const double elevation = e * Pi / 180.0;
      // Adding y to the phase gives each of the three veins a different bend.
      const double sway = 6.0 * std::sin(0.05 * e + y);
      vein.push_back(CP {
        SurfacePoint(origin, Vec3(std::cos(elevation), 0.08 * sway, std::sin(elevation)).Normalized(), 1.6), 1.0 });
    }
    const SweptTube left(vein, 1.0);
    m_Tubes.push_back(left);
    m_Tubes.push_back(left.Mirrored());
  }

  // Choroid plexus on the floor of each lateral ventricle, with its glomus in the atrium.
  std::vector<CP> choroid = BrainAnatomyModel::LateralVentricleFloor();
  const double    radii[] = { 1.0, 1.3, 1.8, 3.0, 2.2 };
  // The floor points arrive with radii of their own; the first five are replaced here, and the
  // double bound copes with a list of another length.
  for (std::size_t i = 0; i < choroid.size() && i < 5; ++i)
  {
    choroid[i].radius = radii[i];
  }
  const SweptTube choroidLeft(choroid, 1.0);
  m_Tubes.push_back(choroidLeft);
  m_Tubes.push_back(choroidLeft.Mirrored());
}

VesselTreeModel::ByteImage::Pointer
VesselTreeModel::Rasterize(const PhantomGrid & grid, const ByteImage * labels) const
{
  ByteImage::Pointer    vessels = grid.CreateImage<unsigned char>(0);
  const auto &          size = grid.GetSize();
  const double          h = grid.GetSpacing();
  unsigned char *       out = vessels->GetBufferPointer();
  // The labels are read with the offsets of this grid, so both must have the same size and layout.
  const unsigned char * inside = labels->GetBufferPointer();

  auto threader = itk::MultiThreaderBase::New();
  // Each slice keeps its own candidate lists and writes to its own voxels, so the threads need no
  // lock.
  threader->ParallelizeArray(
    0,
    size[2],
    [&](itk::SizeValueType zi)
    {
      const unsigned                 z = static_cast<unsigned>(zi);
      const double                   pz = grid.GetPoint(0, 0, z).z;
      std::vector<const SweptTube *> near;
      std::vector<Vec3>              lowers, uppers;
      for (const SweptTube & tube : m_Tubes)
      {
        Vec3 lower, upper;
        tube.GetBounds(lower, upper);
        // The margin of one voxel keeps tubes that end just short of the voxel centres but may
        // still cover part of the voxels.
        if (pz >= lower.z - h && pz <= upper.z + h)
        {
          near.push_back(&tube);
          lowers.push_back(lower);
          uppers.push_back(upper);
        }
      }
      for (unsigned y = 0; y < size[1]; ++y)
      {
        for (unsigned x = 0; x < size[0]; ++x)
        {
          const std::size_t o = grid.GetOffset(x, y, z);
          if (inside[o] == 0)
          {
            continue;
          }
          const Vec3 p = grid.GetPoint(x, y, z);
          // Voxels with label 3 start from the pial share and others from zero; the tubes can
          // raise this value but not lower it.
          double     share = inside[o] == 3 ? VesselShare::Pial(3, m_Anatomy.IntracranialDistance(p)) : 0.0;
          Vec3       tangent;
          for (std::size_t t = 0; t < near.size(); ++t)
          {
            if (p.x < lowers[t].x - h || p.x > uppers[t].x + h || p.y < lowers[t].y - h || p.y > uppers[t].y + h)
            {
              continue;
            }
            // Capping at h lets the tube skip pieces more than a voxel away. Taking the maximum,
            // not the sum, keeps overlapping tubes from being counted twice.
            share = std::max(share, VesselShare::Tube(near[t]->SignedDistance(p, tangent, h), h));
          }
          out[o] = VesselShare::Byte(share);
        }
      }
    },
    nullptr);
  return vessels;
}
