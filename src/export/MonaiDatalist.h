#ifndef quellix_export_MonaiDatalist_h
#define quellix_export_MonaiDatalist_h

#include "export/ExportLayout.h"

#include <string>
#include <vector>

/** \class MonaiDatalist
 * \brief The "datalist.json" of a destination, in the form MONAI's decathlon
 * datalist loader reads: a "training" list with, per case, the image paths in
 * channel order (T1, T1c, T2, FLAIR) and the label path, relative to the
 * destination (the loader's default base folder).
 *
 * The training list names every complete case of the destination; the other
 * keys of an existing list ("validation", "testing", a user's own) stay.
 */
class MonaiDatalist
{
public:
  /** The text of the list; raises the toolkit's exception naming the file when
   * an existing list is not a JSON object. */
  static std::string Updated(const std::string &              existingFile,
                             const ExportLayout &             layout,
                             const std::vector<std::string> & caseIds);
};

#endif
