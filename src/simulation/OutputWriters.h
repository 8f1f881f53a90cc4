#ifndef quellix_simulation_OutputWriters_h
#define quellix_simulation_OutputWriters_h

#include <itkImage.h>
#include <itkImageFileWriter.h>

#include <string>

/** The one naming rule of the outputs: output directory (with a trailing "/")
 * + data set name + suffix. */
std::string OutputFileName(const std::string & outputDirectory, const std::string & datasetName,
                           const std::string & suffix);

/** Stores a probability map as 16-bit integers: v * 65535, clamped to
 * [0, 65535] and rounded; non-finite values become 0. */
void WriteProbabilityImage(const std::string & fileName, const itk::Image<float, 3> * image);

/** Maps the image linearly onto 0..4096 (minimum to 0, maximum to 4096) and
 * stores it as 16-bit integers. */
void WriteRescaledImage(const std::string & fileName, const itk::Image<float, 3> * image);

/** Writes any image with the toolkit's writer, format from the extension, compression on. */
template <class TImage>
void
WriteImage(const std::string & fileName, const TImage * image)
{
  auto writer = itk::ImageFileWriter<TImage>::New();
  writer->SetFileName(fileName);
  writer->SetInput(image);
  writer->UseCompressionOn();
  writer->Update();
}

#endif
