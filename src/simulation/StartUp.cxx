#include "simulation/StartUp.h"

#include "common/Log.h"
#include "common/MersenneTwister.h"
#include "simulation/MakeDirectory.h"
#include "simulation/OutputWriters.h"
#include "xmlio/ParameterFile.h"

#include <itkConfigure.h>
#include <itkOutputWindow.h>
#include <itkTextOutput.h>
#include <itksys/SystemTools.hxx>

#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace
{
std::string
WithTrailingSlash(std::string path)
{
  if (path.empty() || path.back() != '/')
  {
    path += '/';
  }
  return path;
}

void
LogBanner()
{
  zelLogMacro(<< "Quellix\n");
  zelLogMacro(<< "========================================\n");
  zelLogMacro(<< "\n");
  zelLogMacro(<< "Version " << QUELLIX_VERSION << "\n");
  zelLogMacro(<< "Program compiled on: " << __DATE__ << "\n");
  zelLogMacro(<< "\n");
  zelLogMacro(<< "Using ITK version " << ITK_VERSION_MAJOR << "." << ITK_VERSION_MINOR << "." << ITK_VERSION_PATCH
              << "\n");
  zelLogMacro(<< "\n");
}

/** The early snapshot is taken at the start of the first infiltration step
 * whose time reaches the early time. The step times are accumulated by
 * addition exactly as the time loop does, so a time after the start of the
 * last step (which would leave the run without a snapshot) is rejected here,
 * before any stage has spent its time. */
void
CheckEarlyTime(DuzidIdeulationParameters * parameters)
{
  const int    steps = parameters->GetInfiltrationIterations();
  const double timeStep = parameters->GetInfiltrationTimeStep();
  const double earlyTime = parameters->GetInfiltrationEarlyTime();
  const double endTime = static_cast<double>(steps) * timeStep;
  double       t = 0.0;
  bool         snapshotTaken = false;
  for (int step = 0; step < steps && !snapshotTaken; ++step)
  {
    snapshotTaken = earlyTime <= t;
    t += timeStep;
  }
  if (!(earlyTime < endTime) || !snapshotTaken)
  {
    throw std::runtime_error("Early infiltration time is invalid");
  }
}
} // namespace

int
ContrastEnhancementModeOf(const std::string & type)
{
  if (itksys::SystemTools::Strucmp(type.c_str(), "none") == 0)
  {
    return 2;
  }
  if (itksys::SystemTools::Strucmp(type.c_str(), "ring") == 0)
  {
    return 0;
  }
  if (itksys::SystemTools::Strucmp(type.c_str(), "uniform") == 0)
  {
    return 1;
  }
  throw std::runtime_error("Unknown contrast enhancement mode");
}

bool
StartUp(DuzidIdeulationParameters * parameters, RunSettings & settings)
{
  if (!parameters->CheckValues())
  {
    throw std::runtime_error("Invalid parameter values");
  }
  itk::OutputWindow::SetInstance(itk::TextOutput::New());

  // Every random number of the run comes from these two seeds.
  std::srand(542948474);
  MersenneTwister::GetGlobalInstance()->Seed(87584359U);

  settings.Parameters = parameters;
  settings.OutputDirectory = WithTrailingSlash(parameters->GetOutputDirectory());
  if (!MakeDirectory(settings.OutputDirectory))
  {
    return false;
  }

  const std::string datasetName = parameters->GetDatasetName();
  WriteParameterCopy(settings.OutputDirectory + datasetName + ".xml", parameters);

  Log * log = Log::GetInstance();
  log->SetEchoFlag(true);
  log->SetOutputFileName((settings.OutputDirectory + "quellix_" + datasetName + ".log").c_str());

  LogBanner();
  parameters->PrintParameters(std::cout);
  parameters->PrintParameters(log->GetFileStream());
  zelLogMacro(<< "\n");

  settings.InputDirectory = WithTrailingSlash(parameters->GetInputDirectory());

  CheckEarlyTime(parameters);
  if (!(parameters->GetDeformationKappa() > 0.0))
  {
    throw std::runtime_error("Deformation kappa must be > 0");
  }
  settings.ContrastEnhancementMode = ContrastEnhancementModeOf(parameters->GetContrastEnhancementType());
  return true;
}
