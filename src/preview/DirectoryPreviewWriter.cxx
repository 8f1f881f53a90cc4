/*
 * Collects the image files of a directory tree and runs a SliceMontageWriter on each with the same
 * settings. Update raises directory problems at once, but gathers failures of single images and
 * raises them after the last one. The list of images is complete before any montage is written, so
 * the output cannot affect it. Both result lists are cleared at the start of Update and stay
 * readable after it throws.
 */
#include "preview/DirectoryPreviewWriter.h"

#include "preview/SliceMontageWriter.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace fs = std::filesystem;

namespace
{
// Entries must be in lower case, because names are lowercased before they are compared.
const char * const ImageExtensions[] = { ".nii.gz", ".mha", ".mhd", ".nii", ".nrrd", ".nhdr" };

std::string
Lowercase(std::string text)
{
  // The unsigned char parameter matters: std::tolower has undefined behaviour for negative
  // character values other than EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool
EndsWith(const std::string & text, const std::string & end)
{
  // The size test comes first, as the subtraction would wrap around for a text shorter than the
  // ending.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The file name with its image extension replaced by ".png".
std::string
PngName(const std::string & name)
{
  // Matching uses the lowercase copy but the cut is made in the original, so "Scan.NII.GZ" becomes
  // "Scan.png".
  const std::string lower = Lowercase(name);
  for (const char * extension : ImageExtensions)
  {
    if (EndsWith(lower, extension))
    {
      return name.substr(0, name.size() - std::string(extension).size()) + ".png";
    }
  }
  return name + ".png";
}
} // namespace

bool
DirectoryPreviewWriter::IsImageFileName(const std::string & name)
{
  const std::string lower = Lowercase(name);
  return std::any_of(std::begin(ImageExtensions),
                     std::end(ImageExtensions),
                     [&lower](const char * extension) { return EndsWith(lower, extension); });
}

void
DirectoryPreviewWriter::Update()
{
  m_WrittenFiles.clear();
  m_Failures.clear();
  std::error_code error;
  if (!fs::is_directory(m_InputDirectory, error))
  {
    itkExceptionMacro(<< "Not a directory: " << m_InputDirectory);
  }
  std::vector<fs::path> images;
  // A failed step of the iterator ends the loop and is raised below, so a partly listed tree is
  // not previewed.
  for (fs::recursive_directory_iterator it(m_InputDirectory, error), end; !error && it != end; it.increment(error))
  {
    if (it->is_regular_file(error) && IsImageFileName(it->path().filename().string()))
    {
      images.push_back(it->path());
    }
  }
  if (error)
  {
    itkExceptionMacro(<< "Cannot list directory " << m_InputDirectory << ": " << error.message());
  }
  // Directory iteration has no specified order; sorting makes runs repeatable.
  std::sort(images.begin(), images.end());

  fs::create_directories(m_OutputDirectory, error);
  if (error || !fs::is_directory(m_OutputDirectory))
  {
    itkExceptionMacro(<< "Cannot create directory " << m_OutputDirectory
                      << (error ? ": " + error.message() : std::string()));
  }
  for (const fs::path & image : images)
  {
    const fs::path relative = image.lexically_relative(m_InputDirectory);
    // With input "in" and output "out", "in/a/b.nii.gz" goes to "out/a/b.png".
    const fs::path output =
      fs::path(m_OutputDirectory) / relative.parent_path() / PngName(relative.filename().string());
    try
    {
      // Inside the try block, a folder that cannot be created counts against this image alone.
      fs::create_directories(output.parent_path());
      auto writer = SliceMontageWriter::New();
      writer->SetInputFileName(image.string());
      writer->SetOutputFileName(output.string());
      writer->SetZoom(m_Zoom);
      writer->SetAnnotate(m_Annotate);
      writer->SetSlicePosition(m_SlicePosition);
      writer->Update();
      m_WrittenFiles.push_back(output.string());
    }
    catch (const itk::ExceptionObject & e)
    {
      // The toolkit's exception derives from std::exception, so its handler has to stand before
      // the general one.
      m_Failures.push_back(image.string() + ": " + e.GetDescription());
    }
    catch (const std::exception & e)
    {
      m_Failures.push_back(image.string() + ": " + e.what());
    }
  }
  if (!m_Failures.empty())
  {
    itkExceptionMacro(<< m_Failures.size() << " of " << images.size() << " images could not be previewed");
  }
}

void
DirectoryPreviewWriter::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "InputDirectory: " << m_InputDirectory << std::endl;
  os << indent << "OutputDirectory: " << m_OutputDirectory << std::endl;
  os << indent << "Zoom: " << m_Zoom << std::endl;
  os << indent << "SlicePosition: " << m_SlicePosition << std::endl;
}
