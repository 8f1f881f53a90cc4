#ifndef quellix_export_VerifiedNiftiWriter_h
#define quellix_export_VerifiedNiftiWriter_h

#include <itkImage.h>

#include <string>

/** \class VerifiedNiftiWriter
 * \brief Writes an image as compressed NIfTI and reads the file back to prove
 * it complete.
 *
 * The NIfTI library reports a short write (a full disk, a quota, a file-size
 * limit) only on its error stream, and the toolkit's writer then returns as if
 * all went well. After writing, the file is decompressed in full: it must hold
 * a NIfTI-1 header of the image's size and voxel type followed by exactly the
 * image's voxel bytes, and the gzip stream must end cleanly. Anything else
 * raises the toolkit's exception naming the file.
 */
class VerifiedNiftiWriter
{
public:
  /** Writes `fileName`; messages name `shownName` (the file's final name when
   * it is written under a temporary one), or `fileName` when that is empty. */
  template<class TImage>
  static void Write(const TImage * image, const std::string & fileName, const std::string & shownName = "");

  /** The check alone: `data` of `bytes` bytes must be the voxel data of `fileName`; messages name `shownName`. */
  static void Verify(const std::string &       fileName,
                     const std::string &       shownName,
                     const itk::ImageBase<3> * image,
                     const void *              data,
                     std::size_t               bytes,
                     int                       bitsPerVoxel);
};

#endif
