/*
 * Opens the image files of an import and returns float volumes whose headers and voxel values have
 * been checked. Each public method starts with ReadHeader, which refuses a bad path, format or
 * grid size before a voxel is loaded; the reading methods then load the voxels with a typed reader
 * and stop at the first value they can't accept. ReadScalarHeader narrows the header check to one
 * 3-D volume with one component. Failures found here leave as the toolkit's exception, so a caller
 * needs one kind of handler. Nothing is kept between calls, so each call opens the file anew.
 */
#include "importer/SourceImageReader.h"

#include "common/ToolkitErrorMessage.h"
#include "dataset/DataSetGridLimits.h"
#include "importer/NiftiHeaderCheck.h"
#include "io/MetaImageFileCheck.h"

#include "itkImageFileReader.h"
#include "itkImageIOFactory.h"
#include "itkVectorImage.h"

#include <cmath>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace
{
// The header of a file, checked for existence and readability.
itk::ImageIOBase::Pointer
ReadHeader(const std::string & fileName)
{
  // The overloads that take an error code don't throw, so a path that can't be examined counts as
  // missing and ends in the toolkit's exception too.
  std::error_code error;
  if (!std::filesystem::exists(fileName, error))
  {
    itkGenericExceptionMacro(<< "Cannot read " << fileName << ": no such file");
  }
  if (std::filesystem::is_directory(fileName, error))
  {
    itkGenericExceptionMacro(<< "Cannot read " << fileName << ": it is a directory");
  }
  // The toolkit reads a cut NIfTI file or one with unusable header fields without
  // an error; such files are refused before it reads them.
  if (NiftiHeaderCheck::HasNiftiName(fileName))
  {
    NiftiHeaderCheck::Check(fileName);
  }
  // MetaImage files get the simulator's own check of header and data.
  try
  {
    // Called whatever the file's format. Its std::runtime_error is turned into the toolkit's
    // exception below, as callers catch that one.
    CheckMetaImageFile(fileName);
  }
  catch (const std::runtime_error & e)
  {
    itkGenericExceptionMacro(<< e.what());
  }
  itk::ImageIOBase::Pointer io =
    itk::ImageIOFactory::CreateImageIO(fileName.c_str(), itk::ImageIOFactory::IOFileModeEnum::ReadMode);
  if (!io)
  {
    itkGenericExceptionMacro(<< "Cannot read " << fileName << ": not an image file the toolkit reads");
  }
  try
  {
    io->SetFileName(fileName);
    // Loads the header only. Sizes, spacing and component type are known from here on, while the
    // voxels stay on disk.
    io->ReadImageInformation();
  }
  catch (const itk::ExceptionObject & e)
  {
    itkGenericExceptionMacro(<< "Cannot read " << fileName << ": " << ToolkitErrorMessage(e));
  }
  // Bounded on the header, before the voxels are allocated and read.
  if (io->GetNumberOfDimensions() >= 3)
  {
    // A file with fewer than three axes skips this check, having no third size or spacing to pass;
    // the reading methods refuse it later by its dimension count.
    DataSetGridLimits::Check(fileName,
                             { { io->GetDimensions(0), io->GetDimensions(1), io->GetDimensions(2) } },
                             { { io->GetSpacing(0), io->GetSpacing(1), io->GetSpacing(2) } });
  }
  return io;
}

// Joins the sizes of all axes for error messages, such as "64 x 64 x 30 x 6".
std::string
SizeText(const itk::ImageIOBase * io)
{
  std::ostringstream text;
  for (unsigned d = 0; d < io->GetNumberOfDimensions(); ++d)
  {
    text << (d ? " x " : "") << io->GetDimensions(d);
  }
  return text.str();
}

// Dimensions beyond the third that hold more than one entry.
unsigned
EffectiveDimensions(const itk::ImageIOBase * io)
{
  // Trailing axes with a single entry don't count: 64 x 64 x 30 x 1 gives 3, and 64 x 64 x 30 x 6
  // gives 4. A 2-D file gives 2, so callers can refuse it.
  unsigned dimensions = std::min(io->GetNumberOfDimensions(), 3u);
  for (unsigned d = 3; d < io->GetNumberOfDimensions(); ++d)
  {
    if (io->GetDimensions(d) > 1)
    {
      // Later axes overwrite earlier ones, so the last axis with more than one entry decides: 64 x
      // 64 x 30 x 1 x 5 gives 5.
      dimensions = d + 1;
    }
  }
  return dimensions;
}

// Checks that the file holds one 3-D scalar image.
itk::ImageIOBase::Pointer
ReadScalarHeader(const std::string & fileName)
{
  auto           io = ReadHeader(fileName);
  const unsigned dimensions = EffectiveDimensions(io);
  if (dimensions != 3 || io->GetNumberOfDimensions() < 3)
  {
    itkGenericExceptionMacro(<< fileName << " is " << dimensions << "-D (" << SizeText(io)
                             << "); a 3-D image is expected");
  }
  if (io->GetNumberOfComponents() != 1)
  {
    itkGenericExceptionMacro(<< fileName << " has " << io->GetNumberOfComponents()
                             << " components per voxel; a scalar image is expected");
  }
  return io;
}

// Expects a file that ReadScalarHeader has accepted, as the reader is fixed to three axes and one
// float per voxel. The toolkit converts other component types to float without scaling them to
// 0..1; ReadProbability does that.
SourceImageReader::FloatImage::Pointer
ReadFloat(const std::string & fileName)
{
  auto reader = itk::ImageFileReader<SourceImageReader::FloatImage>::New();
  reader->SetFileName(fileName);
  try
  {
    reader->Update();
  }
  catch (const itk::ExceptionObject & e)
  {
    itkGenericExceptionMacro(<< "Cannot read " << fileName << ": " << ToolkitErrorMessage(e));
  }
  // The returned smart pointer keeps the image alive after the local reader is destroyed.
  return reader->GetOutput();
}

// Takes the component type from the header, because the voxels arrive as float whatever the file
// holds.
bool
IsIntegerComponent(itk::IOComponentEnum type)
{
  return type != itk::IOComponentEnum::FLOAT && type != itk::IOComponentEnum::DOUBLE;
}

// Turns a buffer offset into voxel indices, with x running fastest. On a 10 x 20 x 30 grid, offset
// 1234 gives x = 4, y = 123 % 20 = 3 and z = 1234 / 200 = 6.
std::string
VoxelText(const itk::Image<float, 3> * image, std::size_t offset)
{
  const auto         size = image->GetLargestPossibleRegion().GetSize();
  std::ostringstream text;
  text << "(" << offset % size[0] << ", " << (offset / size[0]) % size[1] << ", " << offset / (size[0] * size[1])
       << ")";
  return text.str();
}
} // namespace

