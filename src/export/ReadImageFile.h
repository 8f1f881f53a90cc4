// The toolkit's reader for one image file of a run or a data set, its failure
// raised as one message that names the file. An image IO may be given to read
// the file as that format only.
#ifndef quellix_export_ReadImageFile_h
#define quellix_export_ReadImageFile_h

#include <itkImageFileReader.h>
#include <itkMacro.h>

#include <string>

template <class TImage>
typename TImage::Pointer
ReadImageFile(const std::string & fileName, itk::ImageIOBase * io = nullptr)
{
  auto reader = itk::ImageFileReader<TImage>::New();
  if (io != nullptr)
  {
    reader->SetImageIO(io);
  }
  reader->SetFileName(fileName);
  try
  {
    reader->Update();
  }
  catch (const itk::ExceptionObject & e)
  {
    itkGenericExceptionMacro(<< "Cannot read " << fileName << ": " << e.GetDescription());
  }
  typename TImage::Pointer image = reader->GetOutput();
  image->DisconnectPipeline();
  return image;
}

#endif
