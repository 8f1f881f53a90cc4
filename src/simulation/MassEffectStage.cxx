#include "common/Log.h"
#include "masseffect/TumorMassEffectGenerator.h"
#include "simulation/OutputWriters.h"
#include "simulation/SimulationStages.h"

#include <memory>

void
PrepareLabels(HealthyBrainDataSet::LabelImageType * labels, const HealthyBrainDataSet::LabelImageType * seed)
{
  unsigned char * const       label = labels->GetBufferPointer();
  const unsigned char * const mark = seed->GetBufferPointer();
  const std::size_t           count = labels->GetPixelContainer()->Size();
  for (std::size_t i = 0; i < count; ++i)
  {
    if (label[i] >= 5)
    {
      zelLogMacro(<< ">->->- WARNING: read label value " << static_cast<int>(label[i]) << "\n");
    }
    if (mark[i] != 0)
    {
      label[i] = 5;
    }
  }
}

DeformationFields
MassEffectStage(const RunSettings & settings, HealthyBrainDataSet & data)
{
  zelLogMacro(<< "Mass effect simulation...\n");
  PrepareLabels(data.Labels, data.Seed);

  DuzidIdeulationParameters * parameters = settings.Parameters;
  auto                        generator = std::make_unique<TumorMassEffectGenerator>();
  generator->SetBrainElasticity(0.000694, 0.4);
  generator->SetStiffTissueElasticity(0.2, 0.4);
  generator->SetKappa(parameters->GetDeformationKappa());
  generator->SetLabelImage(data.Labels);
  generator->SetInitialMesh(data.Mesh);
  generator->SetNumberOfIterations(static_cast<unsigned>(parameters->GetDeformationIterations()));
  generator->SetInitialPressure(parameters->GetDeformationInitialPressure() * 0.001);
  generator->SetUseQHull(parameters->GetUseQHull());
  generator->Update();

  DeformationFields fields;
  fields.Field = generator->GetDeformationField();
  fields.Inverse = generator->GetInverseDeformationField();
  data.Mesh = generator->GetDeformedMesh();

  data.Labels = WarpLabels<HealthyBrainDataSet::LabelImageType>(data.Labels, fields.Field);

  WriteImage(settings.OutputFile("_warped_labels1.mha"), data.Labels.GetPointer(), settings.Writer);
  WriteImage(settings.OutputFile("_def1.mha"), fields.Field.GetPointer(), settings.Writer);
  WriteImage(settings.OutputFile("_def1_inverse.mha"), fields.Inverse.GetPointer(), settings.Writer);
  return fields;
}
