/*
 * Runs the mass effect step: it marks the seed in the label image, lets the generator deform the
 * mesh, and warps the labels with the resulting field. The data set is changed in place, so later
 * stages find the deformed mesh and warped labels in it. The forward and inverse fields go back to
 * the caller, together with what the writers return for recovering the one and noticing the
 * release of the other.
 */
#include "common/Log.h"
#include "masseffect/TumorMassEffectGenerator.h"
#include "simulation/OutputWriters.h"
#include "simulation/SimulationStages.h"

#include <memory>
#include <string>

// Writes label 5 wherever the seed is non-zero and reports labels that were already 5 or more.
// Those are only reported: outside the seed they keep their value. Both images are walked by one
// buffer index, so the seed needs the same grid as the labels.
void
PrepareLabels(HealthyBrainDataSet::LabelImageType * labels, const HealthyBrainDataSet::LabelImageType * seed)
{
  // A damaged label file can hold millions of such voxels: the first few are
  // listed one per line, the rest summed up in one line with the values seen.
  constexpr std::size_t       ListedVoxels = 10;
  unsigned char * const       label = labels->GetBufferPointer();
  const unsigned char * const mark = seed->GetBufferPointer();
  const std::size_t           count = labels->GetPixelContainer()->Size();
  std::size_t                 unexpected = 0;
  bool                        seen[256] = {};
  for (std::size_t i = 0; i < count; ++i)
  {
    // Tested before the seed is written, so a 5 set below is never counted as unexpected.
    if (label[i] >= 5)
    {
      if (unexpected < ListedVoxels)
      {
        zelLogMacro(<< ">->->- WARNING: read label value " << static_cast<int>(label[i]) << "\n");
      }
      seen[label[i]] = true;
      ++unexpected;
    }
    if (mark[i] != 0)
    {
      label[i] = 5;
    }
  }
  // With 12 such voxels, ten are listed and this line reports 2 further, 12 in all; with exactly
  // ten it stays silent. The values cover the listed voxels too.
  if (unexpected > ListedVoxels)
  {
    std::string values;
    for (int v = 5; v < 256; ++v)
    {
      // The separator is added only once something is in the string, so 5 and 9 give "5, 9".
      values += seen[v] ? (values.empty() ? "" : ", ") + std::to_string(v) : std::string();
    }
    zelLogMacro(<< ">->->- WARNING: read label values of 5 or more in " << unexpected - ListedVoxels
                << " further voxels (" << unexpected << " in all; values seen: " << values << ")\n");
  }
}

// The stiff tissue is set on every call, with 0.2 when no falx value is given. The CSF and solver
// setters are called only for given values, which leaves the generator's own settings in force
// otherwise.
void
ApplyMechanicsRefinements(const ModelRefinements & refinements, TumorMassEffectGenerator & generator)
{
  generator.SetStiffTissueElasticity(refinements.FalxElasticity.value_or(0.2), 0.4);
  if (const auto & csf = refinements.CSFElasticity)
  {
    generator.SetCSFElasticity((*csf)[0], (*csf)[1]);
  }
  if (const auto & solver = refinements.DeformationSolver)
  {
    generator.SetConjugateGradient(static_cast<unsigned>((*solver)[0]), (*solver)[1]);
  }
}

DisplacementFieldType::Pointer
DeformationFields::FieldOrRestored() const
{
  // CompressedField must be set once Field has been released. The restored field is not kept here,
  // so each such call restores it again.
  return Field ? Field : CompressedField->Restore();
}

DeformationFields
MassEffectStage(const RunSettings & settings, HealthyBrainDataSet & data)
{
  zelLogMacro(<< "Mass effect simulation...\n");
  // Must come before SetLabelImage, so that the generator works on labels that include the seed.
  PrepareLabels(data.Labels, data.Seed);

  DuzidIdeulationParameters * parameters = settings.Parameters;
  auto                        generator = std::make_unique<TumorMassEffectGenerator>();
  generator->SetBrainElasticity(0.000694, 0.4);
  ApplyMechanicsRefinements(parameters->GetRefinements(), *generator);
  generator->SetKappa(parameters->GetDeformationKappa());
  generator->SetLabelImage(data.Labels);
  generator->SetInitialMesh(data.Mesh);
  generator->SetNumberOfIterations(static_cast<unsigned>(parameters->GetDeformationIterations()));
  // The parameter is scaled by a thousandth: 5 is passed on as 0.005.
  generator->SetInitialPressure(parameters->GetDeformationInitialPressure() * 0.001);
  generator->SetUseQHull(parameters->GetUseQHull());
  // All inputs are set before this call, and the fields and mesh are fetched after it.
  generator->Update();

  DeformationFields fields;
  fields.Field = generator->GetDeformationField();
  fields.Inverse = generator->GetInverseDeformationField();
  data.Mesh = generator->GetDeformedMesh();

  // Replaces the labels the generator worked on, so the file written next holds the warped ones.
  data.Labels = WarpLabels<HealthyBrainDataSet::LabelImageType>(data.Labels, fields.Field);

  WriteImage(settings.OutputFile("_warped_labels1.mha"), data.Labels.GetPointer(), settings.Writer);
  // The field is read again only by the probability stage, after the long
  // infiltration: its compressed data (a fifth of its size) waits for it.
  fields.CompressedField = WriteImageKeptCompressed(settings.OutputFile("_def1.mha"), fields.Field.GetPointer(), settings.Writer);
  // The tensor warp reads the inverse next and drops it: the queue then holds it alone.
  fields.InverseReleased = WriteImageNoticingRelease(settings.OutputFile("_def1_inverse.mha"),
                                                     fields.Inverse.GetPointer(), settings.Writer,
                                                     FileWriteQueue::Preparation::Early);
  return fields;
}
