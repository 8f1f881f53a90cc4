#ifndef quellix_simulation_OutputWriters_h
#define quellix_simulation_OutputWriters_h

#include "common/FileWriteQueue.h"
#include "common/SafeFileWrite.h"
#include "io/DeflateMetaImage.h"
#include "io/DeflatedImage.h"

#include "xmlio/DuzidIdeulationParameters.h"

#include <itkImage.h>
#include <itkImageFileWriter.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

/** The one naming rule of the outputs: output directory (with a trailing "/")
 * + data set name + suffix. */
std::string OutputFileName(const std::string & outputDirectory, const std::string & datasetName,
                           const std::string & suffix);

/** A probability map as 16-bit integers: v * 65535, clamped to [0, 65535]
 * and rounded; non-finite values become 0. */
itk::Image<unsigned short, 3>::Pointer ProbabilityImageAsShort(const itk::Image<float, 3> * image);

/** The image mapped linearly onto 0..4096 (minimum to 0, maximum to 4096) as
 * 16-bit integers. */
itk::Image<unsigned short, 3>::Pointer RescaledImageAsShort(const itk::Image<float, 3> * image);

/** Writes any image compressed (WriteCompressedImageFile), format from the
 * extension, through a partial file that is checked and renamed
 * (WriteFileSafely): a failure raises one line naming the file and the reason. */
template <class TImage>
void
WriteImage(const std::string & fileName, const TImage * image)
{
  WriteFileSafely(fileName,
                  [image](const std::string & partialName) { WriteCompressedImageFile(partialName, image); });
}

/** The same, handed to the queue when one is given (written at once
 * otherwise): the partial file is compressed and written beside the queue's
 * other files, then committed in the order of the calls. The queue keeps the
 * image alive until its file is written; the caller must not change it any
 * more. Preparation::Early for an image that only the queue keeps (an output
 * nothing else reads): it is written before the images queued in order, so
 * that its memory goes sooner. */
template <class TImage>
void
WriteImage(const std::string & fileName, const TImage * image, FileWriteQueue * queue,
           FileWriteQueue::Preparation preparation = FileWriteQueue::Preparation::InOrder)
{
  if (!queue)
  {
    WriteImage(fileName, image);
    return;
  }
  typename TImage::ConstPointer kept = image;
  queue->Enqueue(
    [fileName, kept]() {
      WritePartialFile(fileName,
                       [kept](const std::string & partialName) { WriteCompressedImageFile(partialName, kept.GetPointer()); });
    },
    [fileName]() { CommitPartialFile(fileName); },
    [fileName]() { DiscardPartialFile(fileName); },
    preparation);
}

/** WriteImage through the queue (at once without one) for an image whose
 * memory the caller wants back as soon as it is written: the returned future
 * is ready once the queue holds the image no more, after its file is
 * prepared, has failed or was dropped. */
template <class TImage>
std::shared_future<void>
WriteImageNoticingRelease(const std::string & fileName, const TImage * image, FileWriteQueue * queue,
                          FileWriteQueue::Preparation preparation = FileWriteQueue::Preparation::InOrder)
{
  // The job's only copy of the image sits in the notice, which drops it and
  // then fulfils the promise when the queue destroys the job.
  struct ReleaseNotice
  {
    typename TImage::ConstPointer Image;
    std::promise<void>            Released;
    ~ReleaseNotice()
    {
      Image = nullptr;
      Released.set_value();
    }
  };
  auto                           notice = std::make_shared<ReleaseNotice>();
  const std::shared_future<void> released = notice->Released.get_future().share();
  notice->Image = image;
  if (!queue)
  {
    WriteImage(fileName, image);
    return released;
  }
  queue->Enqueue(
    [fileName, notice]() {
      const TImage * kept = notice->Image.GetPointer();
      WritePartialFile(fileName, [kept](const std::string & partialName) { WriteCompressedImageFile(partialName, kept); });
    },
    [fileName]() { CommitPartialFile(fileName); },
    [fileName]() { DiscardPartialFile(fileName); },
    preparation);
  return released;
}

/** WriteImage for an image that a later stage reads again: its voxels are
 * compressed once, on the queue's thread, for its file and for the returned
 * copy, so that the caller may release the image and make it again, bit for
 * bit, with Restore. Null when the image is not one DeflatedImage covers: the
 * image is then written as by WriteImage and the caller keeps it. */
template <class TImage>
std::shared_ptr<const DeflatedImage<TImage>>
WriteImageKeptCompressed(const std::string & fileName, const TImage * image, FileWriteQueue * queue)
{
  const bool mha = fileName.size() >= 4 && fileName.compare(fileName.size() - 4, 4, ".mha") == 0;
  if (!mha || !DeflatedImage<TImage>::Covers(image))
  {
    WriteImage(fileName, image, queue);
    return nullptr;
  }
  // The promise lives in the writing job alone: a job that fails, or that an
  // earlier failure drops, breaks it, and Restore raises instead of waiting.
  auto promise = std::make_shared<std::promise<std::vector<unsigned char>>>();
  auto kept = std::make_shared<const DeflatedImage<TImage>>(image, promise->get_future(), fileName);
  typename TImage::ConstPointer source = image;
  const auto write = [source, promise](const std::string & partialName) {
    const MetaImageVoxels      voxels = DescribeMetaImageVoxels(source.GetPointer());
    std::vector<unsigned char> stream = DeflateMetaImageVoxels(voxels);
    WriteDeflatedMetaImage(partialName, voxels, stream);
    promise->set_value(std::move(stream));
  };
  if (!queue)
  {
    WriteFileSafely(fileName, write);
    return kept;
  }
  queue->Enqueue([fileName, write]() { WritePartialFile(fileName, write); },
                 [fileName]() { CommitPartialFile(fileName); },
                 [fileName]() { DiscardPartialFile(fileName); });
  return kept;
}

/** Stores a probability map with ProbabilityImageAsShort. The conversion is
 * done at once, so the float image may change afterwards; the queue holds the
 * only copy of the converted map and writes it early. */
void WriteProbabilityImage(const std::string & fileName, const itk::Image<float, 3> * image,
                           FileWriteQueue * queue = nullptr);

/** Stores an image with RescaledImageAsShort, converted at once (and written early). */
void WriteRescaledImage(const std::string & fileName, const itk::Image<float, 3> * image,
                        FileWriteQueue * queue = nullptr);

/** Writes rescaled images (RescaledImageAsShort) side by side, each file
 * compressed on its own thread, and commits them in the given order once the
 * queue (when given) has written everything before them. On a failure the
 * files before the first failed one are committed, the others discarded. */
void WriteRescaledImagesTogether(const std::vector<std::string> & fileNames,
                                 const std::vector<const itk::Image<float, 3> *> & images, FileWriteQueue * queue);

/** Writes the run's copy of its parameters to exactly fileName, through a
 * partial file that must read back as a complete parameter file. */
void WriteParameterCopy(const std::string & fileName, DuzidIdeulationParameters * parameters);

#endif
