#include "common/HeapMemory.h"
#include "common/Log.h"
#include "infiltration/TumorEdemaInfiltrationGenerator.h"
#include "simulation/OutputWriters.h"
#include "simulation/SimulationStages.h"

#include <memory>
#include <stdexcept>

namespace
{
HealthyBrainDataSet::TensorImageType::Pointer
ScaledGrayMatterTensors(const HealthyBrainDataSet::TensorImageType * tensors,
                        const HealthyBrainDataSet::LabelImageType * labels, double factor)
{
  auto scaled = HealthyBrainDataSet::TensorImageType::New();
  scaled->CopyInformation(tensors);
  scaled->SetRegions(tensors->GetLargestPossibleRegion());
  scaled->Allocate();
  const auto *          in = tensors->GetBufferPointer();
  auto *                out = scaled->GetBufferPointer();
  const unsigned char * label = labels->GetBufferPointer();
  const std::size_t     count = tensors->GetLargestPossibleRegion().GetNumberOfPixels();
  for (std::size_t i = 0; i < count; ++i)
  {
    out[i] = in[i];
    if (label[i] == 2)
    {
      out[i] /= 1.0 / factor;
    }
  }
  return scaled;
}
} // namespace

InfiltrationResult
InfiltrationStage(const RunSettings & settings, HealthyBrainDataSet & data)
{
  DuzidIdeulationParameters * parameters = settings.Parameters;
  InfiltrationResult          result;

  zelLogMacro(<< "Estimating infiltration...\n");
  auto generator = std::make_unique<TumorEdemaInfiltrationGenerator>();
  generator->SetLabelImage(data.Labels);
  generator->SetInitialMesh(data.Mesh);
  const ModelRefinements & refinements = parameters->GetRefinements();
  if (refinements.GrayMatterInfiltration)
  {
    // Tumour cells migrate along the fibre tracts of white matter and far more
    // slowly through the cortex and deep nuclei: vasogenic edema follows the
    // white matter and spares the cortex. The tensors of gray matter are
    // scaled for the infiltration only; the written tensor image keeps them.
    data.Tensors = ScaledGrayMatterTensors(data.Tensors, data.Labels, *refinements.GrayMatterInfiltration);
  }
  // The tensors are read once, for the elements' diffusion tensors: the
  // generator holds the last reference and lets go of it right after.
  generator->SetDTImage(data.Tensors);
  generator->SetReleaseDTImage(true);
  data.Tensors = nullptr;
  generator->SetUseQHull(parameters->GetUseQHull());
  generator->SetTimeStep(parameters->GetInfiltrationTimeStep());
  generator->SetInfiltrationIterations(parameters->GetInfiltrationIterations());
  generator->SetEarlyTime(parameters->GetInfiltrationEarlyTime());
  generator->SetPrepareDeformationMesh(true);
  result.Infiltration = generator->ComputeInfiltration();
  result.EarlyInfiltration = generator->GetEarlyInfiltrationImage();
  if (!result.EarlyInfiltration)
  {
    // The start-up rejects early times that no step start reaches; this guards the invariant.
    throw std::runtime_error("Early infiltration time is invalid");
  }
  // The infiltration's rasters and smoothing left freed blocks in the heap;
  // the deformation's fields are too large to be served from them.
  ReturnFreedHeapMemory();

  zelLogMacro(<< "Applying infiltration body forces...\n");
  generator->SetLambda(parameters->GetInfiltrationBodyForceCoefficient() * 0.001);
  generator->SetNumberOfIterations(static_cast<unsigned>(parameters->GetInfiltrationBodyForceIterations()));
  generator->SetBrainElasticity(0.000694, 0.4);
  ApplyMechanicsRefinements(parameters->GetRefinements(), *generator);
  generator->Update();

  result.BodyForce.Field = generator->GetDeformationField();
  data.Mesh = generator->GetDeformedMesh();
  data.Labels = WarpLabels<HealthyBrainDataSet::LabelImageType>(data.Labels, result.BodyForce.Field);

  WriteImage(settings.OutputFile("_warped_labels2.mha"), data.Labels.GetPointer(), settings.Writer);
  WriteImage(settings.OutputFile("_def2.mha"), result.BodyForce.Field.GetPointer(), settings.Writer);
  // The inverse is an output only: the queue keeps it until it is written.
  WriteImage(settings.OutputFile("_def2_inverse.mha"), generator->GetInverseDeformationField().GetPointer(),
             settings.Writer, FileWriteQueue::Preparation::Early);
  WriteProbabilityImage(settings.OutputFile("_infil.mha"), result.Infiltration, settings.Writer);
  WriteProbabilityImage(settings.OutputFile("_early_infil.mha"), result.EarlyInfiltration, settings.Writer);
  return result;
}
