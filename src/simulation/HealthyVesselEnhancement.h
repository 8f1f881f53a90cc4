// HealthyVesselEnhancement: the enhancing vessels of a run carried back into
// the healthy anatomy, for the Gad image of the healthy twin.
#ifndef quellix_simulation_HealthyVesselEnhancement_h
#define quellix_simulation_HealthyVesselEnhancement_h

#include "simulation/ImageWarping.h"

#include <itkImage.h>

/** \class HealthyVesselEnhancement
 * \brief The vessels' share of a run's enhancement class, moved back from the
 * tumour-bearing anatomy into the healthy one.
 *
 * The contrast enhancement splits the enhancing fraction c between the
 * vessels and the tumour: enhancement = (p_V' + p_T) c and non-enhancing
 * tumour = p_T (1 - c), p_V' being the vessel probability moved by the vessel
 * field s (the sum of the two deformation fields, p_V'(y) = p_V(y + s(y))). So
 * the vessels' share is p_V' c = enhancement - (p_T - non-enhancing), and the
 * same vessels in the healthy brain, with the same agent, are that share at
 * x + e(x), e being the inverse of s: p_V(x) c(x + e(x)). The healthy Gad
 * image then shows the vessels that enhance in the tumour image, where they
 * lie before the tumour displaced them.
 */
class HealthyVesselEnhancement
{
public:
  using ImageType = itk::Image<float, 3>;

  /** The vessels' share of the enhancement (clamped at 0), on the run's grid. */
  static ImageType::Pointer VesselShare(const ImageType * tumour,
                                        const ImageType * nonEnhancingTumour,
                                        const ImageType * enhancement);

  /** The healthy vessels' enhancement: the vessel share warped by the inverse
   * of the vessel field (100 search iterations, stopping below 0.001 mm). */
  static ImageType::Pointer Compute(const ImageType *             tumour,
                                    const ImageType *             nonEnhancingTumour,
                                    const ImageType *             enhancement,
                                    const DisplacementFieldType * vesselField);
};

#endif
