#ifndef quellix_io_DeflatedImage_h
#define quellix_io_DeflatedImage_h

// An image held as the compressed stream of its voxels while nothing reads it,
// and made again from it, bit for bit, when it is needed.

#include "io/DeflateMetaImage.h"

#include <future>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

/** \class DeflatedImage
 * \brief The grid of an image and the zlib stream of its voxels (as
 * DeflateMetaImageVoxels makes it), which may still be in the making on
 * another thread: a large image that a run reads again only much later takes
 * the stream's memory meanwhile instead of its own.
 */
template <class TImage>
class DeflatedImage
{
public:
  /** Whether an image can be held this way: the images WriteDeflatedMetaImage covers. */
  static bool
  Covers(const TImage * image)
  {
    return DescribeMetaImageVoxels(image).Channels > 0;
  }

  /** The image's grid (not its voxels) and the stream to come; `name` names
   * the image in messages. */
  DeflatedImage(const TImage * image, std::future<std::vector<unsigned char>> stream, std::string name)
    : m_Grid(TImage::New())
    , m_Stream(stream.share())
    , m_Name(std::move(name))
  {
    m_Grid->CopyInformation(image);
    m_Grid->SetRegions(image->GetLargestPossibleRegion());
  }

  /** Waits for the stream and decodes it into a new image on the grid.
   * Raises std::runtime_error when the stream was never made (its maker
   * failed or was dropped) or does not decode to the image's size. */
  typename TImage::Pointer
  Restore() const
  {
    const std::vector<unsigned char> * stream = nullptr;
    try
    {
      stream = &m_Stream.get();
    }
    catch (const std::exception &)
    {
      throw std::runtime_error("The compressed copy of " + m_Name + " was not made");
    }
    auto image = TImage::New();
    image->CopyInformation(m_Grid);
    image->SetRegions(m_Grid->GetLargestPossibleRegion());
    image->Allocate();
    const std::uint64_t bytes =
      static_cast<std::uint64_t>(image->GetLargestPossibleRegion().GetNumberOfPixels()) * sizeof(typename TImage::PixelType);
    if (!InflateVoxels(stream->data(), stream->size(), image->GetBufferPointer(), bytes))
    {
      throw std::runtime_error("The compressed copy of " + m_Name + " does not decode");
    }
    return image;
  }

private:
  typename TImage::Pointer                       m_Grid;
  std::shared_future<std::vector<unsigned char>> m_Stream;
  std::string                                    m_Name;
};

#endif
