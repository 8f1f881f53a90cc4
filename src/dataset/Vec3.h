#ifndef quellix_dataset_Vec3_h
#define quellix_dataset_Vec3_h

#include <cmath>

/** \class Vec3
 * \brief A position or direction in millimetres, in the image frame of the phantom
 * (x towards the subject's left, y towards posterior, z towards superior).
 *
 * A bare value type for the analytic anatomy, which evaluates millions of shape
 * functions per volume and needs nothing heavier.
 */
struct Vec3
{
  double x { 0.0 };
  double y { 0.0 };
  double z { 0.0 };

  constexpr Vec3() = default;
  constexpr Vec3(double ax, double ay, double az)
    : x(ax)
    , y(ay)
    , z(az)
  {
  }

  constexpr Vec3 operator+(const Vec3 & o) const { return { x + o.x, y + o.y, z + o.z }; }
  constexpr Vec3 operator-(const Vec3 & o) const { return { x - o.x, y - o.y, z - o.z }; }
  constexpr Vec3 operator*(double s) const { return { x * s, y * s, z * s }; }
  constexpr Vec3 operator-() const { return { -x, -y, -z }; }
  Vec3 &         operator+=(const Vec3 & o)
  {
    x += o.x;
    y += o.y;
    z += o.z;
    return *this;
  }

  constexpr double Dot(const Vec3 & o) const { return x * o.x + y * o.y + z * o.z; }
  double           Norm() const { return std::sqrt(Dot(*this)); }
  /** The unit vector along this one, or the zero vector when this one has no length. */
  Vec3 Normalized() const
  {
    const double n = Norm();
    return n > 0.0 ? Vec3(x / n, y / n, z / n) : Vec3();
  }
  /** Component-wise product, for scaling by per-axis radii. */
  constexpr Vec3 Scaled(const Vec3 & s) const { return { x * s.x, y * s.y, z * s.z }; }
};

#endif
