#ifndef quellix_export_SegmentationLabeller_h
#define quellix_export_SegmentationLabeller_h

#include "export/ExportLayout.h"

#include <itkImage.h>

#include <vector>

/** \class SegmentationLabeller
 * \brief The label image of a case from the six contrast-enhancement
 * probabilities (white matter, gray matter, CSF, edema, non-enhancing tumour,
 * enhancement) and the tumour probability.
 *
 * The enhancement class holds enhancing tumour and enhancing vessels; only its
 * tumour share, the tumour probability minus its non-enhancing part, is
 * enhancing tumour, and the rest (vessels, mostly on the brain's surface) is
 * healthy tissue. Per voxel the most probable class wins (the first of equal
 * ones). White matter, gray matter, CSF and vessels give 0, and so does a
 * voxel whose winning tumour class holds less than the threshold of the
 * voxel's total probability; edema gives the layout's edema label,
 * non-enhancing tumour the necrotic and non-enhancing core, enhancing tumour
 * the enhancing label. A voxel without any probability is background.
 */
class SegmentationLabeller
{
public:
  using ProbabilityImageType = itk::Image<unsigned short, 3>;
  using LabelImageType = itk::Image<unsigned char, 3>;

  /** The label of one voxel's six enhancement probabilities and its tumour
   * probability (any common scale). */
  static int Label(const double enhancement[6], double tumour, double threshold, const ExportLayout & layout);

  /** The label image; the six enhancement images and the tumour image must
   * share one grid. */
  static LabelImageType::Pointer Compute(const std::vector<ProbabilityImageType::Pointer> & enhancement,
                                         const ProbabilityImageType *                       tumour,
                                         double                                             threshold,
                                         const ExportLayout &                               layout);

  /** The number of voxels holding a label. */
  static std::size_t Count(const LabelImageType * labels, int label);
};

#endif
