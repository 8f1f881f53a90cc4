// quellix-import: a healthy-brain data set from a user's tissue probability maps.
#include "common/OptionReader.h"
#include "dataset/CommandFailure.h"
#include "dataset/DataSetGridLimits.h"
#include "importer/TissueMapImporter.h"
#include "xmlio/ParameterProfile.h"

#include <cmath>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace
{
const char * const Program = "quellix-import";

void
PrintUsage(std::ostream & os)
{
  os << "Usage: " << Program << " --gm <file> --wm <file> [--csf <file>] [--t1 <file>] [--t2 <file>]\n"
     << "       [--dti <file> [--dti-order xx,xy,xz,yy,yz,zz]] [--vessel <file>] [--spacing <mm>]\n"
     << "       [--seed N] [--tumor-at X,Y,Z] [--tumor-radius <mm>] [--profile spec|visible|glioblastoma] <directory>\n"
     << "\n"
     << "Turns tissue probability maps of a healthy brain into a data set that quellix runs as it\n"
     << "is: <directory> receives labels.mha, p_white.mha, p_gray.mha, p_csf.mha, p_vessel.mha,\n"
     << "dti.mha, the textures folder, mesh.vtk, tumor_seed.mha, params.xml (output into\n"
     << "<directory>/output, data set named after the directory, FLAIR on) and source_grid.json (the\n"
     << "input grid, for exports back into it). The directory must not exist yet (or be empty);\n"
     << "it appears only once complete. Images: NIfTI (.nii, .nii.gz), MetaImage, NRRD, all on\n"
     << "one grid. Probability maps are float 0..1 or integer 0..255.\n"
     << "\n"
     << "  --gm <file>          gray-matter probability map (required)\n"
     << "  --wm <file>          white-matter probability map (required)\n"
     << "  --csf <file>         CSF probability map; without it CSF fills the intracranial\n"
     << "                       volume (the brain closed by 5 mm, leaving 2 mm of CSF over it,\n"
     << "                       holes filled) that gray and white matter leave\n"
     << "  --t1 <file>          T1-weighted image: the textures of white matter, gray matter, CSF\n"
     << "                       and the background carry its intensities\n"
     << "  --t2 <file>          T2-weighted image, likewise for the T2 textures\n"
     << "  --dti <file>         tensor fit, six components per voxel along the image's voxel\n"
     << "                       axes (4-D with 6 volumes, or 6-component vectors); without it,\n"
     << "                       white-matter tensors follow the structure of the white-matter map\n"
     << "  --dti-order <list>   order of the six components in the file (default\n"
     << "                       xx,xy,xz,yy,yz,zz; for example xx,yy,zz,xy,xz,yz)\n"
     << "  --vessel <file>      vessel probability map; without it, the pial vessel net and the\n"
     << "                       superior sagittal sinus are synthesized\n"
     << "  --spacing <mm>       resample every map linearly onto an isotropic grid of this\n"
     << "                       spacing (tensors component-wise, then made positive definite);\n"
     << "                       needed for an oblique input direction\n"
     << "  --seed N             seed of the textures, the tensor variation and the tumour seed\n"
     << "                       position (0 to 4294967295, default 1)\n"
     << "  --tumor-at X,Y,Z     centre of the tumour seed in millimetres in the input's physical\n"
     << "                       space: for NIfTI input the world (RAS) coordinates a viewer of\n"
     << "                       the NIfTI shows, for MetaImage or NRRD input the file's own (LPS)\n"
     << "                       coordinates; it must lie in gray or white matter. Without it the\n"
     << "                       seed is placed in deep white matter, as the phantom places it\n"
     << "  --tumor-radius <mm>  radius of the tumour seed (default 10; 15 for glioblastoma)\n"
     << "  --profile spec       params.xml with the simulator's default coefficients (default)\n"
     << "  --profile visible    params.xml tuned for a tumour that reads as a high-grade glioma\n"
     << "  --profile glioblastoma  params.xml and a lobulated seed (radius 15 mm unless\n"
     << "                     --tumor-radius) for cases within the range of real glioblastomas\n"
     << "  --help               this text\n"
     << "\n"
     << "The labels are 1 white, 2 gray, 3 CSF by the largest probability where the three add up\n"
     << "to 0.5 or more, and 4 for the falx: a sheet in the interhemispheric CSF on the plane of\n"
     << "the brain's left-right symmetry (x = 0 when that fits as well). The data set is written\n"
     << "axis-aligned (identity direction) by permuting and flipping the input axes, so every\n"
     << "voxel keeps its physical position; tensors are rotated along.\n"
     << "\n"
     << "Example:\n"
     << "  " << Program << " --gm gm.nii.gz --wm wm.nii.gz --csf csf.nii.gz --t1 t1.nii.gz \\\n"
     << "      --tumor-at 30,-10,25 /data/subject1 && quellix /data/subject1/params.xml\n";
}

} // namespace

