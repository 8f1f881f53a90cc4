#include "simulation/RunSimulation.h"

#include "common/Log.h"
#include "simulation/LoadDataSet.h"
#include "simulation/RunSettings.h"
#include "simulation/SimulationStages.h"
#include "simulation/StartUp.h"
#include "simulation/Timer.h"

namespace
{
void
LogTimingLine(Timer & timer)
{
  timer.Stop();
  zelLogMacro(<< "All simulation processes took " << timer.GetHours() << " hours, ");
  zelLogMacro(<< timer.GetMinutes() << " minutes, ");
  zelLogMacro(<< timer.GetSeconds() << " seconds\n");
}
} // namespace

int
RunSimulation(DuzidIdeulationParameters::Pointer parameters)
{
  Timer       timer;
  RunSettings settings;
  if (!StartUp(parameters.GetPointer(), settings))
  {
    return -1;
  }

  HealthyBrainDataSet     data = LoadDataSet(settings);
  const DeformationFields massEffect = MassEffectStage(settings, data);
  TensorStage(settings, data, massEffect);
  InfiltrationResult infiltration = InfiltrationStage(settings, data);

  HealthyBrainDataSet::FloatImageType::Pointer vessel;
  const ProbabilityList tissue = ProbabilityStage(settings, data, massEffect, infiltration, vessel);
  const ProbabilityList enhanced = ContrastEnhancementStage(settings, tissue, vessel);
  MRSynthesisStage(settings, data, tissue, enhanced);

  LogTimingLine(timer);
  return 0;
}