SourceImageReader::FloatImage::Pointer
SourceImageReader::ReadProbability(const std::string & fileName, std::string & scaling)
{
  const auto   io = ReadScalarHeader(fileName);
  const bool   integer = IsIntegerComponent(io->GetComponentType());
  const double top = integer ? 255.0 : 1.0;
  auto         image = ReadFloat(fileName);
  float *      value = image->GetBufferPointer();
  const auto   count = image->GetLargestPossibleRegion().GetNumberOfPixels();
  // Follows the file's scale: 0.001 for a floating-point map, 0.255 for an integer one, which is
  // too little to let -1 or 256 through.
  const double tolerance = 1e-3 * top;
  double       largest = 0.0;
  for (std::size_t i = 0; i < count; ++i)
  {
    const double v = value[i];
    // Tracks the values before scaling, as the mask test after the loop compares with the file's
    // own 1.
    largest = std::max(largest, v);
    if (std::isnan(v) || v < -tolerance || v > top + tolerance)
    {
      itkGenericExceptionMacro(<< fileName << ": value " << v << " at voxel " << VoxelText(image, i) << " is outside "
                               << (integer ? "0..255 (integer map)" : "0..1 (floating-point map)"));
    }
    // Scales in place, then clamps what the tolerance let through: a float 1.0005 becomes 1, and
    // an integer 51 becomes 0.2.
    value[i] = static_cast<float>(std::min(std::max(v / top, 0.0), 1.0));
  }
  // An integer map of only 0 and 1 is a mask, which would read as probabilities of
  // at most 1/255 and leave no brain.
  if (integer && largest == 1.0)
  {
    itkGenericExceptionMacro(<< fileName
                             << " holds only the values 0 and 1: a mask, not a probability map (integer "
                                "maps run from 0 to 255 for 0 to 1); give the probabilities, or the mask "
                                "as float 0..1");
  }
  scaling = integer ? "integer 0..255" : "float 0..1";
  return image;
}

SourceImageReader::FloatImage::Pointer
SourceImageReader::ReadIntensity(const std::string & fileName)
{
  // Called for its checks alone; the header it returns isn't needed here.
  ReadScalarHeader(fileName);
  auto       image = ReadFloat(fileName);
  float *    value = image->GetBufferPointer();
  const auto count = image->GetLargestPossibleRegion().GetNumberOfPixels();
  for (std::size_t i = 0; i < count; ++i)
  {
    // Infinities are refused along with NaN. The test comes before the clamp, which would
    // otherwise turn negative infinity into 0.
    if (!std::isfinite(value[i]))
    {
      itkGenericExceptionMacro(<< fileName << ": value " << value[i] << " at voxel " << VoxelText(image, i)
                               << " is not a number");
    }
    value[i] = std::max(value[i], 0.0f);
  }
  return image;
}

