/*
 * Turns control points into a chain of straight pieces with a radius at each joint, and measures
 * distances to that chain. Points are stored divided by the squash, a frame in which the
 * cross-section is round, and are scaled back for bounds and tangents. UpdateBounds must run after
 * any change to the points or radii, because SignedDistance skips pieces by the midpoints and
 * reaches cached there.
 */
#include "phantom/SweptTube.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
// At t = 0 this gives p1 and at t = 1 it gives p2. The derivative at p1 is half of p2 - p0, which
// the preceding segment also has at its end, so segments join smoothly.
Vec3
CatmullRom(const Vec3 & p0, const Vec3 & p1, const Vec3 & p2, const Vec3 & p3, double t)
{
  const double t2 = t * t;
  const double t3 = t2 * t;
  return (p1 * 2.0 + (p2 - p0) * t + (p0 * 2.0 - p1 * 5.0 + p2 * 4.0 - p3) * t2 +
          (p1 * 3.0 - p0 - p2 * 3.0 + p3) * t3) *
         0.5;
}
} // namespace

SweptTube::SweptTube(const std::vector<ControlPoint> & controlPoints, double step, const Vec3 & squash)
  : m_Squash(squash)
{
  const std::size_t n = controlPoints.size();
  if (n == 0)
  {
    return;
  }
  // Each squash factor must be non-zero.
  const Vec3 inverse(1.0 / squash.x, 1.0 / squash.y, 1.0 / squash.z);
  if (n == 1)
  {
    m_Points.push_back(controlPoints[0].position.Scaled(inverse));
    m_Radii.push_back(controlPoints[0].radius);
  }
  for (std::size_t s = 0; s + 1 < n; ++s)
  {
    const Vec3 & p1 = controlPoints[s].position;
    const Vec3 & p2 = controlPoints[s + 1].position;
    // An end segment lacks a neighbour, so one is made by reflection; with just two control points
    // the curve becomes a straight line.
    const Vec3   p0 = s > 0 ? controlPoints[s - 1].position : p1 * 2.0 - p2;
    const Vec3   p3 = s + 2 < n ? controlPoints[s + 2].position : p2 * 2.0 - p1;
    // Control points 7.5 apart with step 2 give ceil(3.75) = 4 pieces; coincident ones still give
    // one.
    const int    pieces = std::max(1, static_cast<int>(std::ceil((p2 - p1).Norm() / step)));
    // Later segments start at 1, because their point at t = 0 is already stored as the end of the
    // segment before.
    for (int i = (s == 0 ? 0 : 1); i <= pieces; ++i)
    {
      const double t = static_cast<double>(i) / pieces;
      m_Points.push_back(CatmullRom(p0, p1, p2, p3, t).Scaled(inverse));
      m_Radii.push_back(controlPoints[s].radius + t * (controlPoints[s + 1].radius - controlPoints[s].radius));
    }
  }
  UpdateBounds();
}

SweptTube
SweptTube::Mirrored() const
{
  SweptTube mirror = *this;
  for (Vec3 & p : mirror.m_Points)
  {
    p.x = -p.x;
  }
  mirror.UpdateBounds();
  return mirror;
}

void
SweptTube::UpdateBounds()
{
  // Mirrored starts from a copy whose lists are already filled, so they are emptied first.
  m_Middles.clear();
  m_Reaches.clear();
  for (std::size_t i = 0; i + 1 < m_Points.size(); ++i)
  {
    m_Middles.push_back((m_Points[i] + m_Points[i + 1]) * 0.5);
    m_Reaches.push_back(0.5 * (m_Points[i + 1] - m_Points[i]).Norm() + std::max(m_Radii[i], m_Radii[i + 1]));
  }
  const double big = std::numeric_limits<double>::max();
  m_Lower = Vec3(big, big, big);
  m_Upper = Vec3(-big, -big, -big);
  // A ball around a joint becomes an ellipsoid in true coordinates. Boxes around the joints
  // suffice, since each piece lies in the hull of its two end balls.
  for (std::size_t i = 0; i < m_Points.size(); ++i)
  {
    const Vec3   p = m_Points[i].Scaled(m_Squash);
    const double r = m_Radii[i];
    const Vec3   reach(r * m_Squash.x, r * m_Squash.y, r * m_Squash.z);
    m_Lower =
      Vec3(std::min(m_Lower.x, p.x - reach.x), std::min(m_Lower.y, p.y - reach.y), std::min(m_Lower.z, p.z - reach.z));
    m_Upper =
      Vec3(std::max(m_Upper.x, p.x + reach.x), std::max(m_Upper.y, p.y + reach.y), std::max(m_Upper.z, p.z + reach.z));
  }
}

void
SweptTube::GetBounds(Vec3 & lower, Vec3 & upper) const
{
  lower = m_Lower;
  upper = m_Upper;
}

double
SweptTube::SignedDistance(const Vec3 & p) const
{
  Vec3 tangent;
  return SignedDistance(p, tangent);
}

double
SweptTube::SignedDistance(const Vec3 & p, Vec3 & tangent) const
{
  return SignedDistance(p, tangent, std::numeric_limits<double>::max());
}

double
SweptTube::SignedDistance(const Vec3 & p, Vec3 & tangent, double cap) const
{
  tangent = Vec3();
  if (m_Points.empty())
  {
    return std::numeric_limits<double>::max();
  }
  const double squash = std::min(m_Squash.x, std::min(m_Squash.y, m_Squash.z));
  const Vec3   q(p.x / m_Squash.x, p.y / m_Squash.y, p.z / m_Squash.z);
  if (m_Points.size() == 1)
  {
    tangent = Vec3(0.0, 0.0, 1.0);
    return ((q - m_Points[0]).Norm() - m_Radii[0]) * squash;
  }
  // Work in the squashed frame; distances there are at least the true ones / squash.
  double best = cap < std::numeric_limits<double>::max() / 2 ? cap / squash : std::numeric_limits<double>::max();
  for (std::size_t i = 0; i + 1 < m_Points.size(); ++i)
  {
    const Vec3   m = q - m_Middles[i];
    const double bound = best + m_Reaches[i];
    // With best 1 and reach 3, a piece whose midpoint is 4 or more away cannot improve the result.
    // A negative bound must not be squared, as that would lose its sign, so such a piece is
    // measured in full.
    if (bound > 0.0 && m.Dot(m) >= bound * bound)
    {
      continue; // the whole piece is farther than the best so far
    }
    const Vec3   a = m_Points[i];
    const Vec3   ab = m_Points[i + 1] - a;
    const double length2 = ab.Dot(ab);
    // A piece of zero length is treated as its first point, which avoids dividing by zero.
    double       t = length2 > 0.0 ? (q - a).Dot(ab) / length2 : 0.0;
    t = std::min(1.0, std::max(0.0, t));
    const double d = (q - (a + ab * t)).Norm() - (m_Radii[i] + t * (m_Radii[i + 1] - m_Radii[i]));
    if (d < best)
    {
      best = d;
      // The direction is scaled back to true coordinates before it is normalised. If no piece
      // beats the cap, the tangent keeps its initial value.
      tangent = ab.Scaled(m_Squash).Normalized();
    }
  }
  // Distances in the squashed frame shrink by at most the smallest squash factor.
  return best < std::numeric_limits<double>::max() ? best * squash : best;
}
