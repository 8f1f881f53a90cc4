/*
 * Writes an output under a temporary name beside its final one, checks it, and only then renames
 * it into place, so a failed write leaves an earlier output untouched. WritePartialFile does the
 * writing and checking, CommitPartialFile the renaming; WriteFileSafely runs both, while a caller
 * using them separately must end with a commit or DiscardPartialFile. The steps share no state but
 * the temporary name, which each derives again with PartialFileName. Checks return an empty string
 * for a good file and a reason otherwise; the reasons end up in a std::runtime_error.
 */
#include "common/SafeFileWrite.h"

#include "common/ToolkitErrorMessage.h"

#include <itkMacro.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace
{
std::string
SystemError(int error)
{
  return std::strerror(error);
}

// Skips leading blanks and line breaks, then keeps the text up to the next break, so a long
// toolkit message fits in one line. A text of blanks alone becomes "unknown error".
std::string
FirstLine(const std::string & text)
{
  const std::size_t start = text.find_first_not_of(" \n\r\t");
  if (start == std::string::npos)
  {
    return "unknown error";
  }
  const std::size_t end = text.find_first_of("\n\r", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Keeps the slash, so "/a.mha" gives "/" and not an empty path; a bare name gives the current
// directory.
std::string
DirectoryOf(const std::string & fileName)
{
  const std::size_t slash = fileName.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : fileName.substr(0, slash + 1);
}

/** A short file on a file system without room for the rest is a full disk.
 * expected < 0: the header itself is cut short. */
std::string
ShortFileReason(const std::string & fileName, long long present, long long expected)
{
  // A file cut at the process's file-size limit is that limit, not a full disk.
  struct rlimit limit;
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<unsigned long long>(present) >= static_cast<unsigned long long>(limit.rlim_cur))
  {
    std::ostringstream reason;
    reason << SystemError(EFBIG) << " (the file-size limit of " << limit.rlim_cur << " bytes; " << present << " of "
           << (expected < 0 ? std::string("more") : std::to_string(expected)) << " bytes written)";
    return reason.str();
  }
  struct statvfs  disk;
  // With an unknown total at least one byte is missing.
  const long long missing = expected < 0 ? 1 : expected - present;
  // Full means less room than the missing bytes or than one fragment, whichever is more. With
  // 4096-byte fragments and 100 bytes missing, 4096 free bytes are enough and 0 are not. If
  // statvfs fails, the file is only called incomplete.
  const bool      full = ::statvfs(DirectoryOf(fileName).c_str(), &disk) == 0 &&
                    static_cast<long long>(disk.f_bavail) * static_cast<long long>(disk.f_frsize) <
                      std::max(missing, static_cast<long long>(disk.f_frsize));
  std::ostringstream reason;
  reason << (full ? SystemError(ENOSPC) : std::string("incomplete file")) << " (";
  if (expected < 0)
  {
    reason << "header cut short, " << present << " bytes written)";
  }
  else
  {
    reason << present << " of " << expected << " bytes written)";
  }
  return reason.str();
}

// The two tables are matched by index and must be extended together. A name outside them gives 0,
// which leaves no data bytes in the expected size of an uncompressed file.
std::size_t
ElementSize(const std::string & type)
{
  static const char * const names[] = { "MET_CHAR", "MET_UCHAR",     "MET_SHORT",      "MET_USHORT", "MET_INT",
                                        "MET_UINT", "MET_LONG_LONG", "MET_ULONG_LONG", "MET_FLOAT",  "MET_DOUBLE" };
  static const std::size_t  sizes[] = { 1, 1, 2, 2, 4, 4, 8, 8, 4, 8 };
  for (unsigned i = 0; i < sizeof(sizes) / sizeof(sizes[0]); ++i)
  {
    if (type == names[i])
    {
      return sizes[i];
    }
  }
  return 0;
}
} // namespace

// "out/a.mha" becomes "out/.a.partial.mha". The same directory keeps the rename within one file
// system, and the kept extension lets writers that choose a format by it work as usual. A name
// without an extension, or with its only dot in front, gets ".partial" at the end. The result
// depends on the name alone, so two simultaneous writers of one output would share the partial
// file.
std::string
PartialFileName(const std::string & fileName)
{
  const std::size_t slash = fileName.find_last_of('/');
  const std::string directory = slash == std::string::npos ? std::string() : fileName.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
  const std::size_t dot = base.find_last_of('.');
  if (dot == std::string::npos || dot == 0)
  {
    return directory + "." + base + ".partial";
  }
  return directory + "." + base.substr(0, dot) + ".partial" + base.substr(dot);
}

std::string
CheckMetaImageFileSize(const std::string & fileName)
{
  std::ifstream file(fileName, std::ios::binary);
  if (!file)
  {
    return "cannot be read back";
  }
  // The header is a few hundred bytes of "Key = Value" lines; the last one,
  // "ElementDataFile = LOCAL", is followed directly by the data.
  std::vector<char> start(65536);
  file.read(start.data(), static_cast<std::streamsize>(start.size()));
  const std::string head(start.data(), static_cast<std::size_t>(file.gcount()));
  // A file shorter than the buffer leaves the fail bit set, and seekg would then do nothing.
  file.clear();
  file.seekg(0, std::ios::end);
  const long long present = static_cast<long long>(file.tellg());

  // Stays negative when the header has no CompressedDataSize, which selects the size computed from
  // the dimensions.
  long long   compressedSize = -1;
  long long   voxels = 1;
  long long   channels = 1;
  std::size_t elementSize = 0;
  std::size_t position = 0;
  while (position < head.size())
  {
    const std::size_t end = head.find('\n', position);
    // A line without its newline is an unfinished header, or one longer than the bytes read; the
    // search ends and the header counts as cut short.
    if (end == std::string::npos)
    {
      break;
    }
    const std::string line = head.substr(position, end - position);
    // After the ElementDataFile line this is the offset of the first data byte, which the expected
    // size below starts from.
    position = end + 1;
    const std::size_t equals = line.find(" = ");
    if (equals == std::string::npos)
    {
      continue;
    }
    const std::string  key = line.substr(0, equals);
    std::istringstream value(line.substr(equals + 3));
    if (key == "CompressedDataSize")
    {
      value >> compressedSize;
    }
    else if (key == "DimSize")
    {
      long long n = 0;
      while (value >> n)
      {
        voxels *= n;
      }
    }
    else if (key == "ElementNumberOfChannels")
    {
      value >> channels;
    }
    else if (key == "ElementType")
    {
      std::string type;
      value >> type;
      elementSize = ElementSize(type);
    }
    else if (key == "ElementDataFile")
    {
      std::string where;
      value >> where;
      if (where != "LOCAL")
      {
        return ""; // the data lives in another file, whose size this header does not fix
      }
      // Header plus data must match exactly; a longer file is refused too. DimSize 256 256 100
      // with one channel of MET_SHORT gives 6553600 * 2 = 13107200 data bytes after the header.
      const long long expected =
        static_cast<long long>(position) +
        (compressedSize >= 0 ? compressedSize : voxels * channels * static_cast<long long>(elementSize));
      return present == expected ? std::string() : ShortFileReason(fileName, present, expected);
    }
  }
  return ShortFileReason(fileName, present, -1);
}

// On return the partial file is complete and waits for its commit; on a reported failure it has
// been removed.
void
WritePartialFile(const std::string &                                     fileName,
                 const std::function<void(const std::string &)> &        write,
                 const std::function<std::string(const std::string &)> & check)
{
  const std::string partial = PartialFileName(fileName);
  // Does not return: it throws each time, so the code after the catch blocks runs only when the
  // writer succeeded.
  auto              fail = [&](const std::string & reason)
  {
    ::unlink(partial.c_str());
    throw std::runtime_error("Cannot write " + fileName + ": " + reason);
  };

  // Creating the file first gives the system's own reason (no permission, no
  // such directory, ...) instead of the writers' generic texts.
  const int probe = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Thrown directly, not through `fail`, since there is no opened file to remove.
  if (probe < 0)
  {
    throw std::runtime_error("Cannot write " + fileName + ": " + SystemError(errno));
  }
  ::close(probe);

  try
  {
    write(partial);
  }
  catch (const itk::ExceptionObject & error)
  {
    fail(FirstLine(ToolkitErrorMessage(error)));
  }
  catch (const std::exception & error)
  {
    fail(FirstLine(error.what()));
  }

  std::string       problem;
  const std::size_t dot = fileName.find_last_of('.');
  // The ending is compared exactly, in lower case. The size check comes first, so the caller's
  // check does not see a truncated image.
  if (dot != std::string::npos && fileName.compare(dot, std::string::npos, ".mha") == 0)
  {
    problem = CheckMetaImageFileSize(partial);
  }
  // An empty std::function tests false, so a caller may pass no check.
  if (problem.empty() && check)
  {
    problem = check(partial);
  }
  if (!problem.empty())
  {
    fail(problem);
  }
}

void
CommitPartialFile(const std::string & fileName)
{
  const std::string partial = PartialFileName(fileName);
  // rename replaces an existing output in one step: a reader opening the name finds the old file
  // or the new one, not a mixture.
  if (std::rename(partial.c_str(), fileName.c_str()) != 0)
  {
    // Taken before unlink, which may overwrite errno.
    const std::string reason = SystemError(errno);
    ::unlink(partial.c_str());
    throw std::runtime_error("Cannot write " + fileName + ": " + reason);
  }
  // The modification time says when the output appeared complete, so files
  // written side by side still show the order of their commits.
  ::utimensat(AT_FDCWD, fileName.c_str(), nullptr, 0);
}

// The result of unlink is ignored, so calling this when no partial file exists does no harm.
void
DiscardPartialFile(const std::string & fileName)
{
  ::unlink(PartialFileName(fileName).c_str());
}

void
WriteFileSafely(const std::string &                                     fileName,
                const std::function<void(const std::string &)> &        write,
                const std::function<std::string(const std::string &)> & check)
{
  WritePartialFile(fileName, write, check);
  CommitPartialFile(fileName);
}

void
WriteTextFileSafely(const std::string & fileName, const std::string & text)
{
  WriteFileSafely(
    fileName,
    [&text](const std::string & partial)
    {
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      // Closing flushes the last buffered bytes, so the test after it also sees a failure to write
      // those.
      out.close();
      if (!out)
      {
        throw std::runtime_error(IncompleteFileReason(partial));
      }
    },
    [&text](const std::string & partial)
    {
      struct stat status;
      // Compares the size on disk with the text, independently of what the stream reported.
      return ::stat(partial.c_str(), &status) == 0 && static_cast<std::size_t>(status.st_size) == text.size()
               ? std::string()
               : IncompleteFileReason(partial);
    });
}

std::string
IncompleteFileReason(const std::string & fileName)
{
  // The counts passed here are placeholders: only the words before " (" are kept, either the
  // system's reason or "incomplete file".
  const std::string reason = ShortFileReason(fileName, 0, -1);
  return reason.substr(0, reason.find(" ("));
}
