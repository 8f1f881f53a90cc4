#ifndef quellix_export_RunOutputs_h
#define quellix_export_RunOutputs_h

#include "xmlio/DuzidIdeulationParameters.h"

#include <itkImage.h>

#include <string>

/** \class RunOutputs
 * \brief The files a finished simulation run left in its output directory,
 * found through the run's parameter copy (<dataset-name>.xml).
 *
 * A run counts as finished when its log ends with the closing timing line;
 * every output the export reads must then exist, the FLAIR image included,
 * which only runs with <synthesize-flair/> write.
 *
 * Files may have been changed after the run (cut by a full disk, rewritten by
 * another tool), so each image is checked against its own header before it
 * is read: the pixel type the run writes, one component, and as many data
 * bytes as the header announces. The readers below also check that every
 * image lies on one grid, direction included.
 */
class RunOutputs
{
public:
  /** Finds and checks the run; raises the toolkit's exception, naming the
   * directory or the file at fault, when anything is missing. */
  static RunOutputs Find(const std::string & directory);

  const DuzidIdeulationParameters * GetParameters() const { return m_Parameters; }
  const std::string &               GetDirectory() const { return m_Directory; }
  /** The parameter copy the run was found by. */
  const std::string & GetParameterFile() const { return m_ParameterFile; }
  /** The run's output file of a suffix ("_T1.mha"). */
  std::string File(const std::string & suffix) const;

  using IntensityImageType = itk::Image<unsigned short, 3>;
  using LabelImageType = itk::Image<unsigned char, 3>;

  /** Reads an output of the run by suffix, checked against its header and, when
   * a grid is given, against that grid (size, spacing, origin, direction);
   * raises the toolkit's exception naming the file and the fault. */
  IntensityImageType::Pointer ReadIntensity(const std::string & suffix, const itk::ImageBase<3> * grid) const;
  LabelImageType::Pointer     ReadLabels(const std::string & suffix, const itk::ImageBase<3> * grid) const;

  /** Any image file of the run (the tumour seed, which lies in the data set), checked the same way. */
  template<class TImage>
  static typename TImage::Pointer ReadChecked(const std::string & fileName, const itk::ImageBase<3> * grid);

  /** Whether two images share size, spacing, origin and direction. */
  static bool SameGrid(const itk::ImageBase<3> * a, const itk::ImageBase<3> * b);

  /** The outputs the export reads, by suffix. */
  static const char * const MRSuffixes[4];
  static const char * const EnhancementSuffixes[6];
  static const char * const TumourSuffix;
  /** The labels after the last deformation, and the healthy and edema
   * probabilities (white, gray, CSF, edema), for the brain mask. */
  static const char * const WarpedLabelsSuffix;
  static const char * const TissueSuffixes[4];

private:
  DuzidIdeulationParameters::Pointer m_Parameters;
  std::string                        m_Directory;
  std::string                        m_ParameterFile;
};

#endif