// The importer supplies the defaults, the options overwrite them, and the checks on combinations
// run before a single file name is handed over. The import itself happens in the last statement.
int
main(int argc, char * argv[])
{
  auto                               importer = TissueMapImporter::New();
  // Maps an option name without its dashes ("gm", "dti") to the file given for it. A key exists
  // only for an option that was used, and the checks below rely on this.
  std::map<std::string, std::string> files;
  // The importer holds a tensor order whether or not one was given, so a flag is needed to notice
  // --dti-order without --dti.
  bool                               orderGiven = false;
  // Spacing and seed start with the importer's own values, so handing them back unchanged after
  // reading has no effect when the options are absent.
  double                             spacing = importer->GetSpacing();
  // The option accepts values above 0 only, so a negative number cannot come from the user and is
  // free to mean "not given".
  double                             radius = -1.0; // unset: the profile's radius
  uint32_t                           seed = importer->GetSeed();
  OptionReader                       options(Program, PrintUsage);
  // The seven file options behave alike and differ in their key alone.
  for (const char * map : { "gm", "wm", "csf", "t1", "t2", "dti", "vessel" })
  {
    const std::string name = std::string("--") + map;
    // The pointer map is captured by value because the loop variable is gone when the callback
    // runs; the string literal it points to lasts for the whole program. files is captured by
    // reference and lives in main.
    options.Value(name, name + " needs a value", [&files, map](const std::string & file) { files[map] = file; });
  }
  // The two booleans in a number's limits say whether the lower and the upper bound belong to the
  // range: both do for the spacing, while a radius of 0 is refused and the largest radius
  // accepted. The wording beside them repeats the limits as plain text, so a change of the
  // constants in DataSetGridLimits needs a change of the words as well.
  options
    .Value("--dti-order",
           "--dti-order needs a value",
           [&](const std::string & value)
           {
             // Parsed into a local variable first; the importer receives the order only after all
             // of it has been accepted.
             TissueMapImporter::TensorOrder order;
             if (!TissueMapImporter::ParseTensorOrder(value, order))
             {
               throw OptionReader::Refusal("invalid --dti-order " + OptionReader::Quoted(value) +
                                           " (the six names xx,xy,xz,yy,yz,zz in any order)");
             }
             importer->SetTensorOrder(order);
             // Set after the parse has succeeded, so it stands for a valid order and not merely
             // for the option's presence.
             orderGiven = true;
           })
    .Number("--spacing",
            "--spacing",
            { DataSetGridLimits::MinSpacing,
              DataSetGridLimits::MaxSpacing,
              true,
              true,
              "a number of millimetres from 0.1 to 10" },
            spacing)
    .Seed("--seed", seed)
    .Point("--tumor-at",
           "--tumor-at",
           "three numbers X,Y,Z in millimetres",
           [&](const std::array<double, 3> & point) { importer->SetTumourCentre(Vec3(point[0], point[1], point[2])); })
    .Number("--tumor-radius",
            "--tumor-radius",
            { 0.0, DataSetGridLimits::MaxSeedRadius, false, true, "a number of millimetres above 0 and at most 50" },
            radius)
    .Value("--profile",
           "--profile needs a value",
           [&](const std::string & value)
           {
             // The name is checked while the command line is read, so a misspelt profile is
             // refused with the list of known ones before any map is opened.
             if (!IsParameterProfile(value))
             {
               throw OptionReader::Refusal("unknown profile " + OptionReader::Quoted(value) + " (use " + ParameterProfileList() + ")");
             }
             importer->SetProfile(value);
           });
  if (!options.Read(argc, argv))
  {
    return options.GetExitStatus();
  }
  const std::vector<std::string> & positionals = options.GetPositionals();
  // Tells a surplus argument apart from a missing one, which is reported further down after the
  // required maps have been checked.
  if (positionals.size() > 1)
  {
    return options.Fail("more than one directory given: " + positionals[0] + " and " + positionals[1]);
  }
  // Both maps are required. When both are missing, the gray-matter map is named first; the
  // white-matter message appears once --gm is there.
  if (!files.count("gm") || !files.count("wm"))
  {
    return options.Fail(files.count("gm") ? "missing --wm <file>" : "missing --gm <file>");
  }
  // An order without a tensor file would have nothing to act on, so it is treated as a mistake in
  // the call instead of being dropped.
  if (orderGiven && !files.count("dti"))
  {
    return options.Fail("--dti-order needs --dti <file>");
  }
  if (positionals.empty())
  {
    return options.Fail("missing <directory> argument");
  }
  importer->SetSpacing(spacing);
  // Without --tumor-radius the value is still -1 and the setter is skipped. The importer can then
  // choose a radius that suits the profile; passing a fixed default here would override that
  // choice.
  if (radius > 0.0)
  {
    importer->SetTumourRadius(radius);
  }
  importer->SetSeed(seed);
  // operator[] inserts an empty string for a missing key, so an optional map that was not given is
  // passed on as an empty name. It also means that the count checks must stay above: after these
  // lines files.count("csf") is 1 even without --csf.
  importer->SetGrayMatterFileName(files["gm"]);
  importer->SetWhiteMatterFileName(files["wm"]);
  importer->SetCsfFileName(files["csf"]);
  importer->SetT1FileName(files["t1"]);
  importer->SetT2FileName(files["t2"]);
  importer->SetTensorFileName(files["dti"]);
  importer->SetVesselFileName(files["vessel"]);
  importer->SetOutputDirectory(positionals[0]);
  // Installed before Update so that the messages of the import can reach it. std::endl flushes
  // after every line, so progress shows at once even when the output goes to a pipe.
  importer->SetProgressCallback([](const std::string & line) { std::cout << line << std::endl; });
  // Everything up to here has only filled in settings. The lambda refers to importer in this
  // frame, which is still alive because main returns no earlier than Run does.
  return CommandFailure::Run(Program, [&]() { importer->Update(); });
}
