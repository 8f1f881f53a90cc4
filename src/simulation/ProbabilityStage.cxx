#include "common/Log.h"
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
  ProbabilityList       tissue =
    ProbabilityUpdate::ComputeTissue(healthy, data.Seed, massEffect.Field, infiltration.BodyForce.Field,
                                     infiltration.Infiltration, infiltration.EarlyInfiltration);
  for (unsigned k = 0; k < tissue.GetSize(); ++k)
  {
    WriteProbabilityImage(settings.OutputFile("_prob" + std::to_string(k + 1) + ".mha"), tissue[k], settings.Writer);
  }

  zelLogMacro(<< "Warping p(vessel)...\n");
  vessel = ProbabilityUpdate::WarpVessel(healthy[healthy.GetSize() - 1], massEffect.Field,
                                         infiltration.BodyForce.Field);
  return tissue;
}
