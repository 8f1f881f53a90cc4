/*
 * Checks the two file names first, then reads the input's header for its dimension and component
 * type, and only then copies voxels. Update runs these steps in order, picks the Convert
 * instantiation for the stored type and has it write to a partial name, which is renamed last.
 * Convert is a plain reader-to-writer pipeline; when it throws, Update removes the partial file
 * and passes the exception on.
 */
#include "io/ImageFormatConverter.h"

#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkImageIOFactory.h"
#include "itkVectorImage.h"

#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
bool
EndsWith(const std::string & text, const std::string & end)
{
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

/** The extension including a trailing ".gz" (".nii.gz"). */
std::string
Extension(const std::string & fileName)
{
  // Only the last path component counts, so a dot in a directory name starts no extension.
  // "brain.nii.gz" has the stem "brain.nii" and gives ".nii.gz"; "brain.gz" has no dot left in its
  // stem and gives an empty string.
  const std::string name = fs::path(fileName).filename().string();
  const bool        gz = EndsWith(name, ".gz");
  const std::string stem = gz ? name.substr(0, name.size() - 3) : name;
  const std::size_t dot = stem.find_last_of('.');
  return dot == std::string::npos ? std::string() : stem.substr(dot) + (gz ? ".gz" : "");
}
} // namespace

bool
ImageFormatConverter::IsKnownExtension(const std::string & fileName)
{
  const std::string extension = Extension(fileName);
  // The match is exact and case-sensitive: ".MHA" and ".mha.gz" are both unknown.
  for (const char * known : { ".nii", ".nii.gz", ".mha", ".mhd", ".nrrd", ".nhdr" })
  {
    if (extension == known)
    {
      return true;
    }
  }
  return false;
}

// TComponent must be the component type stored in the input, or the reader would convert the
// values. A VectorImage takes its number of components at run time, so scalar and multi-component
// files share this path.
template<typename TComponent>
void
ImageFormatConverter::Convert(const std::string & partial) const
{
  using ImageType = itk::VectorImage<TComponent, 3>;
  auto reader = itk::ImageFileReader<ImageType>::New();
  reader->SetFileName(m_InputFileName);
  auto writer = itk::ImageFileWriter<ImageType>::New();
  writer->SetFileName(partial);
  writer->SetInput(reader->GetOutput());
  writer->SetUseCompression(true);
  // Nothing is read before this call: the writer pulls the image through the reader.
  writer->Update();
}

void
ImageFormatConverter::Update()
{
  if (m_InputFileName.empty() || m_OutputFileName.empty())
  {
    itkExceptionMacro(<< "No input or no output file given");
  }
  std::error_code error;
  if (!fs::is_regular_file(m_InputFileName, error))
  {
    itkExceptionMacro(<< "Cannot read " << m_InputFileName << ": no such file");
  }
  if (!IsKnownExtension(m_OutputFileName))
  {
    itkExceptionMacro(<< "Cannot write " << m_OutputFileName
                      << ": unknown format (name it .nii, .nii.gz, .mha, .mhd or .nrrd)");
  }
  if (fs::exists(m_OutputFileName, error) && !m_Overwrite)
  {
    itkExceptionMacro(<< m_OutputFileName << " already exists; give --force to replace it");
  }
  // An output that is the input also exists, so this is reached for it only with overwriting on.
  // Canonical paths see through "./a.nii" against "a.nii" and through symbolic links.
  if (fs::weakly_canonical(m_InputFileName, error) == fs::weakly_canonical(m_OutputFileName, error))
  {
    itkExceptionMacro(<< m_OutputFileName << " is the input itself");
  }

  itk::ImageIOBase::Pointer io =
    itk::ImageIOFactory::CreateImageIO(m_InputFileName.c_str(), itk::ImageIOFactory::IOFileModeEnum::ReadMode);
  if (!io)
  {
    itkExceptionMacro(<< "Cannot read " << m_InputFileName << ": not an image file of a known format");
  }
  io->SetFileName(m_InputFileName);
  io->ReadImageInformation();
  if (io->GetNumberOfDimensions() != 3)
  {
    itkExceptionMacro(<< m_InputFileName << " has " << io->GetNumberOfDimensions()
                      << " dimensions; the converter copies 3-D images");
  }

  // The hidden partial name keeps the output's extension, which chooses the format.
  const fs::path    output(m_OutputFileName);
  // The same directory keeps the rename within one file system. With process id 4711,
  // "out/map.nii.gz" is first written as "out/.4711.partial.nii.gz".
  const std::string partial =
    (output.parent_path() / ("." + std::to_string(::getpid()) + ".partial" + Extension(m_OutputFileName))).string();
  try
  {
    switch (io->GetComponentType())
    {
      case itk::IOComponentEnum::UCHAR:
        Convert<unsigned char>(partial);
        break;
      case itk::IOComponentEnum::CHAR:
        Convert<signed char>(partial);
        break;
      case itk::IOComponentEnum::USHORT:
        Convert<unsigned short>(partial);
        break;
      case itk::IOComponentEnum::SHORT:
        Convert<short>(partial);
        break;
      case itk::IOComponentEnum::UINT:
        Convert<unsigned int>(partial);
        break;
      case itk::IOComponentEnum::INT:
        Convert<int>(partial);
        break;
      case itk::IOComponentEnum::FLOAT:
        Convert<float>(partial);
        break;
      case itk::IOComponentEnum::DOUBLE:
        Convert<double>(partial);
        break;
      default:
        itkExceptionMacro(<< m_InputFileName << " has voxels of type "
                          << itk::ImageIOBase::GetComponentTypeAsString(io->GetComponentType())
                          << ", which the converter does not copy");
    }
    fs::rename(partial, output);
  }
  catch (...)
  {
    // The error_code overload does not throw, so the exception being handled reaches the caller
    // even when there is no partial file to remove.
    fs::remove(partial, error);
    throw;
  }
}

void
ImageFormatConverter::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "InputFileName: " << m_InputFileName << std::endl;
  os << indent << "OutputFileName: " << m_OutputFileName << std::endl;
  os << indent << "Overwrite: " << m_Overwrite << std::endl;
}
