/*
 * Builds paths for the stages; InputFile only concatenates, so InputDirectory must already carry
 * the slash StartUp adds.
 */
#include "simulation/RunSettings.h"

#include "simulation/OutputWriters.h"

std::string
RunSettings::OutputFile(const std::string & suffix) const
{
  return OutputFileName(OutputDirectory, Parameters->GetDatasetName(), suffix);
}

std::string
RunSettings::InputFile(const std::string & relativePath) const
{
  return InputDirectory + relativePath;
}
