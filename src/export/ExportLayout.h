#ifndef quellix_export_ExportLayout_h
#define quellix_export_ExportLayout_h

#include <itkMacro.h>

#include <string>
#include <vector>

/** \class ExportLayout
 * \brief The folder layouts and label values of the segmentation data sets a
 * case is exported to.
 *
 * - brats2021: <destination>/<ID>/<ID>_t1.nii.gz, _t1ce, _t2, _flair, _seg;
 *   labels 1 necrotic and non-enhancing core, 2 edema, 4 enhancing tumour.
 * - brats2023: <destination>/<ID>/<ID>-t1n.nii.gz, -t1c, -t2w, -t2f, -seg;
 *   labels 1 core, 2 edema, 3 enhancing tumour.
 * - nnunet: <destination>/imagesTr/<ID>_0000.nii.gz .. _0003 (T1, T1c, T2,
 *   FLAIR), labelsTr/<ID>.nii.gz; labels 1 edema, 2 core, 3 enhancing tumour,
 *   consecutive and nested from the whole tumour inwards, as region-based
 *   training expects.
 *
 * Every layout keeps the files that are not part of the data set's own
 * layout (case description, overlay preview, brain mask) in
 * <destination>/metadata/, so that a case folder, or imagesTr and labelsTr,
 * hold only what loaders expect there. Paths are relative to the destination.
 */
class ExportLayout
{
public:
  enum class Kind
  {
    BraTS2021,
    BraTS2023,
    NnUNet
  };

  /** The four MR channels in their export order. */
  enum Channel
  {
    T1 = 0,
    T1c,
    T2,
    FLAIR,
    NumberOfChannels
  };

  /** One of "brats2021", "brats2023", "nnunet"; raises the toolkit's exception otherwise. */
  static ExportLayout FromName(const std::string & name);
  /** The valid names, separated by "|". */
  static std::string Names();

  explicit ExportLayout(Kind kind = Kind::BraTS2021)
    : m_Kind(kind)
  {
  }

  Kind        GetKind() const { return m_Kind; }
  std::string GetName() const;

  int EdemaLabel() const;
  int CoreLabel() const;
  int EnhancingLabel() const;

  /** Label name to value, as the case description and nnU-Net's dataset.json list them. */
  std::vector<std::pair<std::string, int>> Labels() const;

  /** The image of a channel and the label image. */
  std::string ImagePath(const std::string & caseId, Channel channel) const;
  std::string LabelPath(const std::string & caseId) const;
  /** The folder of case descriptions, overlays and brain masks: "metadata". */
  static std::string MetadataFolder();
  /** The data-set files of a case: the four images in channel order, then the labels. */
  std::vector<std::string> CaseFiles(const std::string & caseId) const;
  /** The metadata files of a case: description, overlay preview, brain mask. */
  static std::vector<std::string> MetadataFiles(const std::string & caseId);
  /** The folder of a case that holds its data-set files alone, for the BraTS
   * layouts (<ID>); empty for nnU-Net, whose cases share imagesTr and labelsTr. */
  std::string CaseFolder(const std::string & caseId) const;

  /** The identifiers of the complete cases of this layout in a destination,
   * sorted: a case counts when its label file and all four images are
   * non-empty regular files (not hidden, not folders). */
  std::vector<std::string> ListCases(const std::string & destination) const;

  static std::string ChannelName(Channel channel);

private:
  Kind m_Kind;
};

#endif
