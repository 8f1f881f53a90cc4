/*
 * Builds output file names, turns float volumes into 16-bit ones and gets them and the parameter
 * copy onto disk through partial files. The single-image writers convert in the caller's thread
 * and then hand the result to WriteImage, which queues it or writes it at once. The grouped writer
 * bypasses the queue: it converts every image, waits for the queue, compresses the files
 * concurrently, then commits them one by one in list order.
 */
#include "simulation/OutputWriters.h"

#include "common/ConcurrentTasks.h"
#include "common/ImageOnGrid.h"
#include "xmlio/DuzidIdeulationParametersXMLFileWriter.h"
#include "xmlio/ParameterFile.h"

#include "common/ParallelBlocks.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>

using FloatImageType = itk::Image<float, 3>;
using ShortImageType = itk::Image<unsigned short, 3>;

std::string
OutputFileName(const std::string & outputDirectory, const std::string & datasetName, const std::string & suffix)
{
  std::string directory = outputDirectory;
  // The empty test must come first, since back() on an empty string is undefined. Both "out" and
  // "out/" end up as "out/".
  if (directory.empty() || directory.back() != '/')
  {
    directory += '/';
  }
  return directory + datasetName + suffix;
}

ShortImageType::Pointer
ProbabilityImageAsShort(const FloatImageType * image)
{
  auto                   output = CreateImageOnGrid<ShortImageType>(image);
  const float * const    in = image->GetBufferPointer();
  unsigned short * const out = output->GetBufferPointer();
  ParallelBlocks(image->GetPixelContainer()->Size(), [in, out](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
    {
      double v = static_cast<double>(in[i]) * 65535.0;
      // The range has to be settled before the cast below, because converting a NaN or an
      // out-of-range double to an integer is undefined.
      if (!std::isfinite(v) || v < 0.0)
      {
        v = 0.0;
      }
      else if (v > 65535.0)
      {
        v = 65535.0;
      }
      // Adding 0.5 makes the truncating cast round to nearest: 0.5 gives 32767.5 and is stored as
      // 32768, while the top value 65535.5 still truncates to 65535.
      out[i] = static_cast<unsigned short>(v + 0.5);
    }
  });
  return output;
}

ShortImageType::Pointer
RescaledImageAsShort(const FloatImageType * image)
{
  // The linear map of the toolkit's rescaling filter (minimum to 0, maximum to
  // 4096, truncated), written as (v - min) / (max - min) * 4096 so that the
  // maximum lands on 4096 exactly: the filter's scale-and-shift form can round
  // it to 4095.9999 and store 4095.
  const float * const in = image->GetBufferPointer();
  const std::size_t   count = image->GetPixelContainer()->Size();
  const auto          range = std::minmax_element(in, in + count);
  // An empty image has no element to dereference, hence the count test here and for the span.
  const double        low = count ? *range.first : 0.0;
  const double        span = count ? static_cast<double>(*range.second) - low : 0.0;

  auto                   output = CreateImageOnGrid<ShortImageType>(image);
  unsigned short * const out = output->GetBufferPointer();
  ParallelBlocks(count, [in, out, low, span](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
    {
      // With a range of -1 to 3, a voxel of 1 gives 2 / 4 * 4096 = 2048. A constant image has span
      // 0 and becomes all zeros instead of dividing by zero.
      const double v = span > 0.0 ? (in[i] - low) / span * 4096.0 : 0.0;
      out[i] = static_cast<unsigned short>(std::min(4096.0, std::max(0.0, v)));
    }
  });
  return output;
}

void
WriteProbabilityImage(const std::string & fileName, const FloatImageType * image, FileWriteQueue * queue)
{
  const ShortImageType::Pointer output = ProbabilityImageAsShort(image);
  WriteImage(fileName, output.GetPointer(), queue, FileWriteQueue::Preparation::Early);
}

void
WriteRescaledImage(const std::string & fileName, const FloatImageType * image, FileWriteQueue * queue)
{
  const ShortImageType::Pointer output = RescaledImageAsShort(image);
  WriteImage(fileName, output.GetPointer(), queue, FileWriteQueue::Preparation::Early);
}

void
WriteParameterCopy(const std::string & fileName, DuzidIdeulationParameters * parameters)
{
  WriteFileSafely(
    fileName,
    [parameters](const std::string & partialName) {
      auto writer = DuzidIdeulationParametersXMLFileWriter::New();
      writer->SetFilename(partialName.c_str());
      writer->SetObject(parameters);
      writer->WriteFile();
    },
    // The XML writer does not report failed writes; a copy cut short has no
    // complete root element and reads back as nothing.
    [](const std::string & partialName) {
      // An empty string accepts the file. A null result and an exception both fall through to the
      // reason returned at the end.
      try
      {
        if (ReadParameterFile(partialName.c_str()))
        {
          return std::string();
        }
      }
      catch (const std::exception &) // the toolkit's exceptions are std::exceptions too
      {
      }
      return IncompleteFileReason(partialName);
    });
}

void
WriteRescaledImagesTogether(const std::vector<std::string> & fileNames, const std::vector<const FloatImageType *> & images,
                            FileWriteQueue * queue)
{
  std::vector<ShortImageType::Pointer> outputs;
  for (const FloatImageType * image : images)
  {
    outputs.push_back(RescaledImageAsShort(image));
  }
  if (queue)
  {
    queue->Wait();
  }
  // One slot per task, sized beforehand, so that concurrent tasks never touch the same element.
  std::vector<std::exception_ptr>    errors(outputs.size());
  std::vector<std::function<void()>> tasks;
  for (std::size_t k = 0; k < outputs.size(); ++k)
  {
    // k is captured by value because the loop goes on changing it; fileNames needs an entry for
    // each image.
    tasks.emplace_back([&, k]() {
      try
      {
        const ShortImageType * image = outputs[k];
        WritePartialFile(fileNames[k],
                         [image](const std::string & partialName) { WriteCompressedImageFile(partialName, image); });
      }
      catch (...)
      {
        errors[k] = std::current_exception();
      }
    });
  }
  RunConcurrently(tasks);
  for (std::size_t k = 0; k < outputs.size(); ++k)
  {
    if (errors[k])
    {
      // If the second of three files fails, the first is already committed, the third is
      // discarded, and only the second's error is raised.
      for (std::size_t later = k + 1; later < outputs.size(); ++later)
      {
        DiscardPartialFile(fileNames[later]);
      }
      std::rethrow_exception(errors[k]);
    }
    CommitPartialFile(fileNames[k]);
  }
}
