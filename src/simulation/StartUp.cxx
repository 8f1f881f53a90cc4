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

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

/** Output file names are the data set name and a suffix of up to 19
 * characters; this leaves room for them and for temporary names within the
 * 255 bytes a file name may have on the usual file systems. */
constexpr std::size_t LongestDatasetName = 200;

/** The checks that need the element's name in their message; CheckValues
 * answers only yes or no. */
void
CheckNamedValues(DuzidIdeulationParameters * parameters)
{
  const std::string name = parameters->GetDatasetName();
  for (char c : name)
  {
    const auto code = static_cast<unsigned char>(c);
    if (code < 0x20 || code == 0x7f)
    {
      throw std::runtime_error("Invalid parameter value: dataset-name holds the control character " +
                               std::to_string(code) + "; it names the output files and must be printable");
    }
  }
  if (name.size() > LongestDatasetName)
  {
    throw std::runtime_error("Invalid parameter value: dataset-name is " + std::to_string(name.size()) +
                             " characters long; the output file names made from it would be too long for the "
                             "file system (at most " + std::to_string(LongestDatasetName) + " characters)");
  }
  const struct
  {
    const char * element;
    double       value;
  } numbers[] = {
    { "deformation-initial-pressure", parameters->GetDeformationInitialPressure() },
    { "deformation-kappa", parameters->GetDeformationKappa() },
    { "infiltration-time-step", parameters->GetInfiltrationTimeStep() },
    { "infiltration-early-time", parameters->GetInfiltrationEarlyTime() },
    { "infiltration-body-force-coefficient", parameters->GetInfiltrationBodyForceCoefficient() },
  };
  for (const auto & number : numbers)
  {
    if (std::isinf(number.value))
    {
      std::ostringstream text;
      text << "Invalid parameter value: " << number.element << " is " << number.value << "; it must be finite";
      throw std::runtime_error(text.str());
    }
  }
}

/** Holds an exclusive lock on "quellix_<name>.lock" in the output directory
 * for the rest of the process, so that a second run into the same directory
 * with the same data set name cannot interleave its outputs with this run's.
 * The lock goes with the process, also when it is killed; the file is removed
 * when the process ends normally. */
class RunLock
{
public:
  ~RunLock() { Release(); }

  void Release()
  {
    if (m_Descriptor >= 0)
    {
      ::unlink(m_Path.c_str());
      ::close(m_Descriptor);
      m_Descriptor = -1;
    }
  }

  /** Takes the lock of this directory and name, releasing one held before. */
  void Take(const std::string & directory, const std::string & datasetName)
  {
    Release();
    const std::string path = directory + "quellix_" + datasetName + ".lock";
    // A run that ends removes its lock file; one that opened the file just
    // before may then hold a lock on a file no longer in the directory, so
    // the lock counts only when the name still leads to the locked file.
    for (int attempt = 0; attempt < 100; ++attempt)
    {
      const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (descriptor < 0)
      {
        throw std::runtime_error("Cannot create the lock file " + path + ": " + std::strerror(errno));
      }
      if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0)
      {
        const int error = errno;
        ::close(descriptor);
        if (error == EWOULDBLOCK)
        {
          throw std::runtime_error("Another run with the dataset name " + datasetName +
                                   " is writing into the output directory " + directory +
                                   " (it holds " + path + "); wait for it to end or choose another directory or name");
        }
        throw std::runtime_error("Cannot lock " + path + ": " + std::strerror(error));
      }
      struct stat locked;
      struct stat named;
      if (::fstat(descriptor, &locked) == 0 && ::stat(path.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
          locked.st_ino == named.st_ino)
      {
        m_Path = path;
        m_Descriptor = descriptor;
        return;
      }
      ::close(descriptor);
    }
    throw std::runtime_error("Cannot lock " + path + ": it keeps being replaced");
  }

private:
  std::string m_Path;
  int         m_Descriptor{ -1 };
};

/** The early snapshot is taken at the start of the first infiltration step
 * whose time reaches the early time; an early time at or below 0 (any finite
 * negative one too) gives the snapshot at t = 0, before the first step. The step times are accumulated by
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
  CheckNamedValues(parameters);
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
  static RunLock lock;
  lock.Take(settings.OutputDirectory, datasetName);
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
