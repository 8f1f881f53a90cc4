#ifndef quellix_export_NnUNetDatasetDescription_h
#define quellix_export_NnUNetDatasetDescription_h

#include "export/ExportLayout.h"

#include <itkMacro.h>

#include <string>

/** \class NnUNetDatasetDescription
 * \brief The dataset.json of an nnU-Net raw data set: channel names, labels,
 * number of training cases and file ending.
 *
 * An existing description is updated, not replaced: its other keys stay, and
 * its channels, labels and file ending must be those of the export, so that
 * several exports into one destination form one data set.
 */
class NnUNetDatasetDescription
{
public:
  /** The text of the description for a given number of training cases; raises
   * the toolkit's exception, naming the file, when an existing description
   * (the text of 'existingFile', when that file exists) belongs to another
   * data set or is not JSON. */
  static std::string Updated(const std::string &  existingFile,
                             const ExportLayout & layout,
                             std::size_t          numberOfTrainingCases);
};

#endif
