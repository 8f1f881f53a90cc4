#include "common/Log.h"
#include "simulation/OutputWriters.h"
#include "simulation/ProbabilityUpdate.h"
#include "simulation/SimulationStages.h"

ProbabilityList
ProbabilityStage(const RunSettings & settings, const HealthyBrainDataSet & data, const DeformationFields & massEffect,
                 InfiltrationResult & infiltration, HealthyBrainDataSet::FloatImageType::Pointer & vessel)
{
  zelLogMacro(<< "Computing probabilities...\n");
  ProbabilityList tissue =
    ProbabilityUpdate::ComputeTissue(data.Probabilities, data.Seed, massEffect.Field, infiltration.BodyForce.Field,
                                     infiltration.Infiltration, infiltration.EarlyInfiltration);
  for (unsigned k = 0; k < tissue.GetSize(); ++k)
  {
    WriteProbabilityImage(settings.OutputFile("_prob" + std::to_string(k + 1) + ".mha"), tissue[k], settings.Writer);
  }

  zelLogMacro(<< "Warping p(vessel)...\n");
  vessel = ProbabilityUpdate::WarpVessel(data.Probabilities[data.Probabilities.GetSize() - 1], massEffect.Field,
                                         infiltration.BodyForce.Field);
  return tissue;
}
