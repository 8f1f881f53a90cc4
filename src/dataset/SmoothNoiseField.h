#ifndef quellix_dataset_SmoothNoiseField_h
#define quellix_dataset_SmoothNoiseField_h

#include "dataset/PhantomRandomSource.h"
#include "dataset/Vec3.h"

#include <vector>

/** \class SmoothNoiseField
 * \brief A smooth Gaussian random field of zero mean and unit variance whose
 * correlation falls off as a Gaussian of the given width (in millimetres).
 *
 * Tissue intensities, cortical thickness or the outline of the skull vary smoothly
 * over a few millimetres to centimetres, never voxel by voxel. The field is white
 * normal noise on a lattice of two thirds of the correlation width, smoothed by a
 * separable Gaussian of that width and scaled back to unit variance; between lattice
 * nodes it is interpolated trilinearly. At this node spacing neighbouring nodes
 * correlate at 0.9, so the interpolation leaves no visible facets and lowers the
 * variance between nodes by a few percent only.
 * The lattice covers a box given at construction; points outside it take the value
 * of the nearest face.
 */
class SmoothNoiseField
{
public:
  /** Draws the field for the box [lower, upper] from the given stream. */
  SmoothNoiseField(const Vec3 & lower, const Vec3 & upper, double correlationWidth, PhantomRandomSource & random);

  double Evaluate(const Vec3 & p) const;

  double GetCorrelationWidth() const { return m_Width; }

private:
  double             m_Width;
  double             m_NodeSpacing;
  Vec3               m_Lower;
  int                m_Nodes[3] { 0, 0, 0 };
  std::vector<float> m_Values;
};

#endif
