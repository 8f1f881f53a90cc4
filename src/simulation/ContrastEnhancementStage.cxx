/*
 * Runs the contrast enhancement filter on the tissue probabilities, applies the optional
 * refinements, writes one image per resulting class and returns the list. The files are written
 * last, so they hold the same refined maps that the caller receives.
 */
#include "common/Log.h"
#include "enhancement/ContrastEnhancementFilter.h"
#include "simulation/EnhancementRim.h"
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
  filter = nullptr;
  // Each refinement runs only when its setting is present. The confinement works on the result of
  // the rim step, so their order matters. Both read tissue[4], so the list needs at least five
  // entries.
  if (const auto & rim = settings.Parameters->GetRefinements().EnhancementRim)
  {
    EnhancementRim::Apply(enhanced, tissue[4], vessel, (*rim)[0], (*rim)[1]);
  }
  if (const auto & share = settings.Parameters->GetRefinements().EnhancementTumourShare)
  {
    EnhancementRim::ConfineToDenseTumour(enhanced, tissue[4], vessel, (*share)[0], (*share)[1]);
  }
  for (unsigned k = 0; k < enhanced.GetSize(); ++k)
  {
    // File numbers start at 1: the map at index 0 goes to "_enh_prob1.mha".
    WriteProbabilityImage(settings.OutputFile("_enh_prob" + std::to_string(k + 1) + ".mha"), enhanced[k],
                          settings.Writer);
  }
  return enhanced;
}
