// quellix-convert: copies an image into another file format (NIfTI, MetaImage, NRRD)
// in its own physical space, so that maps of a data set can be imported again.
#include "common/OptionReader.h"
#include "dataset/CommandFailure.h"
#include "io/ImageFormatConverter.h"

#include <iostream>
#include <string>
#include <vector>

namespace
{
const char * const Program = "quellix-convert";

void
PrintUsage(std::ostream & os)
{
  os << "Usage: " << Program << " [--force] <input> <output>\n"
     << "\n"
     << "Copies a 3-D image into the format its output name gives (.nii, .nii.gz, .mha, .mhd,\n"
     << ".nrrd): the same voxels, voxel type and physical space. NIfTI files get a qform and an\n"
     << "sform in RAS millimetres, as NIfTI viewers and quellix-import read them, so that the\n"
     << "maps of a data set (its .mha files hold LPS millimetres) open in place and import back\n"
     << "onto the same voxels. An existing output is refused unless --force is given.\n"
     << "\n"
     << "  --force   replace an existing output file\n"
     << "  --help    this text\n"
     << "\n"
     << "Example:\n"
     << "  for map in p_gray p_white p_csf; do " << Program << " /tmp/phantom/$map.mha maps/$map.nii.gz; done\n"
     << "  quellix-import --gm maps/p_gray.nii.gz --wm maps/p_white.nii.gz --csf maps/p_csf.nii.gz /tmp/again\n";
}
} // namespace

// Gathers the flag and the two paths first and creates the converter only once the command line
// has passed, so a mistyped call never gets as far as the conversion.
int
main(int argc, char * argv[])
{
  bool         force = false;
  OptionReader options(Program, PrintUsage);
  // The callback writes to force through a reference, so force has to be declared before it and
  // outlive the Read call below.
  options.Flag("--force", [&force]() { force = true; });
  // On false the program ends with the status the reader holds. --help is not registered here; the
  // reader was given PrintUsage for it.
  if (!options.Read(argc, argv))
  {
    return options.GetExitStatus();
  }
  const std::vector<std::string> & paths = options.GetPositionals();
  // Exactly two paths must be present, because paths[0] and paths[1] are used below without
  // another check. One path gives the first message, three give the second.
  if (paths.size() != 2)
  {
    return options.Fail(paths.size() < 2 ? "expected an input and an output" : "too many arguments");
  }
  return CommandFailure::Run(Program,
                             [&]()
                             {
                               auto converter = ImageFormatConverter::New();
                               converter->SetInputFileName(paths[0]);
                               converter->SetOutputFileName(paths[1]);
                               converter->SetOverwrite(force);
                               converter->Update();
                               // Reached only when Update has returned without throwing, so this
                               // line is not printed for a copy that failed.
                               std::cout << paths[0] << " written as " << paths[1] << std::endl;
                             });
}
