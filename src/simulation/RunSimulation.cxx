#include "simulation/RunSimulation.h"

#include "common/FileWriteQueue.h"
#include "common/HeapMemory.h"
#include "common/Log.h"
#include "common/SafeFileWrite.h"
#include "simulation/HealthyVesselEnhancement.h"
#include "simulation/LoadDataSet.h"
#include "simulation/ProbabilityUpdate.h"
#include "simulation/RunSettings.h"
#include "simulation/SimulationStages.h"
#include "simulation/StageTimings.h"
#include "simulation/StartUp.h"
#include "simulation/Timer.h"

#include <itkMultiThreaderBase.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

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

/** Closes a stage's timing row; a write of an earlier stage that failed in
 * the meantime ends the run here. */
void
EndStage(StageTimings & timings, FileWriteQueue & writer, const char * stage)
{
  writer.ThrowIfFailed();
  timings.EndStage(stage);
}

void
WriteTextFile(const std::string & fileName, const std::string & text)
{
  WriteFileSafely(fileName, [&text](const std::string & partialName) {
    std::FILE * file = std::fopen(partialName.c_str(), "w");
    if (!file)
    {
      throw std::runtime_error(std::strerror(errno));
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed)
    {
      throw std::runtime_error(std::strerror(errno));
    }
  });
}
} // namespace

int
RunSimulation(DuzidIdeulationParameters::Pointer parameters)
{
  // Before any thread starts: the stages' worker threads and the writing
  // threads share two heaps, so that freed images are reused across them.
  LimitHeapArenas();
  Timer        timer;
  StageTimings timings;
  RunSettings  settings;
  if (!StartUp(parameters.GetPointer(), settings))
  {
    return -1;
  }
  timings.EndStage("startup");

  // Output files are compressed and stored on the queue's threads, committed
  // in the order the stages hand them over; the run waits for them before it
  // ends. One writing thread for every two workers (at most four): beside two
  // workers one keeps up with the stages.
  const unsigned workers = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  FileWriteQueue writer(std::min(4U, std::max(1U, workers / 2)));
  settings.Writer = &writer;

  HealthyBrainDataSet data = LoadDataSet(settings);
  data.Probabilities.Clear(); // read again by the probability stage, their only user
  EndStage(timings, writer, "loading");

  DeformationFields massEffect = MassEffectStage(settings, data);
  EndStage(timings, writer, "mass_effect");
  // The mass effect leaves its distance maps and mesh arrays freed in the
  // heap; the tensor warp's images are too large to be served from there, and
  // the infiltration that follows allocates afresh: the pages go back now.
  ReturnFreedHeapMemory();

  TensorStage(settings, data, massEffect); // releases the inverse field, which it reads last
  if (massEffect.CompressedField)
  {
    // Not read again before the probability stage, which restores it.
    massEffect.Field = nullptr;
  }
  EndStage(timings, writer, "tensors");
  ReturnFreedHeapMemory();

  InfiltrationResult infiltration = InfiltrationStage(settings, data);
  data.Tensors = nullptr;
  data.Labels = nullptr;
  data.Mesh = nullptr;
  EndStage(timings, writer, "infiltration");
  // The body-force deformation leaves its mesh arrays and rasters freed in
  // the heap; the fields this stage reads again and warps with are too large
  // to be served from there.
  ReturnFreedHeapMemory();

  HealthyBrainDataSet::FloatImageType::Pointer vessel;
  // The healthy twin's Gad image needs the field that moved the vessels.
  DisplacementFieldType::Pointer vesselField;
  ProbabilityList tissue = ProbabilityStage(settings, data, massEffect, infiltration, vessel, vesselField);
  data.Probabilities.Clear();
  data.Seed = nullptr;
  if (!settings.Parameters->GetSynthesizeHealthy())
  {
    vesselField = nullptr;
  }
  massEffect = DeformationFields();
  infiltration = InfiltrationResult();
  EndStage(timings, writer, "probabilities");

  ProbabilityList enhanced = ContrastEnhancementStage(settings, tissue, vessel);
  vessel = nullptr;
  EndStage(timings, writer, "contrast_enhancement");

  HealthyBrainDataSet::FloatImageType::Pointer healthyEnhancement;
  if (vesselField)
  {
    healthyEnhancement = HealthyVesselEnhancement::Compute(tissue[4], enhanced[4], enhanced[5], vesselField);
    vesselField = nullptr;
  }
  MRSynthesisStage(settings, data, tissue, enhanced, healthyEnhancement);
  writer.Wait();
  timings.EndStage("mr_synthesis");

  WriteTextFile(settings.OutputFile("_timings.tsv"), timings.Table());
  LogTimingLine(timer);
  return 0;
}
