// The bending of the dense tumour into lobes: what stays, what moves, and its bound.
#include "simulation/TumourLobes.h"

#include <gtest/gtest.h>

namespace
{
TEST(TumourLobes, TheEdgeMovesWithTheFieldWhileTheInsideAndTheBareTissueStay)
{
  struct Case
  {
    double early, late, factor, expected;
  };
  const Case cases[] = {
    { 0.0, 0.8, 2.0, 0.0 },        // no tumour stays none
    { 1.0, 1.0, 0.3, 1.0 },        // the saturated core stays
    { 0.25, 1.0, 2.0, 0.5 },       // a bulge: 0.25^(1/2)
    { 0.5, 1.0, 0.5, 0.25 },       // a lag: 0.5^2
    { 0.25, 0.3, 2.0, 0.3 },       // never beyond the infiltration
    { 0.6, 0.4, 1.0, 0.6 },        // a tumour above the infiltration keeps its own value
    { 1.2, 1.2, 2.0, 1.0 },        // clamped to a probability
    { -0.1, 0.5, 2.0, 0.0 },
  };
  for (const Case & c : cases)
  {
    EXPECT_NEAR(BendDenseTumour(c.early, c.late, c.factor), c.expected, 1e-12)
      << c.early << " " << c.late << " " << c.factor;
  }
}
} // namespace
