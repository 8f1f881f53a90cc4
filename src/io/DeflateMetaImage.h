#ifndef quellix_io_DeflateMetaImage_h
#define quellix_io_DeflateMetaImage_h

// Compressed MetaImage files through libdeflate: a writer whose header is the toolkit writer's,
// byte for byte, and a reader that decodes and checks the voxel data of a file in one pass.

#include "io/MetaImageFileCheck.h"
#include "io/MetaImageHeader.h"

#include <itkImage.h>
#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkImageIOBase.h>
#include <itkNumericTraits.h>
#include <itksys/SystemTools.hxx>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

/** What the writer needs of an image: its grid and its voxel bytes. */
struct MetaImageVoxels
{
  std::uint64_t Size[3];
  double        Spacing[3];
  double        Origin[3];
  bool          IdentityDirection;
  /** The MetaImage element type ("MET_FLOAT", ...) and the values per voxel. */
  const char *  ElementType;
  unsigned      Channels;
  const void *  Data;
  std::uint64_t Bytes;
};

/** The MetaImage element type of a pixel component, or nullptr for one the
 * writer does not cover. */
const char * MetaImageElementType(itk::IOComponentEnum component);

/** The header the toolkit's MetaImage writer puts before compressed voxel data
 * of an image with identity direction (numbers at 17 significant digits, as it
 * writes them), ending with the ElementDataFile line. */
std::string CompressedMetaImageHeader(const MetaImageVoxels & voxels, std::uint64_t compressedBytes);

/** Writes voxels to fileName as one MetaImage file with its data as one zlib
 * stream (libdeflate, level 6). Raises std::runtime_error with the system's
 * reason when the file cannot be opened; a write cut short leaves a short
 * file, as the toolkit's writer does, for the caller's size check. */
void WriteDeflatedMetaImage(const std::string & fileName, const MetaImageVoxels & voxels);

/** The voxel data as WriteDeflatedMetaImage stores it: one zlib stream, in a
 * buffer of exactly its length. Raises std::runtime_error when the
 * compression fails. */
std::vector<unsigned char> DeflateMetaImageVoxels(const MetaImageVoxels & voxels);

/** The same file as WriteDeflatedMetaImage(fileName, voxels), its data the
 * stream DeflateMetaImageVoxels made of these voxels. */
void WriteDeflatedMetaImage(const std::string & fileName, const MetaImageVoxels & voxels,
                            const std::vector<unsigned char> & stream);

/** Decodes a zlib stream into `buffer` of exactly `bytes`: true when it
 * decodes, checksum verified, to exactly that many bytes. */
bool InflateVoxels(const unsigned char * stream, std::size_t length, void * buffer, std::uint64_t bytes);

/** The voxels of an image for WriteDeflatedMetaImage; Channels 0 when the
 * image is not one the writer covers (a direction other than the identity, a
 * component type without an element name), which the toolkit's writer then
 * writes. */
template <class TImage>
MetaImageVoxels
DescribeMetaImageVoxels(const TImage * image)
{
  using PixelType = typename TImage::PixelType;
  using ComponentType = typename itk::NumericTraits<PixelType>::ValueType;
  MetaImageVoxels voxels {};
  const auto      size = image->GetLargestPossibleRegion().GetSize();
  for (unsigned d = 0; d < 3; ++d)
  {
    voxels.Size[d] = size[d];
    voxels.Spacing[d] = image->GetSpacing()[d];
    voxels.Origin[d] = image->GetOrigin()[d];
  }
  typename TImage::DirectionType identity;
  identity.SetIdentity();
  voxels.IdentityDirection = image->GetDirection() == identity;
  voxels.ElementType = MetaImageElementType(itk::ImageIOBase::MapPixelType<ComponentType>::CType);
  voxels.Channels = (voxels.ElementType != nullptr && voxels.IdentityDirection &&
                     image->GetBufferedRegion() == image->GetLargestPossibleRegion() &&
                     sizeof(PixelType) == sizeof(ComponentType) * itk::NumericTraits<PixelType>::GetLength())
                      ? itk::NumericTraits<PixelType>::GetLength()
                      : 0;
  voxels.Data = image->GetBufferPointer();
  voxels.Bytes = static_cast<std::uint64_t>(image->GetLargestPossibleRegion().GetNumberOfPixels()) * sizeof(PixelType);
  return voxels;
}

/** Writes an image compressed, format from the file name's extension: a
 * ".mha" file the writer covers through WriteDeflatedMetaImage, any other
 * through the toolkit's writer with compression on. */
template <class TImage>
void
WriteCompressedImageFile(const std::string & fileName, const TImage * image)
{
  const MetaImageVoxels voxels = DescribeMetaImageVoxels(image);
  const bool            mha = fileName.size() >= 4 && fileName.compare(fileName.size() - 4, 4, ".mha") == 0;
  if (mha && voxels.Channels > 0)
  {
    WriteDeflatedMetaImage(fileName, voxels);
    return;
  }
  auto writer = itk::ImageFileWriter<TImage>::New();
  writer->SetFileName(fileName);
  writer->SetInput(image);
  writer->UseCompressionOn();
  writer->Update();
}

