// quellix-figures: prints what a finished run's tumour looks like in numbers.
#include "common/OptionReader.h"
#include "common/ToolkitErrorMessage.h"
#include "dataset/CommandFailure.h"
#include "figures/CortexFigures.h"
#include "figures/RunFigures.h"
#include "xmlio/ParameterFile.h"

#include "itkImageFileReader.h"

#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
const char * const Program = "quellix-figures";

void
PrintUsage(std::ostream & os)
{
  os << "Usage: " << Program << " [--dataset-name NAME] <output-directory | params.xml>\n"
     << "       " << Program << " --labels <labels.mha>\n"
     << "\n"
     << "Prints the figures of a finished run: the largest displacement of the mass effect\n"
     << "(_def1.mha), of the body forces (_def2.mha) and of both, in mm; the volumes in mL of\n"
     << "the tumour (_prob5.mha >= 0.5), the edema (_prob4.mha >= 0.3), the enhancing and the\n"
     << "non-enhancing tumour (_enh_prob6.mha, _enh_prob5.mha >= 0.3); the volume and share of\n"
     << "the non-enhancing tumour enclosed by enhancement on all six sides (the core inside the\n"
     << "ring);\n"
     << "and the run time. Given a parameter file, it reads the run named there.\n"
     << "\n"
     << "  --dataset-name NAME  prefix of the output files (default: from the one\n"
     << "                       quellix_<name>.log in the directory)\n"
     << "  --labels FILE        instead, the cortex figures of a data set's label image:\n"
     << "                       the share of white-matter voxels next to CSF or background\n"
     << "                       outside the ventricles, the gray share of the brain's outer\n"
     << "                       surface and the gray/white volume ratio\n"
     << "  --help               this text\n"
     << "\n"
     << "Example:\n"
     << "  quellix /tmp/phantom/params.xml && " << Program << " /tmp/phantom/params.xml\n";
}

} // namespace

// Has two modes that share one command line. With --labels it reads a label image and prints the
// cortex figures; otherwise it works out a run directory and a data set name from its single
// argument and prints the run's figures.
int
main(int argc, char * argv[])
{
  // Empty strings mean "not given" for these three. The data set name may still be filled in
  // later, from the parameter file or from the directory.
  std::string  datasetName;
  std::string  target;
  std::string  labelFile;
  OptionReader options(Program, PrintUsage);
  options.Text("--dataset-name", "--dataset-name needs a value", datasetName)
    .Text("--labels", "--labels needs a file", labelFile);
  if (!options.Read(argc, argv))
  {
    return options.GetExitStatus();
  }
  const std::vector<std::string> & positionals = options.GetPositionals();
  // No argument at all passes this check, because --labels needs none. Whether a run is required
  // is decided after the label mode has been dealt with.
  if (positionals.size() > 1)
  {
    return options.Fail("more than one run given: " + positionals[0] + " and " + positionals[1]);
  }
  if (!positionals.empty())
  {
    target = positionals[0];
  }
  if (!labelFile.empty())
  {
    // The label mode works on one image and has no use for a run, so naming both is refused rather
    // than ignoring one of them.
    if (!target.empty())
    {
      return options.Fail("--labels takes no run: " + target);
    }
    return CommandFailure::Run(Program,
                               [&]()
                               {
                                 auto reader = itk::ImageFileReader<CortexFigures::LabelImage>::New();
                                 reader->SetFileName(labelFile);
                                 // The try block covers the reading alone. A fault in Measure is
                                 // therefore not reported as a file that cannot be read.
                                 try
                                 {
                                   reader->Update();
                                 }
                                 catch (const itk::ExceptionObject & e)
                                 {
                                   // Rethrown as a standard exception with the file name in front,
                                   // so the message says which input failed and keeps the
                                   // toolkit's reason.
                                   throw std::runtime_error("cannot read " + labelFile + ": " + ToolkitErrorMessage(e));
                                 }
                                 // The reader still owns the image while Measure uses it, so both
                                 // belong in this scope.
                                 CortexFigures::Measure(reader->GetOutput()).Print(std::cout);
                               });
  }
  // Has to follow the label mode, which returns above and legitimately has no target.
  if (target.empty())
  {
    return options.Fail("missing <output-directory | params.xml> argument");
  }

  return CommandFailure::Run(Program,
                             [&]()
                             {
                               // Starts from the argument as given. It stays that way for a
                               // directory and is replaced by the run's output directory for a
                               // parameter file.
                               std::string directory = target;
                               // What the argument means is decided by what exists on disk, not by
                               // its extension: a regular file is read as a parameter file, a
                               // directory is taken as the run itself, and anything else is
                               // refused.
                               if (std::filesystem::is_regular_file(target))
                               {
                                 const auto parameters = ReadParameterFile(target.c_str());
                                 // A null result means that no parameters were found in the file,
                                 // so it has to be tested before the two getters below.
                                 if (!parameters)
                                 {
                                   throw std::runtime_error(target + " holds no tumor-simulation-parameters element");
                                 }
                                 directory = parameters->GetOutputDirectory();
                                 // A name from --dataset-name wins over the one in the file. For
                                 // "--dataset-name a params.xml" the directory comes from the file
                                 // while the name stays "a".
                                 if (datasetName.empty())
                                 {
                                   datasetName = parameters->GetDatasetName();
                                 }
                               }
                               else if (!std::filesystem::is_directory(target))
                               {
                                 throw std::runtime_error("no such directory or parameter file: " + target);
                               }
                               // The last resort, for a directory given without a name and also
                               // for a parameter file whose name is empty. It uses directory, not
                               // target, and so must come after the file has been read.
                               if (datasetName.empty())
                               {
                                 datasetName = RunFigures::FindDatasetName(directory);
                               }
                               RunFigures::Measure(directory, datasetName).Print(std::cout);
                             });
}
