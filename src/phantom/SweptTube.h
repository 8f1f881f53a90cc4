#ifndef quellix_phantom_SweptTube_h
#define quellix_phantom_SweptTube_h

#include "dataset/Vec3.h"

#include <vector>

/** \class SweptTube
 * \brief A tube of varying radius swept along a smooth curve: the shape of the
 * ventricles, the brainstem, the cerebellar peduncles and the vessels.
 *
 * The curve passes through the given control points (Catmull-Rom interpolation,
 * resampled into short straight pieces); the radius is interpolated along it. An
 * optional per-axis squash flattens the cross-section, as the lateral ventricles are
 * narrow from left to right. The signed distance (negative inside) is that of the
 * nearest piece, exact for a tube of constant radius and close enough to it when
 * the radius changes slowly.
 */
class SweptTube
{
public:
  struct ControlPoint
  {
    Vec3   position;
    double radius;
  };

  SweptTube() = default;
  /** Builds the tube through the control points, in pieces no longer than the step (mm). */
  SweptTube(const std::vector<ControlPoint> & controlPoints, double step, const Vec3 & squash = Vec3(1.0, 1.0, 1.0));

  /** The same tube mirrored across the midline plane x = 0. */
  SweptTube Mirrored() const;

  /** Signed distance in millimetres from p to the tube surface, negative inside. */
  double SignedDistance(const Vec3 & p) const;

  /** Signed distance, and the unit tangent of the curve at the nearest piece. */
  double SignedDistance(const Vec3 & p, Vec3 & tangent) const;

  /** Signed distance when it is below the cap; otherwise some value not below it.
   * Pieces that cannot come nearer than the cap are skipped, which makes queries
   * far from the tube cheap. */
  double SignedDistance(const Vec3 & p, Vec3 & tangent, double cap) const;

  /** Axis-aligned box that holds the tube. */
  void GetBounds(Vec3 & lower, Vec3 & upper) const;

  bool IsEmpty() const { return m_Points.size() < 2; }

private:
  std::vector<Vec3>   m_Points; // in squashed coordinates
  std::vector<double> m_Radii;
  // Per piece: midpoint and the reach (half length plus the larger radius) of a ball
  // that holds it, for culling.
  std::vector<Vec3>   m_Middles;
  std::vector<double> m_Reaches;
  Vec3                m_Squash { 1.0, 1.0, 1.0 };
  Vec3                m_Lower;
  Vec3                m_Upper;

  void UpdateBounds();
};

#endif
