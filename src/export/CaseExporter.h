#ifndef quellix_export_CaseExporter_h
#define quellix_export_CaseExporter_h

#include "acquisition/AcquisitionProtocol.h"
#include "export/ExportLayout.h"
#include "export/SegmentationLabeller.h"

#include <itkObject.h>
#include <itkObjectFactory.h>

#include <string>
#include <vector>

/** \class CaseExporter
 * \brief Turns the outputs of one finished simulation run into a
 * segmentation-ready case: the T1, T1 with contrast, T2 and FLAIR images
 * (int16, 0 to 4096) and a label image (uint8) as compressed NIfTI in a BraTS
 * or nnU-Net layout, and under metadata/ a JSON case description, an overlay
 * preview of the labels on T1c and the brain mask (with Registration, the
 * registration ground truth as well). The images are skull-
 * stripped to the run's intracranial tissue (BrainMask) unless KeepHead is
 * set. Every export updates the destination's MONAI datalist.json, and an
 * nnU-Net export its dataset.json.
 *
 * The images keep the run's physical space. When the run's data set was
 * imported (its "source_grid.json"), they return to the source grid of the
 * import, so that the case lies on the user's original template.
 *
 * Everything is read and computed first, then written into a hidden temporary
 * folder inside the destination, every NIfTI file read back in full, and the
 * whole case moved into place (FileTransaction), so a failure leaves no
 * half-written case and a replaced case whole. An existing case is replaced
 * only with Force. Exports into one destination take turns on a lock of the
 * destination folder, so that concurrent exports count their cases right.
 */
class CaseExporter : public itk::Object
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(CaseExporter);

  using Self = CaseExporter;
  using Superclass = itk::Object;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  // clang-format off
  itkNewMacro(Self)
  itkTypeMacro(CaseExporter, itk::Object);
  // clang-format on

  itkSetStringMacro(RunDirectory);
  itkGetStringMacro(RunDirectory);
  itkSetStringMacro(Destination);
  itkGetStringMacro(Destination);
  /** The case identifier; the run's data set name when empty. */
  itkSetStringMacro(CaseId);
  itkGetStringMacro(CaseId);
  /** Share of a voxel's total probability its winning tumour class needs, 0 to 1. */
  itkSetMacro(Threshold, double);
  itkGetConstMacro(Threshold, double);
  itkSetMacro(Force, bool);
  itkGetConstMacro(Force, bool);
  itkBooleanMacro(Force);
  /** Export the full head instead of the skull-stripped brain. */
  itkSetMacro(KeepHead, bool);
  itkGetConstMacro(KeepHead, bool);
  itkBooleanMacro(KeepHead);
  /** Adds the registration ground truth (RegistrationExport) under metadata/. */
  itkSetMacro(Registration, bool);
  itkGetConstMacro(Registration, bool);
  itkBooleanMacro(Registration);
  /** A new nnU-Net dataset.json in region form. */
  itkSetMacro(Regions, bool);
  itkGetConstMacro(Regions, bool);
  itkBooleanMacro(Regions);
  itkSetEnumMacro(LabelRule, SegmentationLabeller::Rule);
  itkGetEnumMacro(LabelRule, SegmentationLabeller::Rule);

  void SetLayout(const ExportLayout & layout)
  {
    m_Layout = layout;
    this->Modified();
  }
  const ExportLayout & GetLayout() const { return m_Layout; }

  /** How the scanner acquires each sequence; applied to the images before
   * they are written, and recorded in the case description. */
  void SetAcquisition(const AcquisitionProtocol & protocol)
  {
    m_Acquisition = protocol;
    m_HasAcquisition = true;
    this->Modified();
  }
  const AcquisitionProtocol & GetAcquisition() const { return m_Acquisition; }

  /** Runs the export; raises the toolkit's exception with a message naming the
   * file or value at fault. */
  void Update();

  /** The files of the case and the shared files updated, relative to the destination, after Update. */
  const std::vector<std::string> & GetWrittenFiles() const { return m_WrittenFiles; }
  /** The case identifier used by the last Update. */
  const std::string & GetExportedCaseId() const { return m_ExportedCaseId; }

  /** Whether a text can name a case: letters, digits, '.', '_' and '-', not
   * starting with '.' or '-'. */
  static bool IsValidCaseId(const std::string & id);

protected:
  CaseExporter() = default;
  ~CaseExporter() override = default;
  void PrintSelf(std::ostream & os, itk::Indent indent) const override;

private:
  std::string                m_RunDirectory;
  std::string                m_Destination;
  std::string                m_CaseId;
  double                     m_Threshold { 0.5 };
  bool                       m_Force { false };
  bool                       m_KeepHead { false };
  bool                       m_Regions { false };
  bool                       m_Registration { false };
  SegmentationLabeller::Rule m_LabelRule { SegmentationLabeller::Rule::Nested };
  ExportLayout               m_Layout;
  AcquisitionProtocol        m_Acquisition;
  bool                       m_HasAcquisition { false };
  std::vector<std::string>   m_WrittenFiles;
  std::string                m_ExportedCaseId;
};

#endif
