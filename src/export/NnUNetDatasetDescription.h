#ifndef quellix_export_NnUNetDatasetDescription_h
#define quellix_export_NnUNetDatasetDescription_h

#include "export/ExportLayout.h"

#include <itkMacro.h>

#include <string>

/** \class NnUNetDatasetDescription
 * \brief The dataset.json of an nnU-Net raw data set: channel names, labels,
 * number of training cases and file ending.
 *
 * The labels come in one of two forms. Plain: background 0, edema 1, core 2,
 * enhancing tumour 3. Regions, for region-based training: the whole tumour
 * [1, 2, 3], the tumour core [2, 3] and the enhancing tumour 3, with
 * "regions_class_order" [1, 2, 3], which turns predicted regions back into
 * these label values.
 *
 * An existing description is updated, not replaced: its other keys stay, and
 * its channels, labels and file ending must be those of the export, so that
 * several exports into one destination form one data set. Its labels may be in
 * either form (region names are the user's to choose; the regions and their
 * order must match), and the form stays as it is.
 */
class NnUNetDatasetDescription
{
public:
  /** The text of the description for a given number of training cases; a new
   * one takes the region form when `regions` is set. Raises the toolkit's
   * exception, naming the file, when an existing description (the text of
   * 'existingFile', when that file exists) belongs to another data set or is
   * not JSON. */
  static std::string Updated(const std::string &  existingFile,
                             const ExportLayout & layout,
                             std::size_t          numberOfTrainingCases,
                             bool                 regions = false);
};

#endif
