#ifndef quellix_preview_DirectoryPreviewWriter_h
#define quellix_preview_DirectoryPreviewWriter_h

#include "preview/SlicePosition.h"

#include "itkObject.h"
#include "itkObjectFactory.h"

#include <string>
#include <vector>

/** \class DirectoryPreviewWriter
 * \brief Writes a slice montage (SliceMontageWriter) for every image of a
 * directory tree, mirroring the tree in the output directory with ".png" names.
 *
 * Images are recognised by their extension (".mha", ".mhd", ".nii", ".nii.gz",
 * ".nrrd", ".nhdr"); everything else (meshes, parameter files, logs) is skipped.
 * Files are visited in sorted order. A file that cannot be read is reported and
 * skipped, so one bad file does not hide the others; Update raises the toolkit's
 * exception afterwards when any file failed. One slice position serves every image;
 * an image that does not contain its point is such a failure.
 */
class DirectoryPreviewWriter : public itk::Object
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(DirectoryPreviewWriter);

  using Self = DirectoryPreviewWriter;
  using Superclass = itk::Object;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  // clang-format off
  itkNewMacro(Self)
  itkTypeMacro(DirectoryPreviewWriter, itk::Object);
  // clang-format on

  itkSetStringMacro(InputDirectory);
  itkGetStringMacro(InputDirectory);
  itkSetStringMacro(OutputDirectory);
  itkGetStringMacro(OutputDirectory);
  /** Integer magnification, 1 to 16; 0: a readable zoom for each image. */
  itkSetClampMacro(Zoom, unsigned, 0, 16);
  itkGetConstMacro(Zoom, unsigned);
  /** Orientation letters, scale and colour bars on every montage (default off). */
  itkSetMacro(Annotate, bool);
  itkGetConstMacro(Annotate, bool);

  /** Where the slices of every montage cross; the centre of each volume unless set. */
  void SetSlicePosition(const SlicePosition & position)
  {
    m_SlicePosition = position;
    this->Modified();
  }
  const SlicePosition & GetSlicePosition() const { return m_SlicePosition; }

  void Update();

  /** The PNG files written by the last Update, in order. */
  const std::vector<std::string> & GetWrittenFiles() const { return m_WrittenFiles; }
  /** One line per file that failed in the last Update. */
  const std::vector<std::string> & GetFailures() const { return m_Failures; }

  /** Whether a file name carries one of the recognised image extensions. */
  static bool IsImageFileName(const std::string & name);

protected:
  DirectoryPreviewWriter() = default;
  ~DirectoryPreviewWriter() override = default;
  void PrintSelf(std::ostream & os, itk::Indent indent) const override;

private:
  std::string              m_InputDirectory;
  std::string              m_OutputDirectory;
  unsigned                 m_Zoom { 1 };
  bool m_Annotate { false };
  SlicePosition            m_SlicePosition;
  std::vector<std::string> m_WrittenFiles;
  std::vector<std::string> m_Failures;
};

#endif
