// quellix-export: a finished run as a segmentation-ready NIfTI case.
#include "acquisition/AcquisitionProtocol.h"
#include "common/CommandLineOption.h"
#include "common/ToolkitErrorMessage.h"
#include "export/CaseExporter.h"

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace
{
const char * const Program = "quellix-export";

void
PrintUsage(std::ostream & os)
{
  os << "Usage: " << Program << " [--layout brats2021|brats2023|nnunet] [--case-id ID] [--threshold P] [--force]\n"
     << "       [--acquisition FILE | --acquisition-preset NAME] [--acquisition-seed N]\n"
     << "       <run-output-directory> <destination>\n"
     << "\n"
     << "Writes the T1, T1 with contrast (Gad), T2 and FLAIR images of a finished quellix run and\n"
     << "its label image as compressed NIfTI in a BraTS or nnU-Net layout, with a case description\n"
     << "<ID>_case.json and an overlay preview <ID>_overlay.png of the labels on T1c. The run must\n"
     << "have been made with <synthesize-flair/> in its parameter file. Images keep the run's\n"
     << "physical space; a data set imported from NIfTI (source_grid.json) returns to its source grid.\n"
     << "\n"
     << "Labels: per voxel the most probable of the six contrast-enhancement classes; white\n"
     << "matter, gray matter, CSF and tumour classes below the threshold give 0.\n"
     << "  layout      core  edema  enhancing   files\n"
     << "  brats2021     1     2       4        <ID>/<ID>_t1, _t1ce, _t2, _flair, _seg.nii.gz\n"
     << "  brats2023     1     2       3        <ID>/<ID>-t1n, -t1c, -t2w, -t2f, -seg.nii.gz\n"
     << "  nnunet        2     1       3        imagesTr/<ID>_0000..0003, labelsTr/<ID>.nii.gz,\n"
     << "                                       dataset.json, metadata/<ID>_case.json\n"
     << "\n"
     << "  --layout L      brats2021 (default), brats2023 or nnunet\n"
     << "  --case-id ID    the case identifier (default: the run's data set name)\n"
     << "  --threshold P   share of a voxel's total probability its tumour class needs (0 to 1,\n"
     << "                  default 0.5)\n"
     << "  --force         replace an existing case of the same identifier\n"
     << "  --acquisition FILE\n"
     << "                  acquire the images as the JSON protocol FILE says: per sequence (t1, t1c, t2,\n"
     << "                  flair, or all) slice orientation, thickness, spacing and profile, in-plane\n"
     << "                  resolution, bias strength, white-matter SNR and motion (see the README)\n"
     << "  --acquisition-preset NAME\n"
     << "                  acquire the images with a named protocol:\n";
  for (const auto & preset : AcquisitionProtocol::Presets())
  {
    os << "                    " << preset.first << std::string(preset.first.size() < 16 ? 16 - preset.first.size() : 1, ' ')
       << preset.second << "\n";
  }
  os << "  --acquisition-seed N\n"
     << "                  seed of the acquisition's random draws (default: the protocol's, else 0)\n"
     << "                  The labels stay on the case grid as they are; zero settings change no bit.\n"
     << "  --help          this text\n"
     << "\n"
     << "Errors give one message and exit status 255; nothing half-written is left behind.\n"
     << "\n"
     << "Example:\n"
     << "  " << Program << " --layout nnunet --case-id phantom_001 /tmp/phantom/output /tmp/Dataset501_Quellix\n"
     << "  " << Program << " --acquisition-preset 2d-5mm-axial --acquisition-seed 7 /tmp/phantom/output /tmp/cases\n";
}

int
Fail(const std::string & message)
{
  std::cerr << Program << ": " << message << "\n";
  return 255;
}

bool
ParseThreshold(const std::string & text, double & threshold)
{
  char * end = nullptr;
  threshold = std::strtod(text.c_str(), &end);
  return !text.empty() && end != nullptr && *end == '\0' && threshold >= 0.0 && threshold <= 1.0;
}
} // namespace

