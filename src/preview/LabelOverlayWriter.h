#ifndef quellix_preview_LabelOverlayWriter_h
#define quellix_preview_LabelOverlayWriter_h

#include "preview/PreviewVolume.h"
#include "preview/SlicePosition.h"

#include "itkImage.h"
#include "itkObject.h"
#include "itkObjectFactory.h"
#include "itkRGBPixel.h"

#include <string>
#include <vector>

/** \class LabelOverlayWriter
 * \brief Writes a PNG montage of a label image in colour over a grey image: the
 * axial, coronal and sagittal slices of SliceMontageWriter, each labelled voxel
 * alpha-blended with its label's colour, and a legend of the colours below.
 *
 * Both images must lie on one voxel grid: the same size, spacing and origin (to
 * 1e-4 of a voxel) in the anatomical voxel order PreviewVolume reads; the label
 * image must hold whole numbers, at most MaximumLabels distinct ones. Without a legend of its own
 * the writer lists the labels present in the label image, by number; label colours
 * run 1 red, 2 green, 3 blue, 4 yellow, then further distinct hues. Label 0 is
 * transparent.
 */
class LabelOverlayWriter : public itk::Object
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(LabelOverlayWriter);

  using Self = LabelOverlayWriter;
  using Superclass = itk::Object;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;
  using RGBImageType = itk::Image<itk::RGBPixel<unsigned char>, 2>;
  using ColourType = itk::RGBPixel<unsigned char>;

  /** One line of the legend. */
  struct LegendEntry
  {
    int         Label;
    std::string Name;
    ColourType  Colour;
  };

  // clang-format off
  itkNewMacro(Self)
  itkTypeMacro(LabelOverlayWriter, itk::Object);
  // clang-format on

  itkSetStringMacro(LabelFileName);
  itkGetStringMacro(LabelFileName);
  itkSetStringMacro(ImageFileName);
  itkGetStringMacro(ImageFileName);
  itkSetStringMacro(OutputFileName);
  itkGetStringMacro(OutputFileName);
  /** The most distinct values a label image may hold. */
  static constexpr std::size_t MaximumLabels = 64;

  /** Integer magnification, 1 to 16; 0: a readable zoom (SliceMontageWriter::ReadableZoom). */
  itkSetClampMacro(Zoom, unsigned, 0, 16);
  itkGetConstMacro(Zoom, unsigned);
  /** Orientation letters and a scale bar on the montage (default off). */
  itkSetMacro(Annotate, bool);
  itkGetConstMacro(Annotate, bool);
  /** Weight of the label colour over the grey value, 0 to 1 (default 0.5). */
  itkSetClampMacro(Opacity, double, 0.0, 1.0);
  itkGetConstMacro(Opacity, double);

  /** Where the slices cross; the centre of the volume unless set. */
  void SetSlicePosition(const SlicePosition & position)
  {
    m_SlicePosition = position;
    this->Modified();
  }
  const SlicePosition & GetSlicePosition() const { return m_SlicePosition; }

  /** Names and colours of the labels; empty: the labels present, by number. */
  void SetLegend(const std::vector<LegendEntry> & legend)
  {
    m_Legend = legend;
    this->Modified();
  }
  const std::vector<LegendEntry> & GetLegend() const { return m_Legend; }

  /** Reads both images, renders the overlay and writes it as PNG. */
  void Update();

  /** The overlay of labels over an image on the same grid. */
  static RGBImageType::Pointer Render(const PreviewVolume &              image,
                                      const PreviewVolume &              labels,
                                      unsigned                           zoom,
                                      const std::array<std::size_t, 3> & slices,
                                      double                             opacity,
                                      const std::vector<LegendEntry> &   legend);

  /** Raises the toolkit's exception, naming both files, unless the label image
   * is one (whole numbers, at most MaximumLabels values) on the grid of the image. */
  static void CheckLabels(const PreviewVolume & image,
                          const std::string &   imageFileName,
                          const PreviewVolume & labels,
                          const std::string &   labelFileName);

  /** The default legend: every non-zero label present, in ascending order. */
  static std::vector<LegendEntry> DefaultLegend(const PreviewVolume & labels);

  /** The overlay colour of a label. */
  static ColourType OverlayColour(int label);

  /** Writes an RGB image as PNG. */
  static void WritePNG(const RGBImageType * image, const std::string & fileName);

protected:
  LabelOverlayWriter() = default;
  ~LabelOverlayWriter() override = default;
  void PrintSelf(std::ostream & os, itk::Indent indent) const override;

private:
  std::string              m_LabelFileName;
  std::string              m_ImageFileName;
  std::string              m_OutputFileName;
  unsigned                 m_Zoom { 1 };
  bool                     m_Annotate { false };
  double                   m_Opacity { 0.5 };
  SlicePosition            m_SlicePosition;
  std::vector<LegendEntry> m_Legend;
};

#endif
