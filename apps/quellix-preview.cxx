// quellix-preview: PNG montages of three orthogonal slices of images.
#include "common/OptionReader.h"
#include "common/ToolkitErrorMessage.h"
#include "preview/DirectoryPreviewWriter.h"
#include "preview/LabelOverlayWriter.h"
#include "preview/SliceMontageWriter.h"
#include "preview/SlicePosition.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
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
  // The doubled backslash in the last example prints as one, followed by a line break, so that the
  // two lines can be pasted into a shell as a single command.
  os << "Usage: " << Program << " [--zoom N] [--at X,Y,Z | --centre-on <mask>] <image> <out.png>\n"
     << "       " << Program << " [--zoom N] [--at X,Y,Z | --centre-on <mask>] <directory> <out-directory>\n"
     << "       " << Program << " [--zoom N] [--at X,Y,Z | --centre-on <mask>] --overlay <labels> [--legend L]\n"
     << "                      <image> <out.png>\n"
     << "\n"
     << "Writes a PNG montage of the axial, coronal and sagittal slices of an image through its\n"
     << "centre (radiological orientation), or one montage for every image below a directory,\n"
     << "into the same tree under <out-directory>. Grey levels run from the 1st to the 99th\n"
     << "percentile (for maps that are mostly background, such as infiltration or edema, the\n"
     << "99th percentile of the voxels above it); unsigned-char label images are drawn in\n"
     << "colours, vector images as the vector length and stacked tensor files (dti) as the\n"
     << "mean diffusivity. With --overlay, the labels of a label image on the grid of the image\n"
     << "are drawn in colour over the grey image (half opacity; 1 red, 2 green, 3 blue, 4 yellow,\n"
     << "then further hues; tumour labels core red, edema green, enhancing yellow), with a legend\n"
     << "of the colours and names below the slices. Every image is drawn in one anatomical\n"
     << "orientation whatever its direction matrix (a NIfTI file and the same image as MetaImage\n"
     << "look the same), with orientation letters on every panel, a scale bar and, for scalar\n"
     << "and vector images, a colour bar from the value drawn black to the value drawn white.\n"
     << "\n"
     << "  --zoom N            magnify by the integer N (1 to 16; default: the smallest zoom, up\n"
     << "                      to 8, that makes the montage at least 900 pixels wide)\n"
     << "  --at X,Y,Z          slices through the voxel nearest to the physical point X,Y,Z (mm,\n"
     << "                      index times spacing plus origin); a point outside an image is an\n"
     << "                      error\n"
     << "  --centre-on <mask>  slices through the voxel nearest to the centroid of the non-zero\n"
     << "                      voxels of a mask image, such as the tumour seed; computed once and\n"
     << "                      used for every image of a directory\n"
     << "  --overlay <labels>  draw this label image (whole numbers, at most 64 values) in colour\n"
     << "                      over the image, which must lie on its grid (size, spacing, origin)\n"
     << "  --legend L          names of the overlay's labels: tissue (1 white matter, 2 gray\n"
     << "                      matter, 3 CSF, 4 falx), brats2021 (1 core, 2 edema, 4 enhancing),\n"
     << "                      brats2023 (1 core, 2 edema, 3 enhancing), nnunet (1 edema, 2 core,\n"
     << "                      3 enhancing), numbers, or pairs such as 1=core,2=edema; default:\n"
     << "                      from the file name (_seg, -seg, labelsTr/, labels), else numbers\n"
     << "  --plain             no orientation letters, scale bar or colour bar\n"
     << "  --help              this text\n"
     << "\n"
     << "Examples:\n"
     << "  " << Program << " /tmp/phantom/labels.mha labels.png\n"
     << "  " << Program << " /tmp/phantom /tmp/phantom-previews\n"
     << "  " << Program << " --at -20,10,5 /tmp/phantom/labels.mha labels.png\n"
     << "  " << Program << " --centre-on /tmp/phantom/tumor_seed.mha /tmp/phantom /tmp/tumour-previews\n"
     << "  " << Program << " --centre-on /tmp/phantom/tumor_seed.mha --overlay case/case_seg.nii.gz \\\n"
     << "      case/case_t1ce.nii.gz overlay.png\n";
}

// A fault found while working (not in the command line).
int
Fail(const std::string & message)
{
  std::cerr << Program << ": " << message << "\n";
  // Returns the status instead of exiting, so main can write "return Fail(...)" and local objects
  // are still destroyed. The value is the reader's constant, which keeps one failure status for
  // the program.
  return OptionReader::FailureStatus;
}

using LegendEntry = LabelOverlayWriter::LegendEntry;

LegendEntry
Entry(int label, const std::string & name, unsigned char r, unsigned char g, unsigned char b)
{
  // This overload fixes the colour by hand, for labels whose colour has to follow their meaning
  // and not their number.
  LabelOverlayWriter::ColourType colour;
  colour.Set(r, g, b);
  return LegendEntry { label, name, colour };
}

