#ifndef quellix_phantom_BrainAnatomyModel_h
#define quellix_phantom_BrainAnatomyModel_h

#include "phantom/GyralPatternField.h"
#include "dataset/SmoothNoiseField.h"
#include "phantom/SweptTube.h"
#include "dataset/Vec3.h"

#include <cstdint>
#include <memory>
#include <vector>

/** \class BrainAnatomyModel
 * \brief An analytic adult head: intracranial volume, cerebral hemispheres with a
 * folded cortex, cerebellum, brainstem, ventricles and deep gray nuclei, given as
 * signed distance functions in millimetres.
 *
 * The cerebral envelope is an egg-shaped ellipsoid cut by the anterior skull base,
 * the middle cranial fossa and the clivus, split by the interhemispheric fissure
 * (closed only where the corpus callosum and the diencephalon join the hemispheres)
 * and by the Sylvian fissures, which open onto the insular cistern over the insula.
 * Sulci are the nodal sheets of a random wave of 16 mm wavelength
 * (GyralPatternField), so that the gyri are about 8 mm wide, kept where they stand
 * roughly perpendicular to the pial surface and down to a depth of about a
 * centimetre, and stopped short of the deep nuclei; the cortex is the 2-2.8 mm
 * ribbon around every CSF surface outside the ventricles, white matter the rest (the
 * rasteriser makes the ribbon continuous on its grid, see ribbonThickness). The cerebellum carries a denser
 * set of folia that radiate from the fourth ventricle, every fourth fissure a deep
 * one, so that its white matter branches into the lobules as the arbor vitae. Deep
 * structures (lentiform nuclei, thalami, caudate nuclei, septum, fornix,
 * hypothalamus, lateral, third and fourth ventricles) are painted into the white
 * matter. Subarachnoid CSF fills the space between the brain and the inner skull
 * surface.
 *
 * Partial volumes come from the signed distances through a linear ramp one voxel
 * wide, which is what averaging a straight tissue boundary over a voxel gives.
 * Every random part is drawn from seeded streams at construction; Evaluate is
 * const and may run on many threads at once.
 */
class BrainAnatomyModel
{
public:
  /** Everything the rasterisers need to know about one voxel. */
  struct Sample
  {
    double icvDistance { 0.0 }; ///< signed distance to the inner skull surface, negative inside
    bool   intracranial { false };
    double white { 0.0 };
    double gray { 0.0 };
    double csf { 0.0 };
    bool   falx { false };
    double ventricularCsf { 0.0 }; ///< the part of csf that lies in the ventricles
    /** Least thickness of gray matter between the CSF outside the ventricles and the
     * white matter here, mm: the cortical ribbon, or a surface layer of one voxel
     * where no cortex covers the white matter (brainstem, corpus callosum). */
    double ribbonThickness { 0.0 };
    // Geometry that orients the white-matter fibres.
    double cerebralDepth { -1e9 }; ///< depth below the cerebral pial surface, mm
    Vec3   cerebralNormal;         ///< outward normal of the nearest cerebral pial surface
    double coreness { 0.0 };       ///< 1 in the corpus callosum and diencephalon, 0 in the hemispheres
    double callosalBand { 0.0 };   ///< 1 inside the callosal arch, falling off around it
    double brainstemDistance { 1e9 };
    Vec3   brainstemTangent;
    double pedunclesDistance { 1e9 };
    Vec3   pedunclesTangent;
    double cerebellarDepth { -1e9 };
  };

  /** Draws the random parts from streams of the given seed; the box bounds the
   * region where the model will be evaluated. */
  BrainAnatomyModel(uint32_t seed, const Vec3 & lower, const Vec3 & upper);

  /** Tissue fractions and geometry at p for voxels of the given size (mm). The falx
   * is reported for the one voxel of each row that is nearest to the middle of the
   * interhemispheric fissure, so it is one voxel thick at every resolution. */
  void Evaluate(const Vec3 & p, double voxelSize, Sample & sample) const;

