#ifndef quellix_xmlio_DuzidIdeulationParameters_h
#define quellix_xmlio_DuzidIdeulationParameters_h

#include "common/ToolkitObjectMacros.h"
#include "xmlio/ModelRefinements.h"

#include <itkObject.h>
#include <itkObjectFactory.h>

#include <ostream>
#include <string>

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
   * keeps the outputs inside the output directory and holds no control
   * characters. */
  virtual bool CheckValues();

  /** The readable listing of every value, one per line. */
  virtual void PrintParameters(std::ostream & os);

  zelGetConstMacro(DatasetName, std::string);
  zelSetMacro(DatasetName, std::string);
  zelGetConstMacro(InputDirectory, std::string);
  zelSetMacro(InputDirectory, std::string);
  zelGetConstMacro(OutputDirectory, std::string);
  zelSetMacro(OutputDirectory, std::string);
  zelGetConstMacro(DeformationSeedFileName, std::string);
  zelSetMacro(DeformationSeedFileName, std::string);
  zelGetConstMacro(ContrastEnhancementType, std::string);
  zelSetMacro(ContrastEnhancementType, std::string);
  zelGetConstMacro(DeformationIterations, int);
  zelSetMacro(DeformationIterations, int);
  zelGetConstMacro(DeformationInitialPressure, double);
  zelSetMacro(DeformationInitialPressure, double);
  zelGetConstMacro(DeformationKappa, double);
  zelSetMacro(DeformationKappa, double);
  zelGetConstMacro(InfiltrationIterations, int);
  zelSetMacro(InfiltrationIterations, int);
  zelGetConstMacro(InfiltrationTimeStep, double);
  zelSetMacro(InfiltrationTimeStep, double);
  zelGetConstMacro(InfiltrationEarlyTime, double);
  zelSetMacro(InfiltrationEarlyTime, double);
  zelGetConstMacro(InfiltrationBodyForceCoefficient, double);
  zelSetMacro(InfiltrationBodyForceCoefficient, double);
  zelGetConstMacro(InfiltrationBodyForceIterations, int);
  zelSetMacro(InfiltrationBodyForceIterations, int);

  void SetUseQHull(bool useQHull) { m_UseQHull = useQHull; }
  bool GetUseQHull() const { return m_UseQHull; }

  /** When set, the run also writes a fluid-attenuated T2 (FLAIR) image. */
  void SetSynthesizeFLAIR(bool synthesizeFLAIR) { m_SynthesizeFLAIR = synthesizeFLAIR; }
  bool GetSynthesizeFLAIR() const { return m_SynthesizeFLAIR; }

  /** When set, the run also writes the MR images of the data set's own healthy
   * brain, undeformed and without tumour: the registration counterpart of the
   * tumour-bearing images. */
  void SetSynthesizeHealthy(bool synthesizeHealthy) { m_SynthesizeHealthy = synthesizeHealthy; }
  bool GetSynthesizeHealthy() const { return m_SynthesizeHealthy; }

  /** The optional refinements of the model (all absent by default). */
  const ModelRefinements & GetRefinements() const { return m_Refinements; }
  ModelRefinements &       GetRefinements() { return m_Refinements; }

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
  bool        m_SynthesizeFLAIR{ false };
  bool        m_SynthesizeHealthy{ false };

  ModelRefinements m_Refinements;
};

#endif