/** Decodes the compressed voxel data of a MetaImage file into `buffer`, which
 * holds exactly `bytes`: true when the data of the file (inside it, after its
 * header of headerLength bytes, compressedBytes long) is one zlib stream that
 * decodes, checksum verified, to exactly that many bytes. False on any doubt;
 * the caller then checks and reads the file the slow way, which names the
 * fault. */
bool DecodeMetaImageVoxels(const std::string & fileName, std::uint64_t headerLength, std::uint64_t compressedBytes,
                           void * buffer, std::uint64_t bytes);

/** Reads a compressed MetaImage file whose voxel type is TImage's, decoding its
 * data once (the decoding is the check that the data is complete and sound);
 * the grid comes from the toolkit's header reader, so the image is the one the
 * toolkit's reader makes. Null when the file is not such a file or any check
 * fails: the caller then reads it with the file check and the toolkit. */
template <class TImage>
typename TImage::Pointer
ReadDeflatedMetaImage(const std::string & fileName, std::uint64_t headerLength, std::uint64_t compressedBytes,
                      std::uint64_t dataBytes)
{
  using PixelType = typename TImage::PixelType;
  using ComponentType = typename itk::NumericTraits<PixelType>::ValueType;
  try
  {
    auto reader = itk::ImageFileReader<TImage>::New();
    reader->SetFileName(fileName);
    reader->UpdateOutputInformation();
    const itk::ImageIOBase * io = reader->GetImageIO();
    if (io == nullptr ||
        io->GetNumberOfComponents() != itk::NumericTraits<PixelType>::GetLength() ||
        io->GetByteOrder() == itk::IOByteOrderEnum::BigEndian ||
        sizeof(PixelType) != sizeof(ComponentType) * itk::NumericTraits<PixelType>::GetLength())
    {
      return nullptr;
    }
    // Bytes stored as floats (the probability maps): the toolkit converts each
    // value with a cast, exact for every byte.
    const bool bytesToFloats = std::is_same<PixelType, float>::value &&
                               io->GetComponentType() == itk::IOComponentEnum::UCHAR;
    if (io->GetComponentType() != itk::ImageIOBase::MapPixelType<ComponentType>::CType && !bytesToFloats)
    {
      return nullptr;
    }
    auto image = TImage::New();
    image->CopyInformation(reader->GetOutput());
    image->SetRegions(reader->GetOutput()->GetLargestPossibleRegion());
    const std::uint64_t voxels = image->GetLargestPossibleRegion().GetNumberOfPixels();
    if (voxels * (bytesToFloats ? 1 : sizeof(PixelType)) != dataBytes)
    {
      return nullptr;
    }
    image->Allocate();
    if (bytesToFloats)
    {
      std::vector<unsigned char> stored(dataBytes);
      if (!DecodeMetaImageVoxels(fileName, headerLength, compressedBytes, stored.data(), dataBytes))
      {
        return nullptr;
      }
      PixelType * out = image->GetBufferPointer();
      for (std::uint64_t i = 0; i < voxels; ++i)
      {
        out[i] = static_cast<PixelType>(stored[i]);
      }
      return image;
    }
    if (!DecodeMetaImageVoxels(fileName, headerLength, compressedBytes, image->GetBufferPointer(), dataBytes))
    {
      return nullptr;
    }
    return image;
  }
  catch (const std::exception &) // the toolkit's exceptions are std::exceptions too
  {
    return nullptr;
  }
}

/** Reads an image file as the program reads its inputs: a local compressed
 * MetaImage file is decoded once, into the image, the decoding being its
 * check (ReadDeflatedMetaImage); any other file, and any doubt, goes through
 * CheckMetaImageFile and the toolkit's reader, which name the fault. */
template <class TImage>
typename TImage::Pointer
ReadCheckedImage(const std::string & fileName)
{
  if (MetaImageHeader::IsMetaImageFileName(fileName) && itksys::SystemTools::FileExists(fileName, true))
  {
    const MetaImageHeader header = MetaImageHeader::Read(fileName);
    if (header.Compressed && header.Binary && header.CompressedDataSize > 0 &&
        header.DataBytes / 1032 <= static_cast<std::uint64_t>(header.CompressedDataSize) &&
        (header.ElementDataFile == "LOCAL" || header.ElementDataFile == "Local" || header.ElementDataFile == "local"))
    {
      typename TImage::Pointer image = ReadDeflatedMetaImage<TImage>(
        fileName, header.HeaderLength, static_cast<std::uint64_t>(header.CompressedDataSize), header.DataBytes);
      if (image)
      {
        return image;
      }
    }
  }
  CheckMetaImageFile(fileName);
  auto reader = itk::ImageFileReader<TImage>::New();
  reader->SetFileName(fileName);
  reader->Update();
  return reader->GetOutput();
}

#endif
