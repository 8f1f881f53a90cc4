// quellix-phantom: writes the built-in synthetic healthy-brain data set.
#include "common/ToolkitErrorMessage.h"
#include "dataset/CommandLineValue.h"
#include "phantom/BrainPhantomGenerator.h"
#include "xmlio/ParameterProfile.h"

#include <iostream>
#include <string>

namespace
{
const char * const Program = "quellix-phantom";

void
PrintUsage(std::ostream & os)
{
  os << "Usage: " << Program << " [--preset small|standard] [--seed N] [--profile spec|visible|glioblastoma] <directory>\n"
     << "\n"
     << "Creates <directory> and writes a synthetic healthy-brain data set into it: mesh.vtk,\n"
     << "labels.mha, p_white.mha, p_gray.mha, p_csf.mha, p_vessel.mha, dti.mha, the textures\n"
     << "folder, a tumour seed (tumor_seed.mha) and params.xml, which runs quellix as it is.\n"
     << "\n"
     << "  --preset standard  1 mm voxels, 160 x 192 x 160 (default)\n"
     << "  --preset small     2 mm voxels, 80 x 96 x 80, for quick runs and tests\n"
     << "  --seed N           random seed of the folding, textures and seed position\n"
     << "                     (0 to 4294967295, default 1); the same preset and seed\n"
     << "                     give byte-identical files\n"
     << "  --profile spec     params.xml with the simulator's default coefficients (default)\n"
     << "  --profile visible  params.xml tuned for a tumour that reads as a high-grade\n"
     << "                     glioma: visible displacement, an edema halo, a ring\n"
     << "  --profile glioblastoma  params.xml with the model refinements and a lobulated\n"
     << "                     15 mm seed, for cases within the range of real glioblastomas\n"
     << "  --profile-elements NAME  prints the model-refinement elements of the profile\n"
     << "                     NAME (one XML element a line; none for spec and visible)\n"
     << "  --help             this text\n"
     << "\n"
     << "Example:\n"
     << "  " << Program << " --preset small /tmp/phantom && quellix /tmp/phantom/params.xml\n";
}

int
Fail(const std::string & message)
{
  std::cerr << Program << ": " << message << "\n"
            << "Try '" << Program << " --help'.\n";
  return 1;
}

} // namespace

int
main(int argc, char * argv[])
{
  std::string preset = "standard";
  uint32_t    seed = 1;
  std::string profile = "spec";
  std::string directory;
  for (int i = 1; i < argc; ++i)
  {
    const std::string argument = argv[i];
    std::string       value;
    const bool        hasValue = i + 1 < argc;
    if (argument == "--help" || argument == "-h")
    {
      PrintUsage(std::cout);
      return 0;
    }
    if (argument == "--profile-elements")
    {
      if (!hasValue || !IsParameterProfile(argv[i + 1]))
      {
        return Fail("--profile-elements needs a profile name (" + ParameterProfileList() + ")");
      }
      auto parameters = DuzidIdeulationParameters::New();
      ApplyParameterProfile(argv[i + 1], parameters);
      parameters->GetRefinements().Write(std::cout);
      return 0;
    }
    if (argument == "--preset" || argument.rfind("--preset=", 0) == 0)
    {
      if (argument == "--preset" && !hasValue)
      {
        return Fail("--preset needs a value (small or standard)");
      }
      preset = argument == "--preset" ? argv[++i] : argument.substr(9);
      PhantomGrid grid;
      if (!PhantomGrid::FromPreset(preset, grid))
      {
        return Fail("unknown preset \"" + preset + "\" (use small or standard)");
      }
      continue;
    }
    if (argument == "--seed" || argument.rfind("--seed=", 0) == 0)
    {
      if (argument == "--seed" && !hasValue)
      {
        return Fail("--seed needs a value");
      }
      value = argument == "--seed" ? argv[++i] : argument.substr(7);
      if (!CommandLineValue::ParseSeed(value, seed))
      {
        return Fail("invalid seed \"" + value + "\" (an integer from 0 to 4294967295)");
      }
      continue;
    }
    if (argument == "--profile" || argument.rfind("--profile=", 0) == 0)
    {
      if (argument == "--profile" && !hasValue)
      {
        return Fail("--profile needs a value (spec, visible or glioblastoma)");
      }
      profile = argument == "--profile" ? argv[++i] : argument.substr(10);
      if (!IsParameterProfile(profile))
      {
        return Fail("unknown profile \"" + profile + "\" (use spec, visible or glioblastoma)");
      }
      continue;
    }
    if (!argument.empty() && argument[0] == '-')
    {
      return Fail("unknown option " + argument);
    }
    if (!directory.empty())
    {
      return Fail("more than one directory given: " + directory + " and " + argument);
    }
    directory = argument;
  }
  if (directory.empty())
  {
    return Fail("missing <directory> argument");
  }

  try
  {
    auto generator = BrainPhantomGenerator::New();
    generator->SetPreset(preset);
    generator->SetSeed(seed);
    generator->SetProfile(profile);
    generator->SetOutputDirectory(directory);
    generator->SetProgressCallback([](const std::string & line) { std::cout << line << std::endl; });
    generator->Update();
  }
  catch (const itk::ExceptionObject & e)
  {
    std::cerr << Program << ": " << ToolkitErrorMessage(e) << "\n";
    return 1;
  }
  catch (const std::exception & e)
  {
    std::cerr << Program << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
