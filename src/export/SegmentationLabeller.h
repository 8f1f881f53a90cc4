#ifndef quellix_export_SegmentationLabeller_h
#define quellix_export_SegmentationLabeller_h

#include "export/ExportLayout.h"

#include <itkImage.h>

#include <string>
#include <vector>

/** \class SegmentationLabeller
 * \brief The label image of a case from the six contrast-enhancement
 * probabilities (white matter, gray matter, CSF, edema, non-enhancing tumour,
 * enhancement) and the tumour probability.
 *
 * The enhancement class holds enhancing tumour and enhancing vessels; only its
 * tumour share, the tumour probability minus its non-enhancing part, is
 * enhancing tumour, and the rest (vessels, mostly on the brain's surface) is
 * healthy tissue. Seven classes result: white, gray, CSF, vessel, edema,
 * non-enhancing core, enhancing tumour.
 *
 * Two rules turn them into labels:
 * - Nested (the default), the regions as annotators draw them, each inside the
 *   one before: the whole tumour where edema, core and enhancing tumour
 *   together hold at least the threshold share of the voxel's total; inside
 *   it the tumour core where core and enhancing tumour together outweigh the
 *   edema; inside the core the enhancing tumour where the enhancing tumour
 *   holds at least EnhancingShareOfCore of core plus enhancing tumour.
 *   The whole tumour follows the sum of the tumour classes, which falls off
 *   smoothly from the seed, so it has no holes where the classes mix (the
 *   enhancing rim, where no single class dominates).
 * - MostProbable: the most probable class wins (the first of equal ones) and
 *   needs the threshold share of the total; healthy classes give 0.
 *
 * The enhancing bound: the T1c image mixes the class intensities by their
 * probabilities, and enhancement is by far the brightest class, so a rim voxel
 * looks enhanced long before the enhancing tumour outweighs the necrotic and
 * non-enhancing core. With one third (enhancing tumour at least half the
 * non-enhancing core) the enhancing label covers the voxels of the tumour core
 * that are bright on T1c (above 1.2 times white matter) almost completely, and
 * a lower bound only adds voxels that do not look enhanced; with one half
 * ("outweighs the core") more than a quarter of the visibly enhancing rim
 * stays core. measure_labels (tests/export) gives these figures for any run.
 */
class SegmentationLabeller
{
public:
  using ProbabilityImageType = itk::Image<unsigned short, 3>;
  using LabelImageType = itk::Image<unsigned char, 3>;

  enum class Rule
  {
    Nested,
    MostProbable
  };

  /** The share of core plus enhancing tumour the enhancing tumour needs under the nested rule. */
  static constexpr double EnhancingShareOfCore = 1.0 / 3.0;

  /** "nested" or "most-probable"; raises the toolkit's exception otherwise. */
  static Rule        RuleFromName(const std::string & name);
  static std::string RuleName(Rule rule);
  /** The rule in words, for the case description. */
  static std::string RuleDescription(Rule rule);

  /** The label of one voxel's six enhancement probabilities and its tumour
   * probability (any common scale). */
  static int Label(const double         enhancement[6],
                   double               tumour,
                   double               threshold,
                   Rule                 rule,
                   const ExportLayout & layout,
                   double               enhancingShare = EnhancingShareOfCore);

  /** The label image; the six enhancement images and the tumour image must
   * share one grid. */
  static LabelImageType::Pointer Compute(const std::vector<ProbabilityImageType::Pointer> & enhancement,
                                         const ProbabilityImageType *                       tumour,
                                         double                                             threshold,
                                         Rule                                               rule,
                                         const ExportLayout &                               layout,
                                         double enhancingShare = EnhancingShareOfCore);

  /** The number of voxels holding a label. */
  static std::size_t Count(const LabelImageType * labels, int label);
};

#endif