  /** Signed distance to the inner skull surface, negative inside. */
  double IntracranialDistance(const Vec3 & p) const;

  /** Height of the Sylvian fissure at the antero-posterior position y (mm). */
  static double SylvianHeight(double y);
  /** Distance of the insular surface from the midline, mm. */
  static double InsulaDistance();
  /** Point on the upper surface of the corpus callosum at arch angle t (0 anterior, pi posterior). */
  static Vec3 CallosalSurfacePoint(double t, double lift);
  /** The centreline of the body and atrium of the left lateral ventricle. */
  static std::vector<SweptTube::ControlPoint> LateralVentricleFloor();

  /** Left-right position of the middle of the interhemispheric fissure at p. */
  double MidlinePosition(const Vec3 & p) const;

  /** A smooth random field of the model's seed for other parts of the phantom. */
  std::unique_ptr<SmoothNoiseField> MakeNoise(uint32_t stream, double width) const;

private:
  double CerebralEnvelope(const Vec3 & p) const;
  double HemisphereHull(const Vec3 & p, double envelopeOffset) const;
  double CerebellarHull(const Vec3 & p) const;
  /** Distance to the nearest deep structure that stops the sulci, at most the cap. */
  double DeepStructureDistance(const Vec3 & p, double cap) const;
  double IntracranialDistance(const Vec3 & p, double hullNoise, Sample & sample) const;
  void   CortexFractions(const Vec3 & p,
                         double       voxelSize,
                         double       offset,
                         Sample &     s,
                         double &     tissue,
                         double &     whiteShare) const;
  void   CerebellumFractions(const Vec3 & p,
                             double       voxelSize,
                             double       noise,
                             Sample &     s,
                             double &     tissue,
                             double &     whiteShare) const;

  uint32_t                           m_Seed;
  Vec3                               m_Lower;
  Vec3                               m_Upper;
  std::unique_ptr<GyralPatternField> m_Gyri;
  std::unique_ptr<SmoothNoiseField>  m_HullNoise;
  std::unique_ptr<SmoothNoiseField>  m_ThicknessNoise;
  std::unique_ptr<SmoothNoiseField>  m_DepthNoise;
  std::unique_ptr<SmoothNoiseField>  m_SubarachnoidNoise;
  std::unique_ptr<SmoothNoiseField>  m_WidthNoise;
  std::unique_ptr<SmoothNoiseField>  m_FoliaNoise;
  std::unique_ptr<SmoothNoiseField>  m_MidlineNoise;
  std::unique_ptr<SmoothNoiseField>  m_SylvianNoise;

  /** A deep structure painted over the tissue: an ellipsoid or a tube. */
  struct Painted
  {
    bool      ellipsoid { true };
    Vec3      centre;
    Vec3      radii;
    double    yaw { 0.0 }; // rotation of an ellipsoid about the superior axis, radians
    SweptTube tube;
    int       tissue { 0 }; // 0 white, 1 gray, 2 CSF
    Vec3      lower;
    Vec3      upper;

    /** Signed distance (exact below the cap for tubes, see SweptTube). */
    double Distance(const Vec3 & p, Vec3 * tangent, double cap) const;
    bool   Near(const Vec3 & p, double margin) const;
  };
  static Painted       MakeEllipsoid(const Vec3 & centre, const Vec3 & radii, int tissue, double yaw = 0.0);
  static Painted       Mirror(const Painted & structure);
  static Painted       MakeTube(const SweptTube & tube, int tissue);
  SweptTube            m_Brainstem;
  std::vector<Painted> m_Peduncles;    // white-matter bridges, painted after the brainstem
  std::vector<Painted> m_Deep;         // nuclei and ventricles, in painting order
  std::vector<int>     m_DeepLimiting; // indices into m_Deep that stop the sulci
};

#endif
