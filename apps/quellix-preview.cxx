// quellix-preview: PNG montages of the central slices of images.
#include "preview/DirectoryPreviewWriter.h"
#include "preview/SliceMontageWriter.h"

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
  os << "Usage: " << Program << " [--zoom N] <image> <out.png>\n"
     << "       " << Program << " [--zoom N] <directory> <out-directory>\n"
     << "\n"
     << "Writes a PNG montage of the central axial, coronal and sagittal slices of an image\n"
     << "(radiological orientation), or one montage for every image below a directory, into\n"
     << "the same tree under <out-directory>. Grey levels run from the 1st to the 99th\n"
     << "percentile; unsigned-char label images are drawn in colours, vector images as the\n"
     << "vector length and stacked tensor files (dti) as the mean diffusivity.\n"
     << "\n"
     << "  --zoom N  magnify by the integer N (1 to 16, default 1)\n"
     << "  --help    this text\n"
     << "\n"
     << "Examples:\n"
     << "  " << Program << " /tmp/phantom/labels.mha labels.png\n"
     << "  " << Program << " --zoom 2 /tmp/phantom /tmp/phantom-previews\n";
}

int
Fail(const std::string & message)
{
  std::cerr << Program << ": " << message << "\n"
            << "Try '" << Program << " --help'.\n";
  return 1;
}

std::string
Message(const itk::ExceptionObject & e)
{
  const std::string text = e.GetDescription();
  const auto        cut = text.find("): ");
  const bool        prefixed = text.rfind("itk::ERROR: ", 0) == 0 || text.rfind("ITK ERROR: ", 0) == 0;
  return prefixed && cut != std::string::npos ? text.substr(cut + 3) : text;
}
} // namespace

int
main(int argc, char * argv[])
{
  unsigned                 zoom = 1;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i)
  {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h")
    {
      PrintUsage(std::cout);
      return 0;
    }
    if (argument == "--zoom" || argument.rfind("--zoom=", 0) == 0)
    {
      if (argument == "--zoom" && i + 1 >= argc)
      {
        return Fail("--zoom needs a value");
      }
      const std::string value = argument == "--zoom" ? argv[++i] : argument.substr(7);
      if (value.empty() || value.size() > 2 || value.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(value) < 1 || std::stoi(value) > 16)
      {
        return Fail("invalid zoom \"" + value + "\" (an integer from 1 to 16)");
      }
      zoom = static_cast<unsigned>(std::stoi(value));
      continue;
    }
    if (!argument.empty() && argument[0] == '-')
    {
      return Fail("unknown option " + argument);
    }
    paths.push_back(argument);
  }
  if (paths.size() != 2)
  {
    return Fail(paths.size() < 2 ? "expected an input and an output" : "too many arguments");
  }

  std::error_code error;
  try
  {
    if (std::filesystem::is_directory(paths[0], error))
    {
      auto writer = DirectoryPreviewWriter::New();
      writer->SetInputDirectory(paths[0]);
      writer->SetOutputDirectory(paths[1]);
      writer->SetZoom(zoom);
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
      writer->Update();
      std::cout << "Preview written to " << paths[1] << std::endl;
    }
  }
  catch (const itk::ExceptionObject & e)
  {
    std::cerr << Program << ": " << Message(e) << "\n";
    return 1;
  }
  catch (const std::exception & e)
  {
    std::cerr << Program << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
