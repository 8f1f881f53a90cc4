#ifndef quellix_dataset_DataSetWriter_hxx
#define quellix_dataset_DataSetWriter_hxx

#include "itkImageFileWriter.h"
#include "itkMetaImageIO.h"

template<typename TImage>
DataSetWriter::Job
DataSetWriter::MakeJob(const TImage * image, const std::string & name) const
{
  typename TImage::ConstPointer keep = image;
  const std::string             fileName = Path(name);
  return Job { fileName,
               [keep, fileName]()
               {
                 auto writer = itk::ImageFileWriter<TImage>::New();
                 writer->SetImageIO(itk::MetaImageIO::New());
                 writer->SetFileName(fileName);
                 writer->SetInput(keep);
                 writer->SetUseCompression(true);
                 // The fastest zlib level: the files are large and written once.
                 writer->SetCompressionLevel(1);
                 writer->Update();
               } };
}

#endif
