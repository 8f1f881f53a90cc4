/*
 * Turns the geometry of an anatomy sample into a diffusion tensor. Evaluate fills in the isotropic
 * share first and, where there is white matter, asks FibreDirection for an axis and an anisotropy
 * to add the white share. FibreDirection lets each tract vote with a weight, sums the votes as
 * dyads and takes the principal axis. Two smooth noise fields, made at construction from the
 * anatomy's seed, vary anisotropy and diffusivity from place to place.
 */
#include "phantom/DiffusionTensorModel.h"

#include <algorithm>
#include <cmath>

namespace
{
// Stream numbers passed to MakeNoise; the second follows on as 41, so the two fields do not share
// a stream.
enum Stream : uint32_t
{
  AnisotropyStream = 40,
  DiffusivityStream
};

double
Clamp(double v, double lo, double hi)
{
  return v < lo ? lo : (v > hi ? hi : v);
}

// Cubic ramp from 0 at e0 to 1 at e1, flat at both ends; e0 and e1 must differ. With e0 = -14, e1
// = -8 and x = -11, t is 0.5 and so is the result.
double
SmoothStep(double e0, double e1, double x)
{
  const double t = Clamp((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

// Symmetric 3 x 3 accumulator of weighted direction dyads.
struct Dyads
{
  double m[6] { 0, 0, 0, 0, 0, 0 }; // xx xy xz yy yz zz
  Vec3   strongest;
  double strongestWeight { 0.0 };

  void Add(const Vec3 & v, double w)
  {
    if (w <= 0.0)
    {
      return;
    }
    const Vec3 u = v.Normalized();
    m[0] += w * u.x * u.x;
    m[1] += w * u.x * u.y;
    m[2] += w * u.x * u.z;
    m[3] += w * u.y * u.y;
    m[4] += w * u.y * u.z;
    m[5] += w * u.z * u.z;
    if (w > strongestWeight)
    {
      strongestWeight = w;
      strongest = u;
    }
  }

  // Principal axis by power iteration from the strongest tract, so that a voxel
  // dominated by one tract keeps exactly its direction.
  Vec3 Principal() const
  {
    // With a single tract the matrix is w u u^T, which maps u to w u, so the start vector is
    // already the answer. Without any tract the matrix is zero and the loop stops at once with the
    // y axis.
    Vec3 x = strongestWeight > 0.0 ? strongest : Vec3(0, 1, 0);
    for (int i = 0; i < 16; ++i)
    {
      const Vec3   y(m[0] * x.x + m[1] * x.y + m[2] * x.z,
                   m[1] * x.x + m[3] * x.y + m[4] * x.z,
                   m[2] * x.x + m[4] * x.y + m[5] * x.z);
      const double n = y.Norm();
      if (n <= 0.0)
      {
        break;
      }
      x = y * (1.0 / n);
    }
    return x;
  }
};
} // namespace

DiffusionTensorModel::DiffusionTensorModel(const BrainAnatomyModel & anatomy)
  : m_AnisotropyNoise(anatomy.MakeNoise(AnisotropyStream, 12.0))
  , m_DiffusivityNoise(anatomy.MakeNoise(DiffusivityStream, 15.0))
{
}

void
DiffusionTensorModel::FibreDirection(const Vec3 &                      p,
                                     const BrainAnatomyModel::Sample & s,
                                     Vec3 &                            direction,
                                     double &                          fa) const
{
  const double ax = std::fabs(p.x);
  const double side = p.x >= 0.0 ? 1.0 : -1.0;
  Dyads        dyads;
  double       boost = 0.0;

  // Association fibres run tangentially, mostly front to back.
  Vec3 normal = s.cerebralNormal;
  // A normal shorter than half a unit is taken as not set, and the superior axis stands in for it.
  if (normal.Norm() < 0.5)
  {
    normal = Vec3(0, 0, 1);
  }
  const Vec3 ey(0, 1, 0);
  Vec3       tangent = ey - normal * normal.Dot(ey);
  // Where the normal lies within about 12 degrees of the y axis, the projection of y is too short
  // to give a steady direction, so the z axis is projected instead.
  if (tangent.Norm() < 0.2)
  {
    tangent = Vec3(0, 0, 1) - normal * normal.z;
  }
  dyads.Add(tangent, 0.7);

  // Gyral white matter fans into the crowns, perpendicular to the cortex.
  if (s.cerebralDepth > 0.0)
  {
    // The weight is 2.2 down to 3 mm and then decays: at 8 mm it is about 0.81, barely above the
    // tangential 0.7, and at 13 mm about 0.30. A coreness of 1 removes it altogether.
    dyads.Add(normal, 2.2 * std::exp(-std::max(0.0, s.cerebralDepth - 3.0) / 5.0) * (1.0 - s.coreness));
  }

  // Corpus callosum and its radiation: left-right, turning upwards laterally.
  const double callosal = s.callosalBand * std::exp(-(ax / 18.0) * (ax / 18.0));
  // Purely left-right up to 6 mm from the midline, then tilting until z reaches 0.6 at 31 mm; side
  // mirrors the tilt so that both halves turn upwards.
  dyads.Add(Vec3(1.0, 0.0, 0.6 * side * Clamp((ax - 6.0) / 25.0, 0.0, 1.0)), 5.0 * callosal);
  boost = std::max(boost, callosal);

  // Projection fibres: corona radiata converging on the internal capsule and the
  // cerebral peduncles.
  const Vec3   convergence(side * 15.0, 2.0, -12.0);
  const double dx = (ax - 19.0) / 11.0, dy = (p.y - 2.0) / 26.0;
  const double corona = 3.0 * std::exp(-dx * dx - dy * dy) * SmoothStep(-14.0, -8.0, p.z);
  const double cx = (ax - 17.0) / 3.5, cz = (p.z - 3.0) / 10.0, cy = (p.y - 2.0) / 18.0;
  const double capsule = std::exp(-cx * cx - cz * cz - cy * cy);
  // At (17, 2, 3) the direction is (2, 0, 15), nearly vertical, with a weight of about 2.9 + 5.0 =
  // 7.9.
  dyads.Add(p - convergence, corona + 5.0 * capsule);
  boost = std::max(boost, capsule);

  if (s.brainstemDistance < 2.0)
  {
    dyads.Add(s.brainstemTangent, 8.0);
    boost = 1.0;
  }
  if (s.pedunclesDistance < 1.5)
  {
    dyads.Add(s.pedunclesTangent, 10.0);
    boost = 1.0;
  }
  // Cerebellar white matter radiates from the pons into the hemispheres.
  if (s.cerebellarDepth > -1.0)
  {
    dyads.Add(Vec3(p.x, p.y - 12.0, 0.0), 2.0);
  }

  direction = dyads.Principal();
  const double base = Clamp(0.64 + 0.05 * m_AnisotropyNoise->Evaluate(p), 0.54, 0.74);
  // Boost adds at most 0.06 and the cap still applies: a base of 0.74 with full boost gives 0.78,
  // not 0.80.
  fa = std::min(base + 0.06 * Clamp(boost, 0.0, 1.0), 0.78);
}

void
DiffusionTensorModel::Evaluate(const Vec3 &                      p,
                               const BrainAnatomyModel::Sample & sample,
                               double                            white,
                               double                            gray,
                               double                            csf,
                               double                            tensor[6]) const
{
  if (!sample.intracranial)
  {
    TissueTensorMixture::Background(tensor);
    return;
  }
  const double variation = m_DiffusivityNoise->Evaluate(p);
  TissueTensorMixture::Isotropic(gray, csf, variation, tensor);
  if (white <= 0.0)
  {
    return;
  }
  Vec3   e;
  double fa;
  FibreDirection(p, sample, e, fa);
  TissueTensorMixture::AddWhite(white, variation, e, fa, tensor);
}
