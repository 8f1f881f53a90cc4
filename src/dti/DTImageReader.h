#ifndef quellix_dti_DTImageReader_h
#define quellix_dti_DTImageReader_h

#include "dti/DiffusionTensor.h"

#include <itkImage.h>
#include <itkObject.h>
#include <itkObjectFactory.h>

/** \class DTImageReader
 * \brief Reads a diffusion tensor image from a stacked tensor file.
 *
 * The file is one scalar volume of nx x ny x 6nz voxels in which the six
 * tensor components lie in six consecutive blocks of nz slices (all Dxx
 * slices, then all Dxy slices, ..., then all Dzz slices). Any scalar pixel
 * type the image I/O library reads is converted to float. Every tensor read is
 * made positive definite, so downstream diffusion never meets a negative or
 * undefined diffusivity.
 *
 * A null file name raises the toolkit's exception with its base object label;
 * a damaged file (header or data that do not hold together, a depth that is
 * not a multiple of 6) raises std::runtime_error with one line naming it.
 */
class DTImageReader : public itk::Object
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(DTImageReader);

  using Self = DTImageReader;
  using Superclass = itk::Object;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  using TensorImageType = itk::Image<DiffusionTensor, 3>;

  itkSimpleNewMacro(Self);
  itkCreateAnotherMacro(Self);
  itkCloneMacro(Self);

  /** Reads the file and replaces the output; a failing read leaves the previous output in place. */
  void ReadStackedImage(const char * fileName);

  /** When on, a file value that is NaN or infinite fails the read with a
   * message naming the file and the stacked voxel, instead of being read as 0
   * (off by default). A damaged file then stops the run instead of leaving
   * default tensors where its values were lost. */
  void SetRejectNonFiniteValues(bool reject) { m_RejectNonFiniteValues = reject; }
  bool GetRejectNonFiniteValues() const { return m_RejectNonFiniteValues; }

  /** The tensor image of the last successful read (null before the first). */
  TensorImageType * GetOutput() { return m_Output.GetPointer(); }

protected:
  DTImageReader() = default;
  ~DTImageReader() override = default;

  void PrintSelf(std::ostream & os, itk::Indent indent) const override;

private:
  TensorImageType::Pointer m_Output;
  bool                     m_RejectNonFiniteValues{ false };
};

#endif
