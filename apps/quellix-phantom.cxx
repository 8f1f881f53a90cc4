// quellix-phantom: writes the built-in synthetic healthy-brain data set.
#include "common/OptionReader.h"
#include "dataset/CommandFailure.h"
#include "phantom/BrainPhantomGenerator.h"
#include "xmlio/ParameterProfile.h"

#include <iostream>
#include <string>
#include <vector>

namespace
{
const char * const Program = "quellix-phantom";

void
PrintUsage(std::ostream & os)
{
  os << "Usage: " << Program << " [--preset small|standard] [--seed N] [--profile spec|visible|glioblastoma] [--force] <directory>\n"
     << "       " << Program << " --profile-elements NAME\n"
     << "\n"
     << "Creates <directory> and writes a synthetic healthy-brain data set into it: mesh.vtk,\n"
     << "labels.mha, p_white.mha, p_gray.mha, p_csf.mha, p_vessel.mha, dti.mha, the textures\n"
     << "folder, a tumour seed (tumor_seed.mha) and params.xml, which runs quellix as it is.\n"
     << "A directory that exists and is not empty is refused unless --force is given.\n"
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
     << "  --force            replace the contents of a non-empty directory (an earlier data\n"
     << "                     set and its run outputs are removed first)\n"
     << "  --help             this text\n"
     << "\n"
     << "Example:\n"
     << "  " << Program << " --preset small /tmp/phantom && quellix /tmp/phantom/params.xml\n";
}

} // namespace

// Normally writes a data set into one directory. With --profile-elements it prints part of a
// profile instead and ends before a directory is asked for.
int
main(int argc, char * argv[])
{
  // These are the values used when an option is absent; they are always passed to the generator,
  // so they take precedence over whatever it starts with. The help text names the same defaults
  // and has to be kept in step.
  std::string  preset = "standard";
  uint32_t     seed = 1;
  std::string  profile = "spec";
  // Empty means that the normal mode is wanted; a profile name here switches to printing.
  std::string  printElements;
  bool         force = false;
  OptionReader options(Program, PrintUsage);
  options.Flag("--force", [&force]() { force = true; })
    .Value("--preset",
           "--preset needs a value (small or standard)",
           [&preset](const std::string & value)
           {
             // The grid serves as a test of the name and is then dropped. The generator is given
             // the preset's name, not this grid.
             PhantomGrid grid;
             if (!PhantomGrid::FromPreset(value, grid))
             {
               throw OptionReader::Refusal("unknown preset " + OptionReader::Quoted(value) +
                                           " (use small or standard)");
             }
             // Assigned after the check, so the default is replaced only by a preset that exists.
             preset = value;
           })
    .Seed("--seed", seed)
    .Value("--profile",
           "--profile needs a value (" + ParameterProfileList() + ")",
           [&profile](const std::string & value)
           {
             // The same test guards --profile-elements below, so both options accept the same
             // names and refuse others with the same list.
             if (!IsParameterProfile(value))
             {
               throw OptionReader::Refusal("unknown profile " + OptionReader::Quoted(value) + " (use " +
                                           ParameterProfileList() + ")");
             }
             profile = value;
           })
    .Value("--profile-elements",
           "--profile-elements needs a profile name (" + ParameterProfileList() + ")",
           [&printElements](const std::string & value)
           {
             if (!IsParameterProfile(value))
             {
               throw OptionReader::Refusal("unknown profile " + OptionReader::Quoted(value) + " (use " +
                                           ParameterProfileList() + ")");
             }
             // The name is just remembered here. Printing waits until the whole command line has
             // been read, so a later faulty option is still reported first.
             printElements = value;
           });
  if (!options.Read(argc, argv))
  {
    return options.GetExitStatus();
  }
  // Comes before the directory check because this mode writes to standard output and needs no
  // directory.
  if (!printElements.empty())
  {
    // Applies the profile to a fresh parameter object and writes its refinements alone, so other
    // coefficients the profile may set do not appear. Nothing else goes to standard output in this
    // mode, which lets a script insert the lines into a parameter file.
    auto parameters = DuzidIdeulationParameters::New();
    ApplyParameterProfile(printElements, parameters);
    parameters->GetRefinements().Write(std::cout);
    return 0;
  }
  const std::vector<std::string> & positionals = options.GetPositionals();
  // The surplus message reads positionals[1]. That is within bounds because the count is neither 0
  // nor 1 when that branch is taken.
  if (positionals.size() != 1)
  {
    return options.Fail(positionals.empty()
                          ? "missing <directory> argument"
                          : "more than one directory given: " + positionals[0] + " and " + positionals[1]);
  }
  // A reference into the reader's list, valid because options lives until main returns.
  const std::string & directory = positionals[0];

  return CommandFailure::Run(Program,
                             [&]()
                             {
                               auto generator = BrainPhantomGenerator::New();
                               // The settings go in first and Update comes last, since it is the
                               // call that does the writing. The force flag is passed on
                               // unexamined: whether the directory is empty is not tested here.
                               generator->SetPreset(preset);
                               generator->SetSeed(seed);
                               generator->SetProfile(profile);
                               generator->SetOutputDirectory(directory);
                               generator->SetForce(force);
                               // The callback captures nothing, so it can be kept by the generator
                               // without regard to lifetimes. std::endl flushes, which makes each
                               // step visible as soon as it is reported.
                               generator->SetProgressCallback([](const std::string & line)
                                                              { std::cout << line << std::endl; });
                               generator->Update();
                             });
}
