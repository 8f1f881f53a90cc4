#ifndef quellix_dti_DTImageWriter_h
#define quellix_dti_DTImageWriter_h

#include "dti/DiffusionTensor.h"

#include <itkImage.h>
#include <itkObject.h>
#include <itkObjectFactory.h>

#include <string>

/** \class DTImageWriter
 * \brief Writes a diffusion tensor image as a stacked tensor file.
 *
 * The six components become six consecutive blocks of nz slices of one
 * 32-bit float volume (nx x ny x 6nz), the layout DTImageReader reads. The
 * container follows from the file name's extension; compression is on.
 * Origin and spacing are kept, the direction is written as identity. The
 * file is written under a partial name, checked and renamed (WriteFileSafely):
 * a failed write raises one line naming the file and the reason.
 *
 * The stacked volume is as large as the tensor image. A caller that has a
 * tensor image of the same size it no longer reads (the tensors before a
 * warp) can hand it over as the stacking image: the stacked copy is then made
 * in its pixel memory, so that writing needs no second image-sized buffer.
 *
 * Errors carry the toolkit's base object label in their text.
 */
class DTImageWriter : public itk::Object
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(DTImageWriter);

  using Self = DTImageWriter;
  using Superclass = itk::Object;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  using TensorImageType = itk::Image<DiffusionTensor, 3>;

  itkSimpleNewMacro(Self);
  itkCreateAnotherMacro(Self);
  itkCloneMacro(Self);

  /** The image to write; shared, not copied. */
  void                    SetInput(const TensorImageType * image);
  const TensorImageType * GetInput() const { return m_Input.GetPointer(); }

  /** A tensor image with as many voxels as the input, other than the input,
   * that nobody reads any more: the writer keeps it alive and overwrites its
   * pixels with the stacked volume. Null (the default) allocates a buffer. */
  void              SetStackingImage(TensorImageType * image);
  TensorImageType * GetStackingImage() const { return m_StackingImage.GetPointer(); }

  void WriteStackedImage(const char * fileName);

  /** Writes the stacked file to exactly fileName, with no partial name and no
   * check: the half of WriteStackedImage for a caller that writes the partial
   * file and commits it itself (WritePartialFile, CommitPartialFile). */
  void WriteStackedFile(const std::string & fileName);

protected:
  DTImageWriter() = default;
  ~DTImageWriter() override = default;

  void PrintSelf(std::ostream & os, itk::Indent indent) const override;

private:
  TensorImageType::ConstPointer m_Input;
  TensorImageType::Pointer      m_StackingImage;
};

#endif
