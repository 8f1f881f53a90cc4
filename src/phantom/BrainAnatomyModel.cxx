#include "phantom/BrainAnatomyModel.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr double Pi = 3.14159265358979323846;
constexpr double FarAway = 1e9;

// Random streams of the anatomy; each part of the phantom has its own.
enum Stream : uint32_t
{
  GyriStream = 1,
  HullStream,
  ThicknessStream,
  DepthStream,
  SubarachnoidStream,
  WidthStream,
  FoliaStream,
  MidlineStream,
  SylvianStream
};

// Cerebrum: an egg-shaped ellipsoid, a little wider at the back.
const Vec3       CerebrumCentre(0.0, 2.0, 6.0);
constexpr double CerebrumHalfWidth = 64.0;
constexpr double CerebrumHalfLength = 80.0;
constexpr double CerebrumHalfHeight = 57.0;
// Corpus callosum and diencephalon: the arch in the midsagittal plane (y, z) inside
// which the hemispheres are joined.
constexpr double ArchY = 3.0;
constexpr double ArchZ = -3.0;
constexpr double ArchOuterY = 32.0;
constexpr double ArchOuterZ = 19.0;
// The diencephalon (thalami, hypothalamus and third ventricle) joins the hemispheres
// below the arch.
constexpr double DiencephalonY = 7.0;
constexpr double DiencephalonZ = -8.0;
constexpr double DiencephalonHalfLength = 14.5;
constexpr double DiencephalonHalfHeight = 10.0;
// Cerebellum in the posterior fossa, under the tentorium.
const Vec3 CerebellumCentre(0.0, 50.0, -42.0);
const Vec3 CerebellumRadii(50.0, 30.0, 20.0);
// Folia radiate from an axis through the roof of the fourth ventricle.
constexpr double FoliaAxisY = 24.0;
constexpr double FoliaAxisZ = -37.0;
constexpr double FoliaPerRadian = 18.0;
// The interhemispheric fissure wanders off the midline plane by about a millimetre.
constexpr double MidlineAmplitude = 0.4;
// Basal cisterns between the medial temporal lobes, below the diencephalon.
constexpr double CisternTop = -15.0;
// Where no cortex covers the white matter (brainstem, peduncles, corpus callosum and
// diencephalon), a surface layer of superficial nuclei, pia and partial volume with
// the cisterns, three quarters of a voxel below the pial surface, reads as gray: one
// voxel at every resolution.
constexpr double SurfaceLayerVoxels = 0.75;

double
Clamp(double v, double lo, double hi)
{
  return v < lo ? lo : (v > hi ? hi : v);
}

