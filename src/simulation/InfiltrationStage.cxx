#include "common/Log.h"
#include "infiltration/TumorEdemaInfiltrationGenerator.h"
#include "simulation/OutputWriters.h"
#include "simulation/SimulationStages.h"

#include <memory>
#include <stdexcept>

InfiltrationResult
InfiltrationStage(const RunSettings & settings, HealthyBrainDataSet & data)
{
  DuzidIdeulationParameters * parameters = settings.Parameters;
  InfiltrationResult          result;

  zelLogMacro(<< "Estimating infiltration...\n");
  auto generator = std::make_unique<TumorEdemaInfiltrationGenerator>();
  generator->SetLabelImage(data.Labels);
  generator->SetInitialMesh(data.Mesh);
  generator->SetDTImage(data.Tensors);
  generator->SetUseQHull(parameters->GetUseQHull());
  generator->SetTimeStep(parameters->GetInfiltrationTimeStep());
  generator->SetInfiltrationIterations(parameters->GetInfiltrationIterations());
  generator->SetEarlyTime(parameters->GetInfiltrationEarlyTime());
  result.Infiltration = generator->ComputeInfiltration();
  result.EarlyInfiltration = generator->GetEarlyInfiltrationImage();
  if (!result.EarlyInfiltration)
  {
    // The start-up rejects early times that no step start reaches; this guards the invariant.
    throw std::runtime_error("Early infiltration time is invalid");
  }
  // The tensors were last needed for the element diffusion tensors of the
  // infiltration; the body-force deformation runs without them.
  generator->SetDTImage(nullptr);
  data.Tensors = nullptr;

  zelLogMacro(<< "Applying infiltration body forces...\n");
  generator->SetLambda(parameters->GetInfiltrationBodyForceCoefficient() * 0.001);
  generator->SetNumberOfIterations(static_cast<unsigned>(parameters->GetInfiltrationBodyForceIterations()));
  generator->SetBrainElasticity(0.000694, 0.4);
  generator->SetStiffTissueElasticity(0.2, 0.4);
  generator->Update();

  result.BodyForce.Field = generator->GetDeformationField();
  data.Mesh = generator->GetDeformedMesh();
  data.Labels = WarpLabels<HealthyBrainDataSet::LabelImageType>(data.Labels, result.BodyForce.Field);

  WriteImage(settings.OutputFile("_warped_labels2.mha"), data.Labels.GetPointer(), settings.Writer);
  WriteImage(settings.OutputFile("_def2.mha"), result.BodyForce.Field.GetPointer(), settings.Writer);
  // The inverse is an output only: the queue keeps it until it is written.
  WriteImage(settings.OutputFile("_def2_inverse.mha"), generator->GetInverseDeformationField().GetPointer(),
             settings.Writer);
  WriteProbabilityImage(settings.OutputFile("_infil.mha"), result.Infiltration, settings.Writer);
  WriteProbabilityImage(settings.OutputFile("_early_infil.mha"), result.EarlyInfiltration, settings.Writer);
  return result;
}