int
main(int argc, char * argv[])
{
  auto                     exporter = CaseExporter::New();
  std::vector<std::string> paths;
  std::string              acquisitionFile;
  std::string              acquisitionPreset;
  std::string              acquisitionSeed;
  try
  {
    for (int i = 1; i < argc; ++i)
    {
      const std::string argument = argv[i];
      std::string       value;
      bool              missing = false;
      if (argument == "--help" || argument == "-h")
      {
        PrintUsage(std::cout);
        return 0;
      }
      if (argument == "--force")
      {
        exporter->ForceOn();
        continue;
      }
      if (CommandLineOption("--layout", argc, argv, i, value, missing))
      {
        if (missing)
        {
          return Fail("--layout needs a value (" + ExportLayout::Names() + ")");
        }
        exporter->SetLayout(ExportLayout::FromName(value));
        continue;
      }
      if (CommandLineOption("--case-id", argc, argv, i, value, missing))
      {
        if (missing || !CaseExporter::IsValidCaseId(value))
        {
          return Fail("invalid case identifier \"" + value +
                      "\" (letters, digits, '.', '_' and '-', not starting with '.' or '-')");
        }
        exporter->SetCaseId(value);
        continue;
      }
      if (CommandLineOption("--threshold", argc, argv, i, value, missing))
      {
        double threshold = 0.5;
        if (missing || !ParseThreshold(value, threshold))
        {
          return Fail("invalid threshold \"" + value + "\" (a number from 0 to 1)");
        }
        exporter->SetThreshold(threshold);
        continue;
      }
      if (CommandLineOption("--acquisition", argc, argv, i, value, missing))
      {
        if (missing || value.empty())
        {
          return Fail("--acquisition needs a protocol file (see --help)");
        }
        acquisitionFile = value;
        continue;
      }
      if (CommandLineOption("--acquisition-preset", argc, argv, i, value, missing))
      {
        if (missing || value.empty())
        {
          return Fail("--acquisition-preset needs a name (" + AcquisitionProtocol::PresetNames() + ")");
        }
        acquisitionPreset = value;
        continue;
      }
      if (CommandLineOption("--acquisition-seed", argc, argv, i, value, missing))
      {
        if (missing || value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
            value.size() > 19)
        {
          return Fail("invalid acquisition seed \"" + value + "\" (a whole number >= 0)");
        }
        acquisitionSeed = value;
        continue;
      }
      if (!argument.empty() && argument[0] == '-')
      {
        return Fail("unknown option " + argument + " (see --help)");
      }
      paths.push_back(argument);
    }
    if (paths.size() != 2)
    {
      return Fail(paths.size() < 2 ? "expected a run output directory and a destination (see --help)"
                                   : "too many arguments (see --help)");
    }
    if (!acquisitionFile.empty() && !acquisitionPreset.empty())
    {
      return Fail("give --acquisition or --acquisition-preset, not both (a protocol file may name a preset)");
    }
    if (!acquisitionFile.empty() || !acquisitionPreset.empty() || !acquisitionSeed.empty())
    {
      AcquisitionProtocol protocol = acquisitionFile.empty() && acquisitionPreset.empty()
                                       ? AcquisitionProtocol()
                                       : !acquisitionFile.empty() ? AcquisitionProtocol::FromFile(acquisitionFile)
                                                                  : AcquisitionProtocol::FromPreset(acquisitionPreset);
      if (!acquisitionSeed.empty())
      {
        protocol.SetSeed(std::stoull(acquisitionSeed));
      }
      exporter->SetAcquisition(protocol);
    }
    exporter->SetRunDirectory(paths[0]);
    exporter->SetDestination(paths[1]);
    exporter->Update();
  }
  catch (const itk::ExceptionObject & e)
  {
    return Fail(ToolkitErrorMessage(e));
  }
  catch (const std::exception & e)
  {
    return Fail(e.what());
  }
  std::cout << "Case " << exporter->GetExportedCaseId() << " (" << exporter->GetLayout().GetName() << ") written to "
            << paths[1] << ":\n";
  for (const std::string & file : exporter->GetWrittenFiles())
  {
    std::cout << "  " << file << "\n";
  }
  return 0;
}
