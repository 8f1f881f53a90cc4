// quellix-export: a finished run as a segmentation-ready NIfTI case.
#include "acquisition/AcquisitionProtocol.h"
#include "common/OptionReader.h"
#include "dataset/CommandFailure.h"
#include "export/CaseExporter.h"

#include <iostream>
#include <string>
#include <vector>

namespace
{
const char * const Program = "quellix-export";

void
PrintUsage(std::ostream & os)
{
  os << "Usage: " << Program << " [--layout brats2021|brats2023|nnunet] [--case-id ID] [--threshold P]\n"
     << "       [--label-rule nested|most-probable] [--keep-head] [--regions] [--registration] [--force]\n"
     << "       [--acquisition FILE | --acquisition-preset NAME] [--acquisition-seed N]\n"
     << "       <run-output-directory> <destination>\n"
     << "\n"
     << "Writes the T1, T1 with contrast (Gad), T2 and FLAIR images of a finished quellix run\n"
     << "(int16, 0..4096, skull-stripped) and its label image (uint8) as compressed NIfTI in a\n"
     << "BraTS or nnU-Net layout; metadata/<ID>_case.json (case description), _overlay.png (labels\n"
     << "on T1c) and _brainmask.nii.gz; and datalist.json (MONAI) listing every case. The run must\n"
     << "have been made with <synthesize-flair/> in its parameter file. Images keep the run's\n"
     << "physical space; a data set imported from NIfTI (source_grid.json) returns to its source grid,\n"
     << "other data sets are written with their voxels in RAS order.\n"
     << "\n"
     << "Labels (nested rule): whole tumour where edema, core and enhancing tumour hold at least the\n"
     << "threshold share of the voxel's probability; core inside it where core and enhancing tumour\n"
     << "outweigh edema; enhancing inside the core where it holds at least a third of the core.\n"
     << "  layout      core  edema  enhancing   files\n"
     << "  brats2021     1     2       4        <ID>/<ID>_t1, _t1ce, _t2, _flair, _seg.nii.gz\n"
     << "  brats2023     1     2       3        <ID>/<ID>-t1n, -t1c, -t2w, -t2f, -seg.nii.gz\n"
     << "  nnunet        2     1       3        imagesTr/<ID>_0000..0003, labelsTr/<ID>.nii.gz,\n"
     << "                                       dataset.json\n"
     << "\n"
     << "  --layout L      brats2021 (default), brats2023 or nnunet\n"
     << "  --case-id ID    the case identifier (default: the run's data set name)\n"
     << "  --threshold P   share of a voxel's total probability its tumour class needs (0 to 1,\n"
     << "                  default 0.5)\n"
     << "  --label-rule R  nested (default) or most-probable (the most probable class wins and needs\n"
     << "                  the threshold share; the rule of earlier versions)\n"
     << "  --keep-head     export the full head, not the skull-stripped brain\n"
     << "  --regions       nnunet: write a new dataset.json in region form (whole tumour, tumour\n"
     << "                  core, enhancing tumour, regions_class_order) for region-based training\n"
     << "  --registration  add the registration ground truth under metadata/: the healthy twin\n"
     << "                  (_healthy_t1 .. _healthy_flair, _healthy_brainmask; the run needs\n"
     << "                  <synthesize-healthy/>), the displacement fields healthy to tumour and\n"
     << "                  back, the mass-effect and body-force fields (NIfTI vector, mm, LPS\n"
     << "                  components) and _landmarks.csv\n"
     << "  --force         replace an existing case of the same identifier\n"
     << "  --acquisition FILE\n"
     << "                  acquire the images as the JSON protocol FILE says: per sequence (t1, t1c, t2,\n"
     << "                  flair, or all) slice orientation, thickness, spacing and profile, in-plane\n"
     << "                  resolution, bias strength, white-matter SNR and motion (see the README)\n"
     << "  --acquisition-preset NAME\n"
     << "                  acquire the images with a named protocol:\n";
  // The presets are listed from AcquisitionProtocol itself, so a preset added there shows up in
  // the help without a change here.
  for (const auto & preset : AcquisitionProtocol::Presets())
  {
    // Pads the name to a column of 16 characters: "2d-5mm-axial" has 12 and gets 4 spaces. A name
    // of 16 or more gets a single space instead; without that case the unsigned subtraction 16 -
    // size would wrap round to a huge count for a longer name.
    os << "                    " << preset.first
       << std::string(preset.first.size() < 16 ? 16 - preset.first.size() : 1, ' ') << preset.second << "\n";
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

} // namespace

// Runs in three stages: the options are read, partly straight into the exporter and partly into
// local variables; the combinations are checked; then the protocol is built and the export runs
// inside CommandFailure::Run. The list of written files is printed last, from what the exporter
// recorded.
int
main(int argc, char * argv[])
{
  // Created before the options are registered, because the callbacks set it directly and the
  // default threshold is read from it.
  auto              exporter = CaseExporter::New();
  // Shared by the message registered with --case-id and by the refusal of a malformed identifier,
  // so both state the same rule. The callback refers to it by reference, so it must stay alive
  // until Read has returned.
  const std::string caseIdRule = " (letters, digits, '.', '_' and '-', not starting with '.' or '-')";
  // Starts with the exporter's own default. Without --threshold the same value is handed back
  // further down and nothing changes, so the default is kept in one place.
  double            threshold = exporter->GetThreshold();
  std::string       acquisitionFile;
  std::string       acquisitionPreset;
  // A separate flag is needed because 0 is a seed the user may ask for; the value of
  // acquisitionSeed alone cannot tell "--acquisition-seed 0" from no option.
  bool              seedGiven = false;
  std::uint64_t     acquisitionSeed = 0;
  OptionReader      options(Program, PrintUsage);
  // Options that map onto one exporter setting are applied in their callbacks. The threshold, the
  // protocol file and the preset name go into local variables instead, since they are checked
  // together or passed on after reading. A seed may run from 0 to 4294967295, the largest unsigned
  // 32-bit number, although the callback receives it in 64 bits.
  options.Flag("--force", [&exporter]() { exporter->ForceOn(); })
    .Flag("--keep-head", [&exporter]() { exporter->KeepHeadOn(); })
    .Flag("--registration", [&exporter]() { exporter->RegistrationOn(); })
    .Flag("--regions", [&exporter]() { exporter->RegionsOn(); })
    .Value("--label-rule",
           "--label-rule needs a value (nested|most-probable)",
           [&exporter](const std::string & value)
           { exporter->SetLabelRule(SegmentationLabeller::RuleFromName(value)); })
    .Value("--layout",
           "--layout needs a value (" + ExportLayout::Names() + ")",
           [&exporter](const std::string & value) { exporter->SetLayout(ExportLayout::FromName(value)); })
    .Value("--case-id",
           "invalid case identifier \"\"" + caseIdRule,
           [&](const std::string & value)
           {
             // Checked before the exporter sees it: the throw leaves the callback, so SetCaseId is
             // not reached with an identifier that breaks the rule.
             if (!CaseExporter::IsValidCaseId(value))
             {
               throw OptionReader::Refusal("invalid case identifier " + OptionReader::Quoted(value) + caseIdRule);
             }
             exporter->SetCaseId(value);
           })
    .Number("--threshold", "threshold", { 0.0, 1.0, true, true, "a number from 0 to 1" }, threshold)
    .Text("--acquisition", "--acquisition needs a protocol file (see --help)", acquisitionFile)
    .Text("--acquisition-preset",
          "--acquisition-preset needs a name (" + AcquisitionProtocol::PresetNames() + ")",
          acquisitionPreset)
    .Integer("--acquisition-seed",
             "acquisition seed",
             0,
             4294967295u,
             [&](std::uint64_t seed)
             {
               // Value and flag are set together; the code below reads the seed only where
               // seedGiven is true.
               acquisitionSeed = seed;
               seedGiven = true;
             });
  if (!options.Read(argc, argv))
  {
    return options.GetExitStatus();
  }
  const std::vector<std::string> & paths = options.GetPositionals();
  // Both paths are indexed below without another check, so any other count ends here. The message
  // depends on whether there are too few or too many.
  if (paths.size() != 2)
  {
    return options.Fail(paths.size() < 2 ? "expected a run output directory and a destination (see --help)"
                                         : "too many arguments (see --help)");
  }
  // The two options are alternative sources of one protocol. Refusing the pair here means that the
  // choice further down does not silently prefer the file over the preset. A seed may go with
  // either of them, or stand alone.
  if (!acquisitionFile.empty() && !acquisitionPreset.empty())
  {
    return options.Fail("give --acquisition or --acquisition-preset, not both (a protocol file may name a preset)");
  }
  exporter->SetThreshold(threshold);
  // The status is kept rather than returned at once, because a successful export still has its
  // file list to print. The protocol is loaded inside Run too, so that a fault in the protocol
  // file is handled in the same way as a fault of the export.
  const int status = CommandFailure::Run(Program,
                                         [&]()
                                         {
                                           // With none of the three options SetAcquisition is not
                                           // called at all and the exporter keeps its initial
                                           // state. A seed on its own is enough to enter this
                                           // block.
                                           if (!acquisitionFile.empty() || !acquisitionPreset.empty() || seedGiven)
                                           {
                                             // Takes the file if one was named, otherwise the
                                             // preset, otherwise a default-constructed protocol.
                                             // With just "--acquisition-seed 7" the last case
                                             // applies, and the protocol differs from the default
                                             // in its seed alone.
                                             AcquisitionProtocol protocol =
                                               !acquisitionFile.empty() ? AcquisitionProtocol::FromFile(acquisitionFile)
                                               : !acquisitionPreset.empty()
                                                 ? AcquisitionProtocol::FromPreset(acquisitionPreset)
                                                 : AcquisitionProtocol();
                                             // Comes after loading, so a seed from the command
                                             // line replaces the one the protocol brought along.
                                             // Without the option the protocol's own seed stays.
                                             if (seedGiven)
                                             {
                                               protocol.SetSeed(acquisitionSeed);
                                             }
                                             exporter->SetAcquisition(protocol);
                                           }
                                           // The directories and the protocol must be set before
                                           // Update, which does the work. The getters used for the
                                           // report below are meaningful only after it.
                                           exporter->SetRunDirectory(paths[0]);
                                           exporter->SetDestination(paths[1]);
                                           exporter->Update();
                                         });
  // A failed export stops here, before the report, so no list of files is printed for a case that
  // was not completed.
  if (status != 0)
  {
    return status;
  }
  // Asks the exporter for the identifier instead of using the option's value: --case-id may have
  // been left out, and the name then comes from the run.
  std::cout << "Case " << exporter->GetExportedCaseId() << " (" << exporter->GetLayout().GetName() << ") written to "
            << paths[1] << ":\n";
  for (const std::string & file : exporter->GetWrittenFiles())
  {
    std::cout << "  " << file << "\n";
  }
  return 0;
}
