#ifndef quellix_preview_SliceMontageWriter_h
#define quellix_preview_SliceMontageWriter_h

#include "preview/PreviewVolume.h"
#include "preview/SlicePosition.h"

#include "itkImage.h"
#include "itkObject.h"
#include "itkObjectFactory.h"
#include "itkRGBPixel.h"

#include <array>
#include <string>
#include <vector>

/** \class SliceMontageWriter
 * \brief Writes a PNG montage of the axial, coronal and sagittal slices of a volume
 * through its centre, or through a chosen point such as a tumour, in radiological
 * orientation, for a quick look at a data set.
 *
 * Panels from left to right: axial (anterior up, the subject's right on the left),
 * coronal (superior up) and sagittal (superior up, anterior on the left), separated
 * by a dark gap of two pixels, each panel at the physical aspect of the voxels (one
 * pixel per smallest voxel spacing, times the zoom factor) and vertically centred.
 * Grey levels run from the volume's 1st to its 99th percentile (for a volume that is
 * mostly background, to the 99th percentile of the voxels above it); label images get a
 * fixed colour per label (0 black, 1 white, 2 gray, 3 blue, 4 yellow, 5 red, then
 * further distinct hues).
 *
 * A montage is at most MaximumMontageSide pixels across and high, and half the
 * square of it in area: a volume whose
 * panels would be larger (voxel spacings that differ by orders of magnitude, or a
 * large zoom) is refused with a message before anything is allocated. With
 * SetAnnotate(true) the montage carries orientation letters, a scale bar and, for
 * scalar and vector images, a colour bar (MontageAnnotator). Zoom 0 picks the
 * smallest zoom that makes the montage at least ReadableWidth pixels wide
 * (ReadableZoom), for every image on its own.
 */
class SliceMontageWriter : public itk::Object
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(SliceMontageWriter);

  using Self = SliceMontageWriter;
  using Superclass = itk::Object;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;
  using RGBImageType = itk::Image<itk::RGBPixel<unsigned char>, 2>;

  // clang-format off
  itkNewMacro(Self)
  itkTypeMacro(SliceMontageWriter, itk::Object);
  // clang-format on

  itkSetStringMacro(InputFileName);
  itkGetStringMacro(InputFileName);
  itkSetStringMacro(OutputFileName);
  itkGetStringMacro(OutputFileName);
  /** The largest width or height of a montage, in pixels. */
  static constexpr unsigned MaximumMontageSide = 8192;
  /** The width a readable montage reaches at least, and the largest zoom taken for it. */
  static constexpr unsigned ReadableWidth = 900;
  static constexpr unsigned MaximumReadableZoom = 8;

  /** Integer magnification of the montage, 1 to 16; 0: ReadableZoom of each image. */
  itkSetClampMacro(Zoom, unsigned, 0, 16);
  itkGetConstMacro(Zoom, unsigned);
  /** Orientation letters, scale bar and colour bar on the montage (default off). */
  itkSetMacro(Annotate, bool);
  itkGetConstMacro(Annotate, bool);
  itkBooleanMacro(Annotate);

  /** One panel's place in the montage, in pixels. */
  struct PanelBox
  {
    unsigned Left;
    unsigned Top;
    unsigned Width;
    unsigned Height;
  };
  /** The axial, coronal and sagittal panels of the montage of a volume. */
  static std::array<PanelBox, 3> PanelBoxes(const PreviewVolume & volume, unsigned zoom);
  /** The smallest zoom (1 to MaximumReadableZoom) that makes the montage at least
   * ReadableWidth pixels wide. */
  static unsigned ReadableZoom(const PreviewVolume & volume);
  /** The values drawn black and white for a scalar or vector volume. */
  static void GreyRange(const PreviewVolume & volume, float & low, float & high);

  /** Where the slices cross; the centre of the volume unless set. */
  void SetSlicePosition(const SlicePosition & position)
  {
    m_SlicePosition = position;
    this->Modified();
  }
  const SlicePosition & GetSlicePosition() const { return m_SlicePosition; }

  /** Reads the input, renders the montage and writes it as PNG. */
  void Update();

  /** The montage of the central slices of a volume, as Update writes it by default. */
  static RGBImageType::Pointer Render(const PreviewVolume & volume, unsigned zoom);
  /** The montage of the axial slice slices[2], the coronal slice slices[1] and the
   * sagittal slice slices[0]. */
  static RGBImageType::Pointer Render(const PreviewVolume &              volume,
                                      unsigned                           zoom,
                                      const std::array<std::size_t, 3> & slices);

  /** For every pixel of the montage (row by row), the offset x + nx (y + ny z) of
   * the voxel it shows, or -1 in the gaps between and around the panels; raises the
   * toolkit's exception when the slices lie outside the volume. */
  static std::vector<long long> MontageVoxels(const PreviewVolume &              volume,
                                              unsigned                           zoom,
                                              const std::array<std::size_t, 3> & slices,
                                              unsigned &                         width,
                                              unsigned &                         height);

  /** Width and height in pixels of the montage of a volume. */
  static void ComputeMontageSize(const PreviewVolume & volume, unsigned zoom, unsigned & width, unsigned & height);

  /** The display colour of a label. */
  static itk::RGBPixel<unsigned char> LabelColour(int label);

protected:
  SliceMontageWriter() = default;
  ~SliceMontageWriter() override = default;
  void PrintSelf(std::ostream & os, itk::Indent indent) const override;

private:
  std::string   m_InputFileName;
  std::string   m_OutputFileName;
  unsigned      m_Zoom { 1 };
  bool          m_Annotate { false };
  SlicePosition m_SlicePosition;
};

#endif
