// Compressed NIfTI files written and read back in full.
#include "export/VerifiedNiftiWriter.h"

#include "common/ToolkitErrorMessage.h"

#include <itkImageFileWriter.h>
#include <itkNiftiImageIO.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace
{
/** Holds what is written to the standard error stream while it lives: the
 * NIfTI library reports a short write there, and the writer's own message is
 * the one line the user sees. The text caught is kept for that message. */
class CaughtErrorStream
{
public:
  // Redirection acts on the descriptor, so it catches text from the whole process, other threads
  // included, until Release.
  CaughtErrorStream()
    : m_File(std::tmpfile())
    , m_Saved(::dup(STDERR_FILENO))
  {
    // Text already buffered belongs to the real stream; without this flush it would end up in the
    // temporary file.
    std::fflush(stderr);
    // When either the temporary file or the duplicate descriptor cannot be had, nothing is
    // redirected and the caught text stays empty.
    if (m_File != nullptr && m_Saved >= 0)
    {
      ::dup2(::fileno(m_File), STDERR_FILENO);
    }
  }
  ~CaughtErrorStream() { Release(); }
  // A copy would restore and close the same descriptor and file a second time.
  CaughtErrorStream(const CaughtErrorStream &) = delete;
  CaughtErrorStream & operator=(const CaughtErrorStream &) = delete;

  /** Restores the stream; returns the first line caught. */
  std::string Release()
  {
    std::string line;
    if (m_Saved >= 0)
    {
      // Flushed while the descriptor still points at the temporary file, so that pending text is
      // caught and does not leak to the user.
      std::fflush(stderr);
      ::dup2(m_Saved, STDERR_FILENO);
      ::close(m_Saved);
      // Marks the stream as restored: the destructor calls Release again after an explicit call
      // and must then do nothing.
      m_Saved = -1;
    }
    if (m_File != nullptr)
    {
      // The redirected descriptor shares its file position with m_File, which therefore stands at
      // the end of the caught text.
      std::rewind(m_File);
      char buffer[512];
      // A first line longer than 511 characters is cut there.
      if (std::fgets(buffer, sizeof(buffer), m_File) != nullptr)
      {
        line = buffer;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        {
          line.pop_back();
        }
      }
      std::fclose(m_File);
      m_File = nullptr;
    }
    return line;
  }

private:
  std::FILE * m_File;
  int         m_Saved;
};
} // namespace

template<class TImage>
void
VerifiedNiftiWriter::Write(const TImage * image, const std::string & fileName, const std::string & shownName)
{
  // Binds to one of the two arguments without a copy; both outlive the call.
  const std::string & name = shownName.empty() ? fileName : shownName;
  auto                writer = itk::ImageFileWriter<TImage>::New();
  writer->SetImageIO(itk::NiftiImageIO::New());
  writer->SetFileName(fileName);
  writer->SetInput(image);
  writer->UseCompressionOn();
  // Lives across the write alone; both paths below release it before they build a message or start
  // the check.
  CaughtErrorStream caught;
  try
  {
    writer->Update();
  }
  catch (const itk::ExceptionObject & e)
  {
    caught.Release();
    itkGenericExceptionMacro(<< "Cannot write " << name << ": " << ToolkitErrorMessage(e));
  }
  const std::string library = caught.Release();
  try
  {
    // The bytes compared are the whole pixel container, so the image must be fully buffered: 10 x
    // 10 x 10 voxels of short give 2000 bytes at 16 bits each.
    Verify(fileName,
           name,
           image,
           image->GetBufferPointer(),
           image->GetPixelContainer()->Size() * sizeof(typename TImage::PixelType),
           static_cast<int>(8 * sizeof(typename TImage::PixelType)));
  }
  catch (const itk::ExceptionObject & e)
  {
    // With nothing caught the exception goes on unchanged; otherwise the library's first line is
    // appended to its text.
    if (library.empty())
    {
      throw;
    }
    itkGenericExceptionMacro(<< ToolkitErrorMessage(e) << " (the NIfTI library: " << library << ")");
  }
}