LegendEntry
Entry(int label, const std::string & name)
{
  // This overload takes the colour from the label's number, so a name given by the user changes
  // the text of the legend and leaves the colour as it is.
  return LegendEntry { label, name, LabelOverlayWriter::OverlayColour(label) };
}

/** The named label sets; the tumour colours are those of the export's overlays. */
bool
NamedLegend(const std::string & name, std::vector<LegendEntry> & legend)
{
  // Fills legend and returns true for a known name; for an unknown one it returns false and leaves
  // legend untouched, so the caller can go on to use it.
  if (name == "tissue")
  {
    legend = { Entry(1, "white matter"), Entry(2, "gray matter"), Entry(3, "CSF"), Entry(4, "falx") };
  }
  else if (name == "brats2021" || name == "brats2023")
  {
    // The two layouts differ in the number of the enhancing tumour alone: 4 in brats2021, 3 in
    // brats2023.
    legend = { Entry(1, "core", 230, 40, 40), Entry(2, "edema", 40, 200, 60),
               Entry(name == "brats2021" ? 4 : 3, "enhancing", 250, 220, 30) };
  }
  else if (name == "nnunet")
  {
    // Here 1 is edema and 2 is core, the reverse of the layouts above. The colours move with the
    // names, so edema stays green and core red whichever layout an image comes from.
    legend = { Entry(1, "edema", 40, 200, 60), Entry(2, "core", 230, 40, 40), Entry(3, "enhancing", 250, 220, 30) };
  }
  else if (name == "numbers")
  {
    // A known name with an empty list. It returns true like the others, and no label then finds a
    // name, so they are all shown by number.
    legend.clear();
  }
  else
  {
    return false;
  }
  return true;
}

/** "1=core,2=edema": names given per label. */
std::vector<LegendEntry>
ParseLegend(const std::string & text)
{
  std::vector<LegendEntry> legend;
  // Set names are tried first; any other text has to be a list of pairs.
  if (NamedLegend(text, legend))
  {
    return legend;
  }
  std::size_t start = 0;
  // The comparison includes the end of the text, so an empty text or a trailing comma yields one
  // more, empty pair, which is refused below. For "1=core,2=edema" (14 characters) the pairs start
  // at 0 and 7; start then becomes 15 and the loop ends.
  while (start <= text.size())
  {
    // find gives npos when no comma is left; the minimum turns that into the end of the text, so
    // the last pair is cut like the others and start cannot overflow.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string pair = text.substr(start, comma - start);
    const std::size_t equals = pair.find('=');
    std::uint64_t     label = 0;
    // A pair needs an equals sign, at least one character after it and a whole number from 1 to
    // 65535 before it. Label 0 is therefore refused. The split is at the first equals sign, so
    // "1=a=b" names label 1 "a=b".
    if (equals == std::string::npos || equals + 1 >= pair.size() ||
        !OptionReader::ParseInteger(pair.substr(0, equals), 1, 65535, label))
    {
      throw OptionReader::Refusal("invalid legend " + OptionReader::Quoted(text) +
                                  " (tissue, brats2021, brats2023, nnunet, numbers, or pairs LABEL=NAME separated by commas)");
    }
    // The cast to int loses nothing, as the label is at most 65535. Repeated labels are all
    // stored; the lookup in LegendOfPresentLabels later takes the first.
    legend.push_back(Entry(static_cast<int>(label), pair.substr(equals + 1)));
    start = comma + 1;
  }
  return legend;
}

/** The legend a label file's name suggests: the export's layouts and the data set's labels. */
std::vector<LegendEntry>
LegendForFile(const std::string & fileName)
{
  const std::filesystem::path path(fileName);
  std::string                 name = path.filename().string();
  // Lowers the case so that "Labels.mha" matches too. The lambda takes unsigned char because
  // std::tolower is undefined for negative values, which a plain char can hold for bytes outside
  // ASCII.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::vector<LegendEntry> legend;
  // The folder is tested before the file name, since files in it may be called anything. It is
  // compared as written, unlike the name, which has been lowered.
  if (path.parent_path().filename() == "labelsTr")
  {
    NamedLegend("nnunet", legend);
  }
  else if (name.find("_seg.nii") != std::string::npos)
  {
    NamedLegend("brats2021", legend);
  }
  else if (name.find("-seg.nii") != std::string::npos)
  {
    NamedLegend("brats2023", legend);
  }
  else if (name.find("labels") != std::string::npos)
  {
    NamedLegend("tissue", legend);
  }
  // Empty when no rule matched; the labels are then shown by their numbers.
  return legend;
}

