// quellix-import: a healthy-brain data set from a user's tissue probability maps.
#include "dataset/CommandFailure.h"
#include "dataset/CommandLineValue.h"
#include "importer/TissueMapImporter.h"
#include "xmlio/ParameterProfile.h"

#include <iostream>
#include <map>
#include <string>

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
     << "  --tumor-radius <mm>  radius of the tumour seed (default 10)\n"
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

int
Fail(const std::string & message)
{
  return CommandFailure::Usage(Program, message);
}
} // namespace

int
main(int argc, char * argv[])
{
  const std::map<std::string, std::string> fileOptions = { { "--gm", "gm" },        { "--wm", "wm" },
                                                           { "--csf", "csf" },      { "--t1", "t1" },
                                                           { "--t2", "t2" },        { "--dti", "dti" },
                                                           { "--vessel", "vessel" } };
  std::map<std::string, std::string>       files;
  auto                                     importer = TissueMapImporter::New();
  std::string                              directory;
  bool                                     orderGiven = false;
  for (int i = 1; i < argc; ++i)
  {
    std::string argument = argv[i];
    if (argument == "--help" || argument == "-h")
    {
      PrintUsage(std::cout);
      return 0;
    }
    if (argument.size() > 1 && argument[0] == '-')
    {
      std::string value;
      if (!CommandLineValue::TakeValue(argc, argv, i, argument, value))
      {
        return Fail(fileOptions.count(argument) || argument == "--dti-order" || argument == "--spacing" ||
                        argument == "--seed" || argument == "--tumor-at" || argument == "--tumor-radius" ||
                        argument == "--profile"
                      ? argument + " needs a value"
                      : "unknown option " + argument);
      }
      if (fileOptions.count(argument))
      {
        files[fileOptions.at(argument)] = value;
      }
      else if (argument == "--dti-order")
      {
        TissueMapImporter::TensorOrder order;
        if (!TissueMapImporter::ParseTensorOrder(value, order))
        {
          return Fail("invalid --dti-order \"" + value + "\" (the six names xx,xy,xz,yy,yz,zz in any order)");
        }
        importer->SetTensorOrder(order);
        orderGiven = true;
      }
      else if (argument == "--spacing")
      {
        double spacing = 0.0;
        if (!CommandLineValue::ParseNumber(value, spacing) || !(spacing > 0.0))
        {
          return Fail("invalid --spacing \"" + value + "\" (a positive number of millimetres)");
        }
        importer->SetSpacing(spacing);
      }
      else if (argument == "--seed")
      {
        uint32_t seed = 0;
        if (!CommandLineValue::ParseSeed(value, seed))
        {
          return Fail("invalid seed \"" + value + "\" (an integer from 0 to 4294967295)");
        }
        importer->SetSeed(seed);
      }
      else if (argument == "--tumor-at")
      {
        Vec3 centre;
        if (!CommandLineValue::ParsePoint(value, centre))
        {
          return Fail("invalid --tumor-at \"" + value + "\" (three numbers X,Y,Z in millimetres)");
        }
        importer->SetTumourCentre(centre);
      }
      else if (argument == "--profile")
      {
        if (!IsParameterProfile(value))
        {
          return Fail("unknown profile \"" + value + "\" (use spec, visible or glioblastoma)");
        }
        importer->SetProfile(value);
      }
      else if (argument == "--tumor-radius")
      {
        double radius = 0.0;
        if (!CommandLineValue::ParseNumber(value, radius) || !(radius > 0.0))
        {
          return Fail("invalid --tumor-radius \"" + value + "\" (a positive number of millimetres)");
        }
        importer->SetTumourRadius(radius);
      }
      else
      {
        return Fail("unknown option " + argument);
      }
      continue;
    }
    if (!directory.empty())
    {
      return Fail("more than one directory given: " + directory + " and " + argument);
    }
    directory = argument;
  }
  if (!files.count("gm") || !files.count("wm"))
  {
    return Fail(files.count("gm") ? "missing --wm <file>" : "missing --gm <file>");
  }
  if (orderGiven && !files.count("dti"))
  {
    return Fail("--dti-order needs --dti <file>");
  }
  if (directory.empty())
  {
    return Fail("missing <directory> argument");
  }

  importer->SetGrayMatterFileName(files["gm"]);
  importer->SetWhiteMatterFileName(files["wm"]);
  importer->SetCsfFileName(files["csf"]);
  importer->SetT1FileName(files["t1"]);
  importer->SetT2FileName(files["t2"]);
  importer->SetTensorFileName(files["dti"]);
  importer->SetVesselFileName(files["vessel"]);
  importer->SetOutputDirectory(directory);
  importer->SetProgressCallback([](const std::string & line) { std::cout << line << std::endl; });
  return CommandFailure::Run(Program, [&]() { importer->Update(); });
}