// Hermite step from 0 at e0 to 1 at e1 (e0 may exceed e1 for a falling step).
double
SmoothStep(double e0, double e1, double x)
{
  const double t = Clamp((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

// Share of a voxel of size h on the positive side of a plane at signed distance t.
double
Ramp(double t, double h)
{
  return Clamp(0.5 + t / h, 0.0, 1.0);
}

// Close approximation of the signed distance to an ellipsoid centred at the origin:
// exact on the surface, first-order accurate near it.
double
EllipsoidDistance(const Vec3 & q, const Vec3 & r)
{
  const Vec3   a(q.x / r.x, q.y / r.y, q.z / r.z);
  const Vec3   b(a.x / r.x, a.y / r.y, a.z / r.z);
  const double k0 = a.Norm();
  const double k1 = b.Norm();
  if (k1 <= 0.0)
  {
    return -std::min(r.x, std::min(r.y, r.z));
  }
  return k0 * (k0 - 1.0) / k1;
}

double
EllipseDistance(double u, double v, double ru, double rv)
{
  const double a0 = u / ru;
  const double a1 = v / rv;
  const double b0 = a0 / ru;
  const double b1 = a1 / rv;
  const double k0 = std::sqrt(a0 * a0 + a1 * a1);
  const double k1 = std::sqrt(b0 * b0 + b1 * b1);
  if (k1 <= 0.0)
  {
    return -std::min(ru, rv);
  }
  return k0 * (k0 - 1.0) / k1;
}

// Union of two shapes with a fillet of radius k, as the dura bridges creases.
double
SmoothMin(double a, double b, double k)
{
  const double h = std::max(k - std::fabs(a - b), 0.0) / k;
  return std::min(a, b) - h * h * k * 0.25;
}

// Signed distance to the corpus callosum and everything under its arch, in the
// midsagittal plane.
double
ArchDistance(const Vec3 & p)
{
  return std::max(EllipseDistance(p.y - ArchY, p.z - ArchZ, ArchOuterY, ArchOuterZ), ArchZ - 8.0 - p.z);
}

// Signed distance to the region where the hemispheres are joined: the callosal
// arch and the diencephalon. Outside it the interhemispheric fissure and the
// transverse fissure under the splenium separate them.
double
CoreDistance(const Vec3 & p)
{
  return std::min(
    ArchDistance(p),
    EllipseDistance(p.y - DiencephalonY, p.z - DiencephalonZ, DiencephalonHalfLength, DiencephalonHalfHeight));
}

// Signed distance to the basal cisterns (negative inside).
double
CisternDistance(const Vec3 & p)
{
  const double halfWidth = 7.5 + 0.25 * std::max(0.0, CisternTop - p.z);
  return std::max(std::max(std::fabs(p.x) - halfWidth, p.z - CisternTop), std::max(-20.0 - p.y, p.y - 36.0));
}

// Mixes a structure occupying the share f of the voxel into the tissue fractions.
void
Paint(double f, int tissue, double & white, double & gray, double & csf)
{
  if (f <= 0.0)
  {
    return;
  }
  white *= 1.0 - f;
  gray *= 1.0 - f;
  csf *= 1.0 - f;
  (tissue == 0 ? white : (tissue == 1 ? gray : csf)) += f;
}

using CP = SweptTube::ControlPoint;
} // namespace

double
BrainAnatomyModel::Painted::Distance(const Vec3 & p, Vec3 * tangent, double cap) const
{
  if (ellipsoid)
  {
    Vec3 q = p - centre;
    if (yaw != 0.0)
    {
      const double c = std::cos(yaw), s = std::sin(yaw);
      q = Vec3(c * q.x + s * q.y, -s * q.x + c * q.y, q.z);
    }
    return EllipsoidDistance(q, radii);
  }
  Vec3         t;
  const double d = tube.SignedDistance(p, t, cap);
  if (tangent)
  {
    *tangent = t;
  }
  return d;
}

bool
BrainAnatomyModel::Painted::Near(const Vec3 & p, double margin) const
{
  return p.x >= lower.x - margin && p.x <= upper.x + margin && p.y >= lower.y - margin && p.y <= upper.y + margin &&
         p.z >= lower.z - margin && p.z <= upper.z + margin;
}

BrainAnatomyModel::Painted
BrainAnatomyModel::MakeEllipsoid(const Vec3 & centre, const Vec3 & radii, int tissue, double yaw)
{
  Painted s;
  s.ellipsoid = true;
  s.centre = centre;
  s.radii = radii;
  s.yaw = yaw;
  s.tissue = tissue;
  const double reach = std::max(radii.x, radii.y);
  const Vec3   box = yaw != 0.0 ? Vec3(reach, reach, radii.z) : radii;
  s.lower = centre - box;
  s.upper = centre + box;
  return s;
}

BrainAnatomyModel::Painted
BrainAnatomyModel::MakeTube(const SweptTube & tube, int tissue)
{
  Painted s;
  s.ellipsoid = false;
  s.tube = tube;
  s.tissue = tissue;
  tube.GetBounds(s.lower, s.upper);
  return s;
}

BrainAnatomyModel::Painted
BrainAnatomyModel::Mirror(const Painted & s)
{
  if (!s.ellipsoid)
  {
    return MakeTube(s.tube.Mirrored(), s.tissue);
  }
  return MakeEllipsoid(Vec3(-s.centre.x, s.centre.y, s.centre.z), s.radii, s.tissue, -s.yaw);
}

double
BrainAnatomyModel::SylvianHeight(double y)
{
  // The fissure climbs from the temporal pole to its posterior ascending end.
  return -13.0 + 0.40 * (y + 26.0);
}

double
BrainAnatomyModel::InsulaDistance()
{
  return 36.0;
}

Vec3
BrainAnatomyModel::CallosalSurfacePoint(double t, double lift)
{
  return { 0.0, ArchY - (ArchOuterY + lift) * std::cos(t), ArchZ + (ArchOuterZ + lift) * std::sin(t) };
}

std::vector<SweptTube::ControlPoint>
BrainAnatomyModel::LateralVentricleFloor()
{
  return { CP { { 4.5, -8.0, 0.5 }, 0.0 },
           CP { { 6.0, 4.0, 1.5 }, 0.0 },
           CP { { 9.5, 15.0, 0.5 }, 0.0 },
           CP { { 14.0, 24.0, -3.5 }, 0.0 },
           CP { { 17.0, 28.0, -6.5 }, 0.0 } };
}

BrainAnatomyModel::BrainAnatomyModel(uint32_t seed, const Vec3 & lower, const Vec3 & upper)
  : m_Seed(seed)
  , m_Lower(lower)
  , m_Upper(upper)
{
  {
    PhantomRandomSource random(seed, GyriStream);
    m_Gyri = std::make_unique<GyralPatternField>(random, 40, 16.0, 0.15);
  }
  m_HullNoise = MakeNoise(HullStream, 18.0);
  m_ThicknessNoise = MakeNoise(ThicknessStream, 10.0);
  m_DepthNoise = MakeNoise(DepthStream, 9.0);
  m_SubarachnoidNoise = MakeNoise(SubarachnoidStream, 14.0);
  m_WidthNoise = MakeNoise(WidthStream, 8.0);
  m_FoliaNoise = MakeNoise(FoliaStream, 7.0);
  m_MidlineNoise = MakeNoise(MidlineStream, 28.0);
  m_SylvianNoise = MakeNoise(SylvianStream, 10.0);

  // Brainstem: midbrain under the thalami, the pons bulging forward, the medulla and
  // the cord leaving through the foramen magnum.
  m_Brainstem = SweptTube({ CP { { 0, 5, -10 }, 8.5 },
                            CP { { 0, 5, -19 }, 9.5 },
                            CP { { 0, 3, -29 }, 12.5 },
                            CP { { 0, 5, -38 }, 12.0 },
                            CP { { 0, 11, -49 }, 9.0 },
                            CP { { 0, 17, -60 }, 7.5 },
                            CP { { 0, 21, -72 }, 6.5 },
                            CP { { 0, 23, -95 }, 6.5 } },
                          2.0);

  // Cerebral peduncles (the crura of the midbrain) and middle cerebellar peduncles.
  const SweptTube crus({ CP { { 14, 0, -13 }, 4.0 }, CP { { 9, 2, -20 }, 4.5 }, CP { { 5, 3, -27 }, 4.0 } }, 1.5);
  const SweptTube middlePeduncle(
    { CP { { 6, 9, -31 }, 5.5 }, CP { { 15, 23, -36 }, 6.0 }, CP { { 21, 35, -40 }, 4.5 } }, 1.5);
  m_Peduncles = {
    MakeTube(crus, 0), Mirror(MakeTube(crus, 0)), MakeTube(middlePeduncle, 0), Mirror(MakeTube(middlePeduncle, 0))
  };

  // Deep structures, in painting order: later ones cover earlier ones, so the caudate
  // heads bulge into the frontal horns and the third ventricle bounds the thalami.
  const Painted putamen = MakeEllipsoid({ 24, -3, -6 }, { 5.5, 15.0, 9.0 }, 1, 0.17);
  const Painted pallidum = MakeEllipsoid({ 17.5, -1, -7 }, { 3.0, 8.0, 5.5 }, 1, 0.1);
  const Painted thalamus = MakeEllipsoid({ 8.8, 13, -6 }, { 7.4, 12.5, 8.0 }, 1);
  const Painted ventricle = MakeTube(SweptTube({ CP { { 3.8, -25, -4 }, 2.5 },
                                                 CP { { 4.5, -19, -1 }, 5.0 },
                                                 CP { { 4.6, -7, 2.5 }, 4.8 },
                                                 CP { { 5.8, 6, 4.5 }, 4.2 },
                                                 CP { { 9.5, 17, 3 }, 4.5 },
                                                 CP { { 15, 26, -2 }, 5.5 },
                                                 CP { { 16, 35, -4 }, 3.5 },
                                                 CP { { 14, 43, -4 }, 1.2 } },
                                               1.0,
                                               Vec3(0.8, 1.0, 1.0)),
                                     2);
  const Painted temporalHorn = MakeTube(SweptTube({ CP { { 15, 26, -2 }, 4.5 },
                                                    CP { { 21, 22, -11 }, 3.5 },
                                                    CP { { 25, 13, -20 }, 2.8 },
                                                    CP { { 26, 2, -25 }, 2.2 },
                                                    CP { { 26, -8, -27 }, 1.3 } },
                                                  1.0,
                                                  Vec3(0.9, 1.0, 0.75)),
                                        2);
  const Painted caudateHead = MakeEllipsoid({ 11.5, -13, -1 }, { 4.5, 9.0, 7.5 }, 1);
  const Painted caudateBody = MakeEllipsoid({ 10, 3, 5 }, { 3.0, 12.0, 3.0 }, 1);
  const Painted fornix = MakeTube(SweptTube({ CP { { 1.5, 24, 1 }, 1.6 },
                                              CP { { 1.5, 12, 5 }, 1.8 },
                                              CP { { 1.5, 0, 5.5 }, 1.8 },
                                              CP { { 1.8, -9, 1 }, 1.6 },
                                              CP { { 2.0, -12, -7 }, 1.3 } },
                                            1.0),
                                  0);
  m_Deep = { putamen,
             Mirror(putamen),
             pallidum,
             Mirror(pallidum),
             thalamus,
             Mirror(thalamus),
             ventricle,
             Mirror(ventricle),
             temporalHorn,
             Mirror(temporalHorn),
             caudateHead,
             Mirror(caudateHead),
             caudateBody,
             Mirror(caudateBody),
             MakeEllipsoid({ 0, 1, -3 }, { 0.9, 21.5, 11.0 }, 1), // septum pellucidum
             fornix,
             Mirror(fornix),
             MakeEllipsoid({ 0, -4, -11 }, { 5.0, 11.0, 5.0 }, 1),  // hypothalamus and septal area
             MakeEllipsoid({ 0, 7, -9 }, { 1.6, 12.0, 9.5 }, 2),    // third ventricle
             MakeEllipsoid({ 0, 20, -38 }, { 5.0, 3.5, 8.0 }, 2) }; // fourth ventricle
  m_DeepLimiting = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 };
}

std::unique_ptr<SmoothNoiseField>
BrainAnatomyModel::MakeNoise(uint32_t stream, double width) const
{
  PhantomRandomSource random(m_Seed, stream);
  const Vec3          margin(10.0, 10.0, 10.0);
  return std::make_unique<SmoothNoiseField>(m_Lower - margin, m_Upper + margin, width, random);
}

double
BrainAnatomyModel::CerebralEnvelope(const Vec3 & p) const
{
  const Vec3   q = p - CerebrumCentre;
  const double halfWidth = CerebrumHalfWidth * (1.0 + 0.05 * Clamp(q.y / CerebrumHalfLength, -1.0, 1.0));
  double       e = EllipsoidDistance(q, Vec3(halfWidth, CerebrumHalfLength, CerebrumHalfHeight));
  // Anterior cranial fossa: the orbital roofs and the planum hold the frontal lobes
  // up; only the temporal lobes reach down into the middle cranial fossa.
  const double ax = std::fabs(p.x);
  const double anterior =
    std::max(SmoothStep(-12.0, -42.0, p.y), SmoothStep(24.0, 16.0, ax) * SmoothStep(-8.0, -18.0, p.y));
  const double floor = -50.0 + 26.0 * anterior;
  e = std::max(e, floor - p.z);
  // Sphenoid ridge in front of the temporal pole.
  const double ridge = std::max(std::max(20.0 - ax, p.z - (SylvianHeight(p.y) - 2.0)), p.y + 31.0);
  e = std::max(e, -ridge);
  // Clivus: the bone slopes from the dorsum sellae down to the foramen magnum, a few
  // millimetres in front of the pons and medulla.
  const double clivusFront = -14.0 + 0.55 * std::max(0.0, -29.0 - p.z);
  const double clivus = std::max(std::max(p.y - clivusFront, p.z + 17.0), ax - 14.0);
  return std::max(e, -clivus);
}

double
BrainAnatomyModel::MidlinePosition(const Vec3 & p) const
{
  // Anchored at the corpus callosum, freer towards the vertex and the poles.
  return MidlineAmplitude * m_MidlineNoise->Evaluate(Vec3(0.0, p.y, p.z)) * SmoothStep(0.0, 12.0, CoreDistance(p));
}

double
BrainAnatomyModel::HemisphereHull(const Vec3 & p, double envelopeOffset) const
{
  double       e = CerebralEnvelope(p) + envelopeOffset;
  const double ax = std::fabs(p.x);
  e = std::max(e, -CisternDistance(p));
  // The occipital and temporal lobes rest on the tentorium, above the cerebellum.
  e = std::max(e, -(EllipsoidDistance(p - CerebellumCentre, CerebellumRadii) - 4.0));
  // Interhemispheric fissure, open everywhere but where the hemispheres are joined;
  // it widens into the cisterns at the base behind the frontal lobes.
  const double fissureWidth = 2.4 + 0.3 * std::max(0.0, -9.0 - p.z) * SmoothStep(-24.0, -14.0, p.y);
  const double fissure = std::max(std::fabs(p.x - MidlinePosition(p)) - 0.5 * fissureWidth, -CoreDistance(p));
  e = std::max(e, -fissure);
  // Sylvian fissure: the cleft between the frontoparietal and temporal opercula, its
  // course wandering a little, which opens onto the insular cistern, a thin sheet of
  // CSF over the broad insula.
  const double height = SylvianHeight(p.y) + 2.0 * m_SylvianNoise->Evaluate(Vec3(ax, p.y, 0.0));
  const double cleft =
    std::max(std::max(std::fabs(p.z - height) - 0.9, InsulaDistance() - ax), std::max(p.y - 32.0, -34.0 - p.y));
  const double cistern = std::max(std::fabs(ax - InsulaDistance() - 0.8) - 0.8,
                                  EllipseDistance(p.y - 2.0, p.z - SylvianHeight(p.y), 24.0, 12.0));
  return std::max(e, -std::min(cleft, cistern));
}

double
BrainAnatomyModel::CerebellarHull(const Vec3 & p) const
{
  return EllipsoidDistance(p - CerebellumCentre, CerebellumRadii);
}

double
BrainAnatomyModel::DeepStructureDistance(const Vec3 & p, double cap) const
{
  double nearest = cap;
  for (int i : m_DeepLimiting)
  {
    const Painted & s = m_Deep[i];
    if (s.Near(p, nearest))
    {
      nearest = std::min(nearest, s.Distance(p, nullptr, nearest));
    }
  }
  return nearest;
}

double
BrainAnatomyModel::IntracranialDistance(const Vec3 & p, double hullNoise, Sample & s) const
{
  const double subarachnoid = Clamp(1.6 + 0.5 * m_SubarachnoidNoise->Evaluate(p), 1.0, 3.0);
  double icv = SmoothMin(CerebralEnvelope(p) + hullNoise, CerebellarHull(p) + 0.5 * hullNoise, 10.0) - subarachnoid;
  Vec3   lower, upper;
  m_Brainstem.GetBounds(lower, upper);
  // The fillet of radius 8 mm between the brainstem (3 mm of cistern around it) and
  // the rest changes nothing where the brainstem is 11 mm farther than the skull
  // surface, so the tube is only searched up to that distance.
  const double cap = std::max(20.0, icv + 12.0);
  if (p.x > lower.x - cap && p.x < upper.x + cap && p.y > lower.y - cap && p.y < upper.y + cap && p.z > lower.z - cap &&
      p.z < upper.z + cap)
  {
    s.brainstemDistance = m_Brainstem.SignedDistance(p, s.brainstemTangent, cap);
    if (s.brainstemDistance < cap)
    {
      icv = SmoothMin(icv, s.brainstemDistance - 3.0, 8.0);
    }
  }
  return icv;
}

double
BrainAnatomyModel::IntracranialDistance(const Vec3 & p) const
{
  Sample s;
  return IntracranialDistance(p, 1.6 * m_HullNoise->Evaluate(p), s);
}

void
BrainAnatomyModel::CortexFractions(const Vec3 & p,
                                   double       h,
                                   double       offset,
                                   Sample &     s,
                                   double &     tissue,
                                   double &     whiteShare) const
{
  const double hull = HemisphereHull(p, offset);
  const double d = -hull;
  tissue = 0.0;
  whiteShare = 0.0;
  s.cerebralDepth = d;
  if (d < -1.5 * h)
  {
    return;
  }
  const double eps = 0.5;
  const Vec3   gradient(HemisphereHull(p + Vec3(eps, 0, 0), offset) - hull,
                      HemisphereHull(p + Vec3(0, eps, 0), offset) - hull,
                      HemisphereHull(p + Vec3(0, 0, eps), offset) - hull);
  const Vec3   normal = gradient.Normalized();
  s.cerebralNormal = normal;

  const double ax = std::fabs(p.x);
  const double arch = ArchDistance(p);
  s.coreness = SmoothStep(2.0, -2.0, CoreDistance(p)) * SmoothStep(22.0, 14.0, ax);
  s.callosalBand = SmoothStep(8.0, 0.0, arch) * SmoothStep(-8.0, -4.0, arch);

  const double thickness = Clamp(2.3 + 0.35 * m_ThicknessNoise->Evaluate(p), 2.0, 2.8) * (1.0 - s.coreness);
  s.ribbonThickness = s.coreness < 0.5 ? thickness / (1.0 - s.coreness) : SurfaceLayerVoxels * h;
  double depth = Clamp(10.0 + 3.0 * m_DepthNoise->Evaluate(p), 5.0, 16.0) * (1.0 - s.coreness);
  double csfDistance = d;
  if (depth > 0.0 && d < depth + thickness + 1.5 * h)
  {
    // Sulci stop short of the basal ganglia, thalami and ventricles.
    const double reach = depth - d + thickness + 2.0;
    depth = std::min(depth, d + DeepStructureDistance(p, reach) - thickness - 2.0);
    if (depth > 0.0)
    {
      // Sulci are the nodal sheets of a random wave of about 16 mm wavelength. Only
      // the parts of the sheets that stand roughly perpendicular to the pial surface
      // are kept: where a sheet turns parallel to the surface it thins out and ends,
      // as sulci do, instead of undercutting the gyri.
      Vec3         g;
      const double n = m_Gyri->Evaluate(p, g);
      const double slope = std::max(g.Norm(), 1e-6);
      const double upright = (g - normal * g.Dot(normal)).Norm() / slope;
      const double keep = SmoothStep(0.45, 0.8, upright);
      const double lateral = keep > 0.0 ? std::fabs(n) / slope / keep : FarAway;
      const double below = std::max(d - depth, 0.0);
      const double width =
        (0.6 + 1.2 * std::exp(-std::max(d, 0.0) / 2.5)) * Clamp(1.0 + 0.3 * m_WidthNoise->Evaluate(p), 0.6, 1.6);
      csfDistance = std::min(d, std::sqrt(lateral * lateral + below * below) - 0.5 * width);
    }
  }
  tissue = Ramp(csfDistance, h);
  whiteShare = Ramp(csfDistance - thickness, h);
}

void
BrainAnatomyModel::CerebellumFractions(const Vec3 & p,
                                       double       h,
                                       double       noise,
                                       Sample &     s,
                                       double &     tissue,
                                       double &     whiteShare) const
{
  tissue = 0.0;
  whiteShare = 0.0;
  double hull = CerebellarHull(p) + noise;
  if (s.brainstemDistance < 20.0)
  {
    hull = std::max(hull, -(s.brainstemDistance - 2.5)); // fourth ventricle and cisterns
  }
  const double d = -hull;
  s.cerebellarDepth = d;
  if (d < -1.5 * h)
  {
    return;
  }
  const double thickness = 2.2;
  s.ribbonThickness = thickness;
  const double v = p.y - FoliaAxisY;
  const double w = p.z - FoliaAxisZ;
  const double u = FoliaPerRadian * std::atan2(w, v) + 2.5 * m_FoliaNoise->Evaluate(p);
  const double fissure = std::round(u / Pi);
  // Shallow fissures between the folia; every fourth one is deep and separates the
  // lobules, so the white matter branches into each lobule (the arbor vitae).
  const double variation = m_DepthNoise->Evaluate(p + Vec3(0, 0, 100));
  const double depth = static_cast<long>(fissure) % 4 == 0 ? Clamp(18.0 + 3.0 * variation, 13.0, 23.0)
                                                           : Clamp(7.0 + 1.5 * variation, 4.5, 9.5);
  double       csfDistance = d;
  const double rho = std::sqrt(v * v + w * w);
  // Near the axis the fissures would crowd together; the white core of the
  // peduncles lies there instead.
  if (d < depth + thickness + 1.5 * h && rho > 10.0)
  {
    const double lateral = rho * std::fabs(u - Pi * fissure) / FoliaPerRadian;
    const double below = std::max(d - depth, 0.0);
    const double width = 0.7 + 1.0 * std::exp(-std::max(d, 0.0) / 2.0);
    csfDistance = std::min(d, std::sqrt(lateral * lateral + below * below) - 0.5 * width);
  }
  tissue = Ramp(csfDistance, h);
  whiteShare = Ramp(csfDistance - thickness, h);
}

void
BrainAnatomyModel::Evaluate(const Vec3 & p, double h, Sample & s) const
{
  s = Sample();
  const double hullNoise = 1.6 * m_HullNoise->Evaluate(p);
  s.icvDistance = IntracranialDistance(p, hullNoise, s);
  if (s.icvDistance >= 0.0)
  {
    return;
  }
  s.intracranial = true;
  double white = 0.0, gray = 0.0, csf = 1.0;

  double tissue, whiteShare;
  CortexFractions(p, h, hullNoise, s, tissue, whiteShare);
  if (tissue > 0.0)
  {
    white = whiteShare;
    gray = tissue - whiteShare;
    csf = 1.0 - tissue;
  }
  const double cerebralRibbon = s.ribbonThickness;
  CerebellumFractions(p, h, 0.5 * hullNoise, s, tissue, whiteShare);
  if (tissue <= 0.0)
  {
    s.ribbonThickness = cerebralRibbon;
  }
  else
  {
    white = white * (1.0 - tissue) + whiteShare;
    gray = gray * (1.0 - tissue) + (tissue - whiteShare);
    csf = csf * (1.0 - tissue);
  }
  // The brainstem is mostly tracts, with the nuclei mixed in.
  const double brainstem = Ramp(-s.brainstemDistance, h);
  white = white * (1.0 - brainstem) + 0.85 * brainstem;
  gray = gray * (1.0 - brainstem) + 0.15 * brainstem;
  csf *= 1.0 - brainstem;
  const double surfaceLayer = SurfaceLayerVoxels * h;
  if (brainstem >= 0.5)
  {
    s.ribbonThickness = surfaceLayer;
  }
  for (const Painted & peduncle : m_Peduncles)
  {
    if (peduncle.Near(p, h))
    {
      Vec3         tangent;
      const double d = peduncle.Distance(p, &tangent, h);
      if (d < s.pedunclesDistance)
      {
        s.pedunclesDistance = d;
        s.pedunclesTangent = tangent;
      }
      const double f = Ramp(-d, h);
      Paint(f, peduncle.tissue, white, gray, csf);
      if (f >= 0.5)
      {
        s.ribbonThickness = surfaceLayer;
      }
    }
  }
  // The ventricular share of the CSF is kept apart: the cortex does not line it.
  double ventricle = 0.0;
  for (const Painted & structure : m_Deep)
  {
    if (structure.Near(p, h))
    {
      const double f = Ramp(-structure.Distance(p, nullptr, h), h);
      Paint(f, structure.tissue, white, gray, csf);
      if (f > 0.0)
      {
        ventricle = structure.tissue == 2 ? ventricle * (1.0 - f) + f : ventricle * (1.0 - f);
      }
    }
  }
  // Renormalise against round-off so that the three classes fill the voxel.
  const double sum = white + gray + csf;
  s.white = white / sum;
  s.gray = gray / sum;
  s.csf = csf / sum;
  s.ventricularCsf = std::min(ventricle / sum, s.csf);

  // The falx: the dural sheet in the middle of the interhemispheric fissure, from the
  // inner skull surface down to its free edge above the corpus callosum and back to
  // the tentorium; one voxel thick.
  if (s.csf >= 0.5 && std::fabs(p.x - MidlinePosition(p)) <= 0.5 * h)
  {
    s.falx = CoreDistance(p) > 5.0 && CisternDistance(p) > 0.0 && CerebellarHull(p) > 4.0;
  }
}