// The first fault found is kept as text and raised only at the end, so that the file is closed on
// every path after a successful open.
void
VerifiedNiftiWriter::Verify(const std::string &       fileName,
                            const std::string &       shownName,
                            const itk::ImageBase<3> * image,
                            const void *              data,
                            std::size_t               bytes,
                            int                       bitsPerVoxel)
{
  gzFile file = gzopen(fileName.c_str(), "rb");
  if (file == nullptr)
  {
    itkGenericExceptionMacro(<< "Cannot write " << shownName << ": the file written cannot be opened again");
  }
  unsigned char header[348];
  const int     headerRead = gzread(file, header, sizeof(header));
  std::string   fault;
  if (headerRead != static_cast<int>(sizeof(header)))
  {
    fault = "its header is incomplete";
  }
  else
  {
    std::int32_t sizeOfHeader = 0;
    std::int16_t dim[8] = {};
    std::int16_t bitpix = 0;
    float        voxOffset = 0;
    // Fields are copied out at their NIfTI-1 offsets in the machine's own byte order; a header in
    // the other order fails the test for 348.
    std::memcpy(&sizeOfHeader, header, 4);
    std::memcpy(dim, header + 40, 16);
    std::memcpy(&bitpix, header + 72, 2);
    std::memcpy(&voxOffset, header + 108, 4);
    const auto size = image->GetLargestPossibleRegion().GetSize();
    // The offset test is negated as a whole so that NaN fails too. Its upper bound keeps the skip
    // below within a single chunk of 1048576 bytes.
    if (sizeOfHeader != 348 || dim[0] < 3 || dim[1] != static_cast<std::int16_t>(size[0]) ||
        dim[2] != static_cast<std::int16_t>(size[1]) || dim[3] != static_cast<std::int16_t>(size[2]) ||
        bitpix != bitsPerVoxel || !(voxOffset >= 348 && voxOffset < 1e6))
    {
      fault = "its header does not describe the image";
    }
    else
    {
      // Skip the extensions, then compare the voxel data chunk by chunk.
      std::vector<unsigned char> chunk(1 << 20);
      // An offset of 352 leaves 4 bytes to skip, since the 348 header bytes are already consumed.
      std::size_t                skip = static_cast<std::size_t>(voxOffset) - sizeof(header);
      if (skip > 0 && gzread(file, chunk.data(), static_cast<unsigned>(skip)) != static_cast<int>(skip))
      {
        fault = "it ends before its voxel data";
      }
      const auto * expected = static_cast<const unsigned char *>(data);
      std::size_t  done = 0;
      while (fault.empty() && done < bytes)
      {
        // The last chunk is shorter: 2500000 bytes are read as 1048576, 1048576 and 402848.
        const std::size_t want = std::min(chunk.size(), bytes - done);
        const int         got = gzread(file, chunk.data(), static_cast<unsigned>(want));
        if (got != static_cast<int>(want))
        {
          // A failed read returns -1, which counts as no bytes here.
          fault = "it holds " + std::to_string(done + (got > 0 ? got : 0)) + " of " + std::to_string(bytes) +
                  " bytes of voxel data";
        }
        else if (std::memcmp(chunk.data(), expected + done, want) != 0)
        {
          fault = "its voxel data differ from the image";
        }
        done += want;
      }
      // Zero means the data end where the image does. Asking for one more byte also drives zlib on
      // to the end of the stream, so that a truncated trailer shows in the checks below.
      if (fault.empty() && gzread(file, chunk.data(), 1) != 0)
      {
        fault = "it holds more data than the image";
      }
    }
  }
  // Must come before gzclose: the message belongs to the open file and is copied into the fault
  // text.
  int          code = Z_OK;
  const char * message = gzerror(file, &code);
  if (fault.empty() && code != Z_OK && code != Z_STREAM_END)
  {
    fault = std::string("its compressed stream is damaged (") + (message ? message : "") + ")";
  }
  // The close stands first in the condition so that it runs even when a fault is already known.
  if (gzclose(file) != Z_OK && fault.empty())
  {
    fault = "its compressed stream does not end cleanly";
  }
  if (!fault.empty())
  {
    itkGenericExceptionMacro(<< "Cannot write " << shownName << ": " << fault
                             << " after writing (disk full, quota or file-size limit?)");
  }
}

// The template's body is visible only in this source file, so a further voxel type needs its own
// instantiation here.
template void VerifiedNiftiWriter::Write<itk::Image<short, 3>>(const itk::Image<short, 3> *,
                                                               const std::string &,
                                                               const std::string &);
template void VerifiedNiftiWriter::Write<itk::Image<unsigned char, 3>>(const itk::Image<unsigned char, 3> *,
                                                                       const std::string &,
                                                                       const std::string &);
