#ifndef quellix_figures_RunFigures_h
#define quellix_figures_RunFigures_h

#include <ostream>
#include <string>

/** \class RunFigures
 * \brief The figures that say what a simulated tumour looks like, measured on the
 * files of one finished run: how far the tissue moved, how large the tumour, the
 * edema and the enhancing rim are, whether the enhancement is a shell around a
 * non-enhancing core, and how long the run took.
 *
 * Volumes count the voxels at or above a probability threshold: tumour
 * ("_prob5.mha") 0.5, edema ("_prob4.mha") 0.3, enhancing tumour ("_enh_prob6.mha")
 * and non-enhancing tumour ("_enh_prob5.mha") 0.3. Displacements are the largest
 * vector lengths of the mass-effect field ("_def1.mha"), the body-force field
 * ("_def2.mha") and their voxelwise sum, in mm. The run time is the total of the
 * "_timings.tsv" table when the run wrote one, else the whole seconds of the log's
 * closing line; negative when neither is there.
 */
class RunFigures
{
public:
  static constexpr double TumourThreshold = 0.5;
  static constexpr double EdemaThreshold = 0.3;
  static constexpr double EnhancementThreshold = 0.3;

  /** Measures the run whose files in outputDirectory start with datasetName;
   * raises std::runtime_error naming the file that is missing or unreadable. */
  static RunFigures Measure(const std::string & outputDirectory, const std::string & datasetName);

  /** The data set name of the one log file "quellix_<name>.log" in the directory;
   * raises std::runtime_error when there is none or more than one. */
  static std::string FindDatasetName(const std::string & outputDirectory);

  /** One "name value unit" line per figure. */
  void Print(std::ostream & os) const;

  std::string datasetName;
  double      largestMassEffectDisplacement { 0.0 };
  double      largestBodyForceDisplacement { 0.0 };
  double      largestTotalDisplacement { 0.0 };
  double      tumourVolume { 0.0 };
  double      edemaVolume { 0.0 };
  double      enhancingVolume { 0.0 };
  double      nonEnhancingVolume { 0.0 };
  /** Share of the non-enhancing tumour voxels from which all six axis directions
   * meet enhancing tumour before they leave the tumour: 1 for a closed ring. */
  double enclosedCoreFraction { 0.0 };
  /** Volume of those enclosed voxels, mL: the core inside the ring. */
  double enclosedCoreVolume { 0.0 };
  double runSeconds { -1.0 };
};

#endif
