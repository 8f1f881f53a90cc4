#ifndef quellix_dataset_TumorSeedShape_h
#define quellix_dataset_TumorSeedShape_h

#include "dataset/Vec3.h"

#include <cstdint>
#include <vector>

/** \class TumorSeedShape
 * \brief The outline of a tumour seed: a ball, or a lobulated mass whose radius
 * varies with direction, with optional satellite nodules.
 *
 * A glioblastoma grows faster along some directions than others and is seldom
 * round: its outline bulges into lobes. The lobulated radius is
 * R (1 + A (b(u) - mean b)), where b is a sum of five smooth bumps
 * exp(kappa (u . d_j - 1)) around random directions d_j with random heights,
 * bounded below at 0.6 R. Satellite nodules, for multifocal tumours, are small
 * balls of 0.35 R whose centres lie 1.8 to 2.4 R from the main centre. All draws
 * come from the seed's own stream, so a seed gives the same shape every time.
 */
class TumorSeedShape
{
public:
  enum Kind
  {
    Ball,
    Lobulated
  };

  TumorSeedShape(Kind kind, double radius, unsigned nodules, uint32_t seed);

  /** Whether the offset (mm) from the main centre lies in the main mass. */
  bool ContainsMain(const Vec3 & offset) const;
  /** Radius (mm) of the main mass along the unit direction. */
  double RadiusAlong(const Vec3 & direction) const;
  /** Largest radius of the main mass, mm. */
  double GetOuterRadius() const { return m_OuterRadius; }

  /** Offsets (mm) of the candidate nodule centres, several per nodule, in the order
   * they are to be tried; the caller keeps the first of each group that lies in
   * the brain. */
  const std::vector<std::vector<Vec3>> & GetNoduleCandidates() const { return m_NoduleCandidates; }
  double                                 GetNoduleRadius() const { return 0.35 * m_Radius; }

  Kind GetKind() const { return m_Kind; }

private:
  double RawBumps(const Vec3 & direction) const;

  Kind                           m_Kind;
  double                         m_Radius;
  double                         m_OuterRadius;
  std::vector<Vec3>              m_Directions;
  std::vector<double>            m_Heights;
  double                         m_MeanBumps{ 0.0 };
  std::vector<std::vector<Vec3>> m_NoduleCandidates;
};

#endif
