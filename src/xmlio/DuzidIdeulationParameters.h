#ifndef quellix_xmlio_DuzidIdeulationParameters_h
#define quellix_xmlio_DuzidIdeulationParameters_h

#include <itkObject.h>
#include <itkObjectFactory.h>

#include <ostream>
#include <sstream>
#include <string>

/** The toolkit's debug trace ("Debug: In FILE, line N", class, address and
 * text), kept in release builds too: the toolkit's own debug macro is compiled
 * out with NDEBUG, but a parameter trace is wanted whenever the debug flag is on. */
#define quellixParameterTraceMacro(x)                                                                                  \
  do                                                                                                                   \
  {                                                                                                                    \
    if (this->GetDebug() && ::itk::Object::GetGlobalWarningDisplay())                                                  \
    {                                                                                                                  \
      std::ostringstream quellixTrace_;                                                                                \
      quellixTrace_ << "Debug: In " __FILE__ ", line " << __LINE__ << "\n"                                             \
                    << this->GetNameOfClass() << " (" << this << "): " x << "\n\n";                                     \
      ::itk::OutputWindowDisplayDebugText(quellixTrace_.str().c_str());                                                \
    }                                                                                                                  \
  } while (0)

/** Setter in the toolkit's style: traces, and marks the object modified only on a change. */
#define quellixParameterSetMacro(name, type)                                                                           \
  virtual void Set##name(const type _arg)                                                                              \
  {                                                                                                                    \
    quellixParameterTraceMacro("setting " #name " to " << _arg);                                                       \
    if (this->m_##name != _arg)                                                                                        \
    {                                                                                                                  \
      this->m_##name = _arg;                                                                                           \
      this->Modified();                                                                                                \
    }                                                                                                                  \
  }                                                                                                                    \
  ITK_MACROEND_NOOP_STATEMENT

/** Getter in the toolkit's style that returns a copy and traces the value. */
#define quellixParameterGetMacro(name, type)                                                                           \
  virtual type Get##name()                                                                                             \
  {                                                                                                                    \
    quellixParameterTraceMacro("returning " << #name " of " << this->m_##name);                                        \
    return this->m_##name;                                                                                             \
  }                                                                                                                    \
  ITK_MACROEND_NOOP_STATEMENT

/** \class DuzidIdeulationParameters
 * \brief The parameter record of one simulation run: data set, directories,
 * tumour seed and the coefficients of the mass-effect, infiltration and
 * contrast-enhancement stages.
 *
 * Created with defaults by New() or by the parameter file reader. Elasticity
 * pressures are given in kPa here; the driver converts them to MPa.
 */
class DuzidIdeulationParameters : public itk::Object
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(DuzidIdeulationParameters);

  using Self = DuzidIdeulationParameters;
  using Superclass = itk::Object;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(DuzidIdeulationParameters, itk::Object);

  /** True when every value can drive a run: names and paths given, counts and
   * coefficients non-negative, a positive time step, and a data set name that
   * keeps the outputs inside the output directory. */
  virtual bool CheckValues();

  /** The readable listing of every value, one per line. */
  virtual void PrintParameters(std::ostream & os);

  quellixParameterGetMacro(DatasetName, std::string);
  quellixParameterSetMacro(DatasetName, std::string);
  quellixParameterGetMacro(InputDirectory, std::string);
  quellixParameterSetMacro(InputDirectory, std::string);
  quellixParameterGetMacro(OutputDirectory, std::string);
  quellixParameterSetMacro(OutputDirectory, std::string);
  quellixParameterGetMacro(DeformationSeedFileName, std::string);
  quellixParameterSetMacro(DeformationSeedFileName, std::string);
  quellixParameterGetMacro(ContrastEnhancementType, std::string);
  quellixParameterSetMacro(ContrastEnhancementType, std::string);
  quellixParameterGetMacro(DeformationIterations, int);
  quellixParameterSetMacro(DeformationIterations, int);
  quellixParameterGetMacro(DeformationInitialPressure, double);
  quellixParameterSetMacro(DeformationInitialPressure, double);
  quellixParameterGetMacro(DeformationKappa, double);
  quellixParameterSetMacro(DeformationKappa, double);
  quellixParameterGetMacro(InfiltrationIterations, int);
  quellixParameterSetMacro(InfiltrationIterations, int);
  quellixParameterGetMacro(InfiltrationTimeStep, double);
  quellixParameterSetMacro(InfiltrationTimeStep, double);
  quellixParameterGetMacro(InfiltrationEarlyTime, double);
  quellixParameterSetMacro(InfiltrationEarlyTime, double);
  quellixParameterGetMacro(InfiltrationBodyForceCoefficient, double);
  quellixParameterSetMacro(InfiltrationBodyForceCoefficient, double);
  quellixParameterGetMacro(InfiltrationBodyForceIterations, int);
  quellixParameterSetMacro(InfiltrationBodyForceIterations, int);

  void SetUseQHull(bool useQHull) { m_UseQHull = useQHull; }
  bool GetUseQHull() const { return m_UseQHull; }

protected:
  DuzidIdeulationParameters() = default;
  ~DuzidIdeulationParameters() override = default;
  void PrintSelf(std::ostream & os, itk::Indent indent) const override;

private:
  std::string m_DatasetName{ "Vantrel" };
  std::string m_InputDirectory;
  std::string m_OutputDirectory;
  std::string m_DeformationSeedFileName;
  std::string m_ContrastEnhancementType{ "ring" };
  int         m_DeformationIterations{ 1 };
  double      m_DeformationInitialPressure{ 2.0 };
  double      m_DeformationKappa{ 100.0 };
  int         m_InfiltrationIterations{ 2 };
  double      m_InfiltrationTimeStep{ 0.5 };
  double      m_InfiltrationEarlyTime{ 0.5 };
  double      m_InfiltrationBodyForceCoefficient{ 1.0 };
  int         m_InfiltrationBodyForceIterations{ 1 };
  bool        m_UseQHull{ true };
};

#endif
