#include "common/Log.h"
#include "enhancement/ContrastEnhancementFilter.h"
#include "simulation/OutputWriters.h"
#include "simulation/SimulationStages.h"

ProbabilityList
ContrastEnhancementStage(const RunSettings & settings, const ProbabilityList & tissue,
                         HealthyBrainDataSet::FloatImageType * vessel)
{
  zelLogMacro(<< "Simulating contrast enhancement in T1...\n");
  auto filter = ContrastEnhancementFilter::New();
  filter->SetMode(settings.ContrastEnhancementMode);
  filter->SetInputProbabilities(tissue);
  filter->SetVesselProbability(vessel);
  filter->Update();
  ProbabilityList enhanced = filter->GetOutputProbabilities();
  for (unsigned k = 0; k < enhanced.GetSize(); ++k)
  {
    WriteProbabilityImage(settings.OutputFile("_enh_prob" + std::to_string(k + 1) + ".mha"), enhanced[k],
                          settings.Writer);
  }
  return enhanced;
}
