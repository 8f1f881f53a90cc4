#ifndef quellix_simulation_ProbabilityUpdate_h
#define quellix_simulation_ProbabilityUpdate_h

#include "common/DynArray.h"
#include "simulation/ImageWarping.h"

#include <itkImage.h>

/** \class ProbabilityUpdate
 * \brief Deforms the healthy tissue probabilities into the tumour-bearing
 * anatomy: room for the seed, the mass-effect warp, room for the tumour
 * (early infiltration), the edema split (final minus early infiltration), the
 * body-force warp of all five classes and the renormalisation to the healthy
 * white + gray + CSF total. Per-voxel arithmetic in double precision.
 */
class ProbabilityUpdate
{
public:
  using ImageType = itk::Image<float, 3>;
  using SeedImageType = itk::Image<unsigned char, 3>;
  using ImageList = DynArray<ImageType::Pointer>;

  /** The five classes white, gray, CSF, edema, tumour. healthy = [white,
   * gray, CSF, vessel] as loaded (left undeformed). earlyInfiltration is
   * clamped in place and becomes the tumour class.
   *
   * edemaGrayMatterShare, when 0 or more, confines the edema to the white
   * matter: the edema of a voxel is scaled by (w + share g) / (w + g + c) of
   * the tissue left there, so gray matter keeps that share of it and CSF none.
   * Negative (the default) leaves the edema as infiltrated.
   *
   * Only the first three healthy maps are read. The mass-effect field and the
   * final infiltration are let go of after their last read: a caller that
   * hands over its only references gets their memory back before the
   * body-force warp, where the update holds the most. */
  static ImageList ComputeTissue(const ImageList & healthy, const SeedImageType * seed,
                                 DisplacementFieldType::ConstPointer massEffectField,
                                 const DisplacementFieldType * bodyForceField, ImageType::ConstPointer infiltration,
                                 ImageType * earlyInfiltration, double edemaGrayMatterShare = -1.0);

  /** The field that moves the vessels: the sum (not the composition) of the two fields. */
  static DisplacementFieldType::Pointer VesselField(const DisplacementFieldType * massEffectField,
                                                    const DisplacementFieldType * bodyForceField);

  /** The vessel probability moved by VesselField (which it sums voxel by voxel as it goes). */
  static ImageType::Pointer WarpVessel(const ImageType * vessel, const DisplacementFieldType * massEffectField,
                                       const DisplacementFieldType * bodyForceField);

  /** Shrinks the first three classes by the share t(x) of an invading class:
   * P_k -= t * P_k / (1e-20 + P_0 + P_1 + P_2), each clamped to [0, 1]. */
  static void MakeRoom(ImageList & probabilities, const ImageType * share);

  /** The seed smoothed with a Gaussian of variance 4 mm^2. */
  static ImageType::Pointer SmoothedSeed(const SeedImageType * seed);
};

#endif
