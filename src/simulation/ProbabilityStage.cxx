#include "common/ImageOnGrid.h"
#include "common/Log.h"
#include "common/ParallelBlocks.h"
#include "common/SmoothStep.h"
#include "simulation/LoadDataSet.h"
#include "simulation/OutputWriters.h"
#include "simulation/ProbabilityUpdate.h"
#include "simulation/SimulationStages.h"

ProbabilityList
ProbabilityStage(const RunSettings & settings, const HealthyBrainDataSet & data, const DeformationFields & massEffect,
                 InfiltrationResult & infiltration, HealthyBrainDataSet::FloatImageType::Pointer & vessel)
{
  zelLogMacro(<< "Computing probabilities...\n");
  // The run drops the healthy probabilities during the long stages; their
  // files are small and quick to read again.
  const ProbabilityList healthy = data.Probabilities.GetSize() ? data.Probabilities : ReadProbabilities(data);
  // A dense tumour ends in a steep front (a travelling wave of proliferation
  // and migration), not in the gentle slope of diffusion alone: the front
  // refinement steepens the early infiltration, which becomes the tumour class.
  HealthyBrainDataSet::FloatImageType::Pointer early = infiltration.EarlyInfiltration;
  if (const auto & front = settings.Parameters->GetRefinements().TumourFront)
  {
    early = CreateImageOnGrid<HealthyBrainDataSet::FloatImageType>(infiltration.EarlyInfiltration.GetPointer(), 0.0f);
    const float * const in = infiltration.EarlyInfiltration->GetBufferPointer();
    float * const       out = early->GetBufferPointer();
    const double        level = (*front)[0], width = (*front)[1];
    ParallelBlocks(early->GetPixelContainer()->Size(), [=](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i)
      {
        out[i] = static_cast<float>(SmoothStep(in[i], level, width));
      }
    });
  }
  ProbabilityList tissue = ProbabilityUpdate::ComputeTissue(healthy, data.Seed, massEffect.Field,
                                                            infiltration.BodyForce.Field, infiltration.Infiltration,
                                                            early);
  for (unsigned k = 0; k < tissue.GetSize(); ++k)
  {
    WriteProbabilityImage(settings.OutputFile("_prob" + std::to_string(k + 1) + ".mha"), tissue[k], settings.Writer);
  }

  zelLogMacro(<< "Warping p(vessel)...\n");
  vessel = ProbabilityUpdate::WarpVessel(healthy[healthy.GetSize() - 1], massEffect.Field,
                                         infiltration.BodyForce.Field);
  return tissue;
}
