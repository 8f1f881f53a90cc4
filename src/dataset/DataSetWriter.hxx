#ifndef quellix_dataset_DataSetWriter_hxx
#define quellix_dataset_DataSetWriter_hxx

#include "common/SafeFileWrite.h"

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
                 // Under a hidden name, checked against its header (a full disk or a
                 // file-size limit cuts compressed data short without an error), then
                 // renamed.
                 WriteFileSafely(fileName,
                                 [keep](const std::string & partial)
                                 {
                                   auto writer = itk::ImageFileWriter<TImage>::New();
                                   writer->SetImageIO(itk::MetaImageIO::New());
                                   writer->SetFileName(partial);
                                   writer->SetInput(keep);
                                   writer->SetUseCompression(true);
                                   // The fastest zlib level: the files are large and written once.
                                   writer->SetCompressionLevel(1);
                                   writer->Update();
                                 });
               } };
}

#endif
