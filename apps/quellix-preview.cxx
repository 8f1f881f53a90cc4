// quellix-preview: PNG montages of three orthogonal slices of images.
#include "common/OptionReader.h"
#include "common/ToolkitErrorMessage.h"
#include "preview/DirectoryPreviewWriter.h"
#include "preview/LabelOverlayWriter.h"
#include "preview/SliceMontageWriter.h"
#include "preview/SlicePosition.h"

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace
{
const char * const Program = "quellix-preview";

void
PrintUsage(std::ostream & os)
{
  os << "Usage: " << Program << " [--zoom N] [--at X,Y,Z | --centre-on <mask>] <image> <out.png>\n"
     << "       " << Program << " [--zoom N] [--at X,Y,Z | --centre-on <mask>] <directory> <out-directory>\n"
     << "       " << Program << " [--zoom N] [--at X,Y,Z | --centre-on <mask>] --overlay <labels> <image> <out.png>\n"
     << "\n"
     << "Writes a PNG montage of the axial, coronal and sagittal slices of an image through its\n"
     << "centre (radiological orientation), or one montage for every image below a directory,\n"
     << "into the same tree under <out-directory>. Grey levels run from the 1st to the 99th\n"
     << "percentile (for maps that are mostly background, such as infiltration or edema, the\n"
     << "99th percentile of the voxels above it); unsigned-char label images are drawn in\n"
     << "colours, vector images as the vector length and stacked tensor files (dti) as the\n"
     << "mean diffusivity. With --overlay, the labels of a label image on the grid of the image\n"
     << "are drawn in colour over the grey image (half opacity; 1 red, 2 green, 3 blue, 4 yellow,\n"
     << "then further hues), with a legend of the colours below the slices.\n"
     << "\n"
     << "  --zoom N            magnify by the integer N (1 to 16, default 1)\n"
     << "  --at X,Y,Z          slices through the voxel nearest to the physical point X,Y,Z (mm,\n"
     << "                      index times spacing plus origin); a point outside an image is an\n"
     << "                      error\n"
     << "  --centre-on <mask>  slices through the voxel nearest to the centroid of the non-zero\n"
     << "                      voxels of a mask image, such as the tumour seed; computed once and\n"
     << "                      used for every image of a directory\n"
     << "  --overlay <labels>  draw this label image in colour over the image\n"
     << "  --help              this text\n"
     << "\n"
     << "Examples:\n"
     << "  " << Program << " /tmp/phantom/labels.mha labels.png\n"
     << "  " << Program << " --zoom 2 /tmp/phantom /tmp/phantom-previews\n"
     << "  " << Program << " --at -20,10,5 /tmp/phantom/labels.mha labels.png\n"
     << "  " << Program << " --centre-on /tmp/phantom/tumor_seed.mha /tmp/phantom /tmp/tumour-previews\n"
     << "  " << Program << " --centre-on /tmp/phantom/tumor_seed.mha --overlay case/case_seg.nii.gz \\\n"
     << "      case/case_t1ce.nii.gz overlay.png\n";
}

// A fault found while working (not in the command line).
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
  unsigned      zoom = 1;
  SlicePosition position;
  bool          haveAt = false;
  std::string   mask;
  std::string   overlay;
  OptionReader  options(Program, PrintUsage);
  options.Integer("--zoom", "zoom", 1, 16, [&zoom](std::uint64_t value) { zoom = static_cast<unsigned>(value); })
    .Value("--at",
           "--at needs a value X,Y,Z",
           [&](const std::string & value)
           {
             position = SlicePosition::Parse(value);
             haveAt = true;
           })
    .Text("--centre-on", "--centre-on needs a mask image", mask)
    .Text("--overlay", "--overlay needs a label image", overlay);
  if (!options.Read(argc, argv))
  {
    return options.GetExitStatus();
  }
  const std::vector<std::string> & paths = options.GetPositionals();
  if (haveAt && !mask.empty())
  {
    return options.Fail("give either --at or --centre-on, not both");
  }
  if (paths.size() != 2)
  {
    return options.Fail(paths.size() < 2 ? "expected an input and an output" : "too many arguments");
  }

  std::error_code error;
  try
  {
    if (!mask.empty())
    {
      position = SlicePosition::MaskCentroid(mask);
      std::cout << "Slices through " << position << ", the centroid of " << mask << std::endl;
    }
    if (!overlay.empty())
    {
      for (const std::string & input : { overlay, paths[0] })
      {
        if (!std::filesystem::is_regular_file(input, error))
        {
          return Fail("no such image file: " + input);
        }
      }
      auto writer = LabelOverlayWriter::New();
      writer->SetLabelFileName(overlay);
      writer->SetImageFileName(paths[0]);
      writer->SetOutputFileName(paths[1]);
      writer->SetZoom(zoom);
      writer->SetSlicePosition(position);
      writer->Update();
      std::cout << "Overlay written to " << paths[1] << std::endl;
    }
    else if (std::filesystem::is_directory(paths[0], error))
    {
      auto writer = DirectoryPreviewWriter::New();
      writer->SetInputDirectory(paths[0]);
      writer->SetOutputDirectory(paths[1]);
      writer->SetZoom(zoom);
      writer->SetSlicePosition(position);
      try
      {
        writer->Update();
      }
      catch (const itk::ExceptionObject &)
      {
        for (const std::string & failure : writer->GetFailures())
        {
          std::cerr << Program << ": " << failure << "\n";
        }
        throw;
      }
      std::cout << writer->GetWrittenFiles().size() << " previews written to " << paths[1] << std::endl;
    }
    else
    {
      if (!std::filesystem::exists(paths[0], error))
      {
        return Fail("no such file or directory: " + paths[0]);
      }
      auto writer = SliceMontageWriter::New();
      writer->SetInputFileName(paths[0]);
      writer->SetOutputFileName(paths[1]);
      writer->SetZoom(zoom);
      writer->SetSlicePosition(position);
      writer->Update();
      std::cout << "Preview written to " << paths[1] << std::endl;
    }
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
