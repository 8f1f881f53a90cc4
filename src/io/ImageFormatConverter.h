#ifndef quellix_io_ImageFormatConverter_h
#define quellix_io_ImageFormatConverter_h

#include "itkObject.h"
#include "itkObjectFactory.h"

#include <string>

/** \class ImageFormatConverter
 * \brief Copies a 3-D image into another file format, the format named by the output's
 * extension (.nii, .nii.gz, .mha, .mhd, .nrrd), keeping its voxels, their type, the
 * number of components and the physical space.
 *
 * The physical space is what keeps a converted map in place: the toolkit holds every
 * image in LPS millimetres, and its NIfTI writer stores the direction and origin as a
 * RAS qform and sform (x and y negated), so a map written from a MetaImage data set
 * opens where a NIfTI viewer expects it and imports back onto the same voxels.
 * The output is written under a hidden name beside it and renamed when complete; an
 * existing output is refused unless overwriting is allowed.
 */
class ImageFormatConverter : public itk::Object
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(ImageFormatConverter);

  using Self = ImageFormatConverter;
  using Superclass = itk::Object;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  // clang-format off
  itkNewMacro(Self)
  itkTypeMacro(ImageFormatConverter, itk::Object);
  // clang-format on

  itkSetStringMacro(InputFileName);
  itkGetStringMacro(InputFileName);
  itkSetStringMacro(OutputFileName);
  itkGetStringMacro(OutputFileName);
  /** Replace an existing output file (default: refuse it). */
  itkSetMacro(Overwrite, bool);
  itkGetConstMacro(Overwrite, bool);

  /** Reads, converts and writes; raises the toolkit's exception naming the file. */
  void Update();

  /** True for the output extensions the converter writes. */
  static bool IsKnownExtension(const std::string & fileName);

protected:
  ImageFormatConverter() = default;
  ~ImageFormatConverter() override = default;
  void PrintSelf(std::ostream & os, itk::Indent indent) const override;

private:
  template<typename TComponent>
  void Convert(const std::string & partial) const;

  std::string m_InputFileName;
  std::string m_OutputFileName;
  bool        m_Overwrite { false };
};

#endif
