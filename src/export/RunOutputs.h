#ifndef quellix_export_RunOutputs_h
#define quellix_export_RunOutputs_h

#include "xmlio/DuzidIdeulationParameters.h"

#include <string>

/** \class RunOutputs
 * \brief The files a finished simulation run left in its output directory,
 * found through the run's parameter copy (<dataset-name>.xml).
 *
 * A run counts as finished when its log ends with the closing timing line;
 * every output the export reads must then exist, the FLAIR image included,
 * which only runs with <synthesize-flair/> write.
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

  /** The outputs the export reads, by suffix. */
  static const char * const MRSuffixes[4];
  static const char * const EnhancementSuffixes[6];
  static const char * const TumourSuffix;

private:
  DuzidIdeulationParameters::Pointer m_Parameters;
  std::string                        m_Directory;
  std::string                        m_ParameterFile;
};

#endif
