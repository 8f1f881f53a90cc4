// RegistrationExport: the registration ground truth of one exported case (the
// healthy twin, the displacement fields and the landmarks) and its files.
#ifndef quellix_export_RegistrationExport_h
#define quellix_export_RegistrationExport_h

#include "export/RegistrationGroundTruth.h"
#include "export/RunOutputs.h"
#include "export/SourceGrid.h"

#include <itkImage.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

/** \class RegistrationExport
 * \brief What `quellix-export --registration` adds to a case, in its
 * "metadata" folder: the healthy twin of the run as NIfTI images, the total
 * displacement between the healthy and the tumour-bearing brain in both
 * directions, the mass-effect and body-force fields on their own, and a
 * landmark table.
 *
 * Compute reads the run's fields, its labels and healthy images and the data
 * set's labels and probabilities, and computes everything; Write stores the
 * files. The healthy brain mask follows the case's rule (BrainMask) on the
 * data set's own labels and white, gray and CSF probabilities. The run must
 * have been made with <synthesize-healthy/>; fields and images must share the
 * run's grid.
 */
class RegistrationExport
{
public:
  using IntensityImageType = itk::Image<unsigned short, 3>;
  using LabelImageType = RegistrationGroundTruth::LabelImageType;
  using FieldType = RegistrationGroundTruth::FieldType;
  using Json = nlohmann::ordered_json;

  /** The run's channels of the healthy twin, in the case's channel order: T1,
   * T1c (the Gad image), T2, FLAIR. */
  static const char * const HealthySuffixes[4];

  /** Reads and computes; raises the toolkit's exception naming the file at
   * fault. The files go to the metadata folder, named after the case. With a
   * source grid (an imported data set) everything returns to it as the case's
   * images do. */
  static RegistrationExport Compute(const RunOutputs &  run,
                                    const std::string & caseId,
                                    const SourceGrid *  sourceGrid = nullptr);

  /** A displacement field of the run's grid on the source grid: reordered
   * with its vectors turned into the source's physical frame when the import
   * only permuted and flipped the axes, resampled linearly (the vectors kept)
   * when it resampled. Positions beyond the run's grid get no displacement. */
  static FieldType::Pointer FieldToSource(const SourceGrid & grid, const FieldType * field);

  /** A landmark of the run's grid on the source grid. */
  static RegistrationGroundTruth::Landmark LandmarkToSource(const SourceGrid &                        grid,
                                                            const RegistrationGroundTruth::Landmark & landmark);

  /** The files Write stores, relative to the destination. */
  std::vector<std::string> Files() const;

  /** The registration part of the case description. */
  Json Description() const;

  /** Stores every file below 'root' (the destination or a staging folder):
   * the healthy images as the case's images (int16, skull-stripped to the
   * healthy brain unless the head is kept), each file read back in full. */
  void Write(const std::filesystem::path & root, bool keepHead) const;

  const FieldType *                                      GetHealthyToTumour() const { return m_HealthyToTumour; }
  const FieldType *                                      GetTumourToHealthy() const { return m_TumourToHealthy; }
  const std::vector<RegistrationGroundTruth::Landmark> & GetLandmarks() const { return m_Landmarks; }

private:
  std::string                                    m_CaseId;
  std::vector<IntensityImageType::Pointer>       m_Healthy;
  LabelImageType::Pointer                        m_HealthyBrain;
  FieldType::Pointer                             m_MassEffect;
  FieldType::Pointer                             m_BodyForce;
  FieldType::Pointer                             m_HealthyToTumour;
  FieldType::Pointer                             m_TumourToHealthy;
  std::vector<RegistrationGroundTruth::Landmark> m_Landmarks;
  double                                         m_InverseResidual { 0.0 };
};

#endif