SourceImageReader::TensorComponents
SourceImageReader::ReadTensorComponents(const std::string & fileName)
{
  const auto       io = ReadHeader(fileName);
  const unsigned   dimensions = EffectiveDimensions(io);
  TensorComponents components;
  // Gives all six components the same region, spacing, origin and direction, so a caller can check
  // the grid of one and rely on it for the rest. Allocate leaves the voxels unset; both branches
  // below fill them completely.
  const auto       makeComponents = [&components](const itk::ImageBase<3> * grid)
  {
    for (auto & component : components)
    {
      component = FloatImage::New();
      component->SetRegions(grid->GetLargestPossibleRegion());
      component->SetSpacing(grid->GetSpacing());
      component->SetOrigin(grid->GetOrigin());
      component->SetDirection(grid->GetDirection());
      component->Allocate();
    }
  };
  try
  {
    // A fifth axis is refused even if it has one entry, since the reader below is fixed to four
    // axes.
    if (dimensions == 4 && io->GetNumberOfDimensions() == 4 && io->GetDimensions(3) == 6 &&
        io->GetNumberOfComponents() == 1)
    {
      using Image4 = itk::Image<float, 4>;
      auto reader = itk::ImageFileReader<Image4>::New();
      reader->SetFileName(fileName);
      reader->Update();
      const Image4 *            image = reader->GetOutput();
      auto                      grid = FloatImage::New();
      FloatImage::RegionType    region;
      FloatImage::SpacingType   spacing;
      FloatImage::PointType     origin;
      FloatImage::DirectionType direction;
      // Takes the spatial part of the 4-D geometry: the first three sizes, spacings and origin
      // entries, and the upper left 3 x 3 block of the direction.
      for (unsigned a = 0; a < 3; ++a)
      {
        region.SetSize(a, image->GetLargestPossibleRegion().GetSize(a));
        spacing[a] = image->GetSpacing()[a];
        origin[a] = image->GetOrigin()[a];
        for (unsigned b = 0; b < 3; ++b)
        {
          direction[a][b] = image->GetDirection()[a][b];
        }
      }
      grid->SetRegions(region);
      grid->SetSpacing(spacing);
      grid->SetOrigin(origin);
      grid->SetDirection(direction);
      makeComponents(grid);
      const std::size_t volume = region.GetNumberOfPixels();
      for (unsigned c = 0; c < 6; ++c)
      {
        // The fourth axis varies slowest, so each component is one unbroken block. With 1000
        // voxels, component 2 fills the floats 2000 to 2999.
        std::copy(image->GetBufferPointer() + c * volume,
                  image->GetBufferPointer() + (c + 1) * volume,
                  components[c]->GetBufferPointer());
      }
    }
    else if (dimensions == 3 && io->GetNumberOfComponents() == 6)
    {
      using VectorImage = itk::VectorImage<float, 3>;
      auto reader = itk::ImageFileReader<VectorImage>::New();
      reader->SetFileName(fileName);
      reader->Update();
      const VectorImage * image = reader->GetOutput();
      makeComponents(image);
      const std::size_t volume = image->GetLargestPossibleRegion().GetNumberOfPixels();
      const float *     in = image->GetBufferPointer();
      for (std::size_t i = 0; i < volume; ++i)
      {
        for (unsigned c = 0; c < 6; ++c)
        {
          // Here the six values of a voxel lie side by side, so component 2 of voxel 10 is float
          // 62.
          components[c]->GetBufferPointer()[i] = in[6 * i + c];
        }
      }
    }
    else
    {
      itkGenericExceptionMacro(<< fileName << " is " << dimensions << "-D (" << SizeText(io) << ") with "
                               << io->GetNumberOfComponents()
                               << " component(s) per voxel; a tensor file needs six components (a 4-D image "
                                  "whose fourth axis has 6 entries, or 3-D with 6 components per voxel)");
    }
  }
  catch (const itk::ExceptionObject & e)
  {
    const std::string message = ToolkitErrorMessage(e);
    // The refusal in the else branch above is caught here as well. A message that already starts
    // with the file name goes on unchanged, so that the name isn't put in front twice.
    if (message.rfind(fileName, 0) == 0)
    {
      throw;
    }
    itkGenericExceptionMacro(<< "Cannot read " << fileName << ": " << message);
  }
  for (unsigned c = 0; c < 6; ++c)
  {
    const float * value = components[c]->GetBufferPointer();
    const auto    count = components[c]->GetLargestPossibleRegion().GetNumberOfPixels();
    // Runs on the separated components, so both file layouts share this check. Later steps, such
    // as the eigenvalue test of the importer, can count on finite numbers.
    for (std::size_t i = 0; i < count; ++i)
    {
      if (!std::isfinite(value[i]))
      {
        itkGenericExceptionMacro(<< fileName << ": component " << c << " at voxel " << VoxelText(components[c], i)
                                 << " is " << value[i]);
      }
    }
  }
  return components;
}

bool
SourceImageReader::IsNifti(const std::string & fileName)
{
  const auto io = ReadHeader(fileName);
  // Asks which reader the toolkit chose and not what the file is called. ReadHeader runs in full,
  // so a file it refuses raises an error here instead of giving false.
  return std::string(io->GetNameOfClass()) == "NiftiImageIO";
}