/** The entries of the labels present in the image: named ones as given, the others by number. */
std::vector<LegendEntry>
LegendOfPresentLabels(const std::vector<LegendEntry> & names, const std::string & labelFileName)
{
  // Starts from the labels found in the image rather than from the names, so the legend lists what
  // can be seen. With the brats2021 names and an image holding 1 and 2, the entry for 4 is left
  // out.
  const std::vector<LegendEntry> present = LabelOverlayWriter::DefaultLegend(PreviewVolume::Read(labelFileName));
  std::vector<LegendEntry>       legend;
  for (const LegendEntry & entry : present)
  {
    // A matching name replaces the whole entry, colour included. A label without one keeps its
    // default entry, so nothing in the image is missing from the legend.
    auto named = std::find_if(names.begin(), names.end(), [&](const LegendEntry & n) { return n.Label == entry.Label; });
    legend.push_back(named != names.end() ? *named : entry);
  }
  return legend;
}
} // namespace

// Faults in the command line go through options.Fail and those met while working through the local
// Fail. After the checks, one of three writers runs: the overlay, a whole directory or a single
// image.
int
main(int argc, char * argv[])
{
  // The option accepts 1 to 16, so 0 can only mean that no zoom was asked for; it is passed on to
  // the writers as it is.
  unsigned      zoom = 0;
  bool          plain = false;
  // An empty legendNames does not show whether --legend was given, because "--legend numbers"
  // leaves it empty on purpose.
  bool          haveLegend = false;
  std::vector<LegendEntry> legendNames;
  // Passed to the writers even if neither position option is used; it then keeps its
  // default-constructed state.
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
    .Text("--overlay", "--overlay needs a label image", overlay)
    .Value("--legend",
           "--legend needs a value",
           [&](const std::string & value)
           {
             legendNames = ParseLegend(value);
             haveLegend = true;
           })
    .Flag("--plain", [&plain]() { plain = true; });
  if (!options.Read(argc, argv))
  {
    return options.GetExitStatus();
  }
  const std::vector<std::string> & paths = options.GetPositionals();
  // Both options would set the same position, and the centroid, computed later, would overwrite
  // the point given with --at.
  if (haveAt && !mask.empty())
  {
    return options.Fail("give either --at or --centre-on, not both");
  }
  if (haveLegend && overlay.empty())
  {
    return options.Fail("--legend names the labels of an --overlay");
  }
  if (paths.size() != 2)
  {
    return options.Fail(paths.size() < 2 ? "expected an input and an output" : "too many arguments");
  }

  std::error_code error;
  try
  {
    // The centroid is taken once, before the kind of output is chosen, so one physical point
    // serves all images of a directory and they can be compared slice by slice.
    if (!mask.empty())
    {
      position = SlicePosition::MaskCentroid(mask);
      std::cout << "Slices through " << position << ", the centroid of " << mask << std::endl;
    }
    // Tested before the directory case, so with --overlay the first path has to be a single image.
    if (!overlay.empty())
    {
      for (const std::string & input : { overlay, paths[0] })
      {
        // Checks the labels first and then the image, and names the one that is missing. A
        // directory is not a regular file and is refused as well. With the error_code argument a
        // file system error gives false instead of an exception, and so leads to the same message.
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
      writer->SetAnnotate(!plain);
      // A legend from the command line, even an empty one, rules out guessing from the file name.
      // Either list then goes through LegendOfPresentLabels, which reads the label image, so a
      // file that cannot be read may fail here, before Update.
      writer->SetLegend(LegendOfPresentLabels(haveLegend ? legendNames : LegendForFile(overlay), overlay));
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
      writer->SetAnnotate(!plain);
      writer->SetSlicePosition(position);
      // The inner handler exists to print the failures the writer collected, one line each, while
      // the writer is still in scope. The bare throw passes the same exception to the outer
      // handler, which adds the closing message and sets the status.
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
      // A directory has been dealt with above, so this path is a file or does not exist. The test
      // gives a plain message for a mistyped name instead of a reader's error.
      if (!std::filesystem::exists(paths[0], error))
      {
        return Fail("no such file or directory: " + paths[0]);
      }
      auto writer = SliceMontageWriter::New();
      writer->SetInputFileName(paths[0]);
      writer->SetOutputFileName(paths[1]);
      writer->SetZoom(zoom);
      writer->SetAnnotate(!plain);
      writer->SetSlicePosition(position);
      writer->Update();
      std::cout << "Preview written to " << paths[1] << std::endl;
    }
  }
  catch (const itk::ExceptionObject & e)
  {
    // This handler must stand before the one for std::exception, from which itk::ExceptionObject
    // is derived; in the other order it would not be reached and the message would bypass
    // ToolkitErrorMessage.
    return Fail(ToolkitErrorMessage(e));
  }
  catch (const std::exception & e)
  {
    return Fail(e.what());
  }
  return 0;
}
