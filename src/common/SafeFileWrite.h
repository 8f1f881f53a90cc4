#ifndef quellix_common_SafeFileWrite_h
#define quellix_common_SafeFileWrite_h

#include <functional>
#include <string>

/** The name under which an output is written before it is complete: a hidden
 * file in the same directory (so the final rename never crosses file
 * systems) that keeps the extension, from which the toolkit's writers choose
 * the format: "dir/case_def1.mha" is written as "dir/.case_def1.partial.mha". */
std::string PartialFileName(const std::string & fileName);

/** Writes one output file so that no incomplete file ever carries its name:
 * 'write' stores the content under PartialFileName(fileName); the result is
 * checked, then renamed to fileName. A MetaImage file (".mha") is checked
 * against its own header: header length plus the compressed data size (or
 * the raw data size) must be the file size, which catches the writes that
 * a full disk cut short without an error. 'check', when given, inspects the
 * partial file and returns the reason it is unusable, or "" when it is good.
 *
 * Any failure (the partial file cannot be created, 'write' throws, a check
 * fails, the rename fails) removes the partial file and raises
 * std::runtime_error with the one line "Cannot write <fileName>: <reason>". */
void WriteFileSafely(const std::string &                                     fileName,
                     const std::function<void(const std::string &)> &        write,
                     const std::function<std::string(const std::string &)> & check = {});

/** The two halves of WriteFileSafely, for files written side by side and
 * committed in a fixed order: WritePartialFile writes and checks the partial
 * file (removing it and raising on failure); CommitPartialFile renames it to
 * fileName and sets its modification time to the moment of the commit;
 * DiscardPartialFile removes a partial file that will not be committed. */
void WritePartialFile(const std::string &                                     fileName,
                      const std::function<void(const std::string &)> &        write,
                      const std::function<std::string(const std::string &)> & check = {});
void CommitPartialFile(const std::string & fileName);
void DiscardPartialFile(const std::string & fileName);

/** Writes a text file through WriteFileSafely: the text is written, flushed and
 * closed, and any failure of the stream (a full disk, a file-size limit) is an
 * error, as is a file whose size is not the text's. */
void WriteTextFileSafely(const std::string & fileName, const std::string & text);

/** Why a written MetaImage file is unusable: "" when its size matches its
 * header, otherwise a short reason (a missing or unreadable header, or the
 * bytes present against the bytes the header announces). */
std::string CheckMetaImageFileSize(const std::string & fileName);

/** The reason to give for a written file that a check found incomplete:
 * the system's text for a full disk when its file system has no room left,
 * "incomplete file" otherwise. */
std::string IncompleteFileReason(const std::string & fileName);

#endif
