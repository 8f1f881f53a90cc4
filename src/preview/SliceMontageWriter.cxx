/*
 * Turns a volume into one RGB picture of three orthogonal slices and writes it as PNG.
 * LayoutPanels alone decides panel sizes and enforces the size limits, so the size query, the
 * panel boxes and the rendering agree for the same volume and zoom. MontageVoxels then maps each
 * pixel to a voxel offset, and Render colours the pixels through that map. Update runs the whole
 * path: read the file, settle the zoom, resolve the slice position, render, optionally annotate,
 * write. The static functions share no state; the file names and options are used only by Update.
 */
#include "preview/SliceMontageWriter.h"

#include "common/ToolkitErrorMessage.h"
#include "preview/MontageAnnotator.h"

#include "itkImageFileWriter.h"
#include "itkPNGImageIO.h"

#include <algorithm>
#include <cmath>

namespace
{
// One panel of the montage: which volume axes run along its columns and rows.
struct Panel
{
  // Axis numbers index the volume's size and spacing arrays: 0 is x, 1 is y, 2 is z.
  int      columnAxis;
  int      rowAxis;
  bool     flipRows; // superior at the top
  unsigned width;
  unsigned height;
};

// Panels are bounded before anything is allocated: an absurd voxel spacing
// (a 2-km voxel beside 1-um ones) would otherwise ask for billions of pixels.
constexpr double MaximumPanelPixels = SliceMontageWriter::MaximumMontageSide;
// Half the square of the side limit, 33554432 pixels: a montage of the full 8192 width can be at
// most 4096 high.
constexpr double MaximumMontagePixels = 0.5 * MaximumPanelPixels * MaximumPanelPixels;

double
PanelExtent(const PreviewVolume & volume, int axis, double pixelSize)
{
  const double extent = static_cast<double>(volume.GetSize()[axis]) * volume.GetSpacing()[axis];
  // At least one pixel, so that a panel never vanishes. The result stays a double because the
  // caller compares it with the limits before converting to unsigned; a huge ratio would not fit
  // the integer type.
  return std::max(1.0, std::round(extent / pixelSize));
}

// Sizes the three panels and the montage, or raises an exception. The zoom must be at least 1
// because the pixel size is divided by it; callers clamp it first. Example: 100 x 100 x 50 voxels
// of 1 x 1 x 2 mm at zoom 1 give a pixel of 1 mm, three panels of 100 x 100 and a montage of 304 x
// 100.
void
LayoutPanels(const PreviewVolume & volume, unsigned zoom, Panel panels[3], unsigned & width, unsigned & height)
{
  const auto & spacing = volume.GetSpacing();
  for (int a = 0; a < 3; ++a)
  {
    // Written as a negated comparison so that NaN is refused along with zero and negative
    // spacings.
    if (!(spacing[a] > 0.0) || !std::isfinite(spacing[a]))
    {
      itkGenericExceptionMacro(<< "voxel spacing " << spacing[a] << " mm along axis " << a
                               << " cannot be drawn (it must be positive and finite)");
    }
  }
  const double pixelSize = std::min(spacing[0], std::min(spacing[1], spacing[2])) / zoom;
  double       extents[3][2];
  // Starts from the two gaps of 2 * zoom pixels each, so that the running total is the full
  // montage width.
  double       total = 4.0 * zoom;
  for (int i = 0; i < 3; ++i)
  {
    // Gives the axis pairs (0, 1), (0, 2) and (1, 2), which must stay the same as those stored in
    // the panels below.
    const int columnAxis = i == 2 ? 1 : 0;
    const int rowAxis = i == 0 ? 1 : 2;
    extents[i][0] = PanelExtent(volume, columnAxis, pixelSize);
    extents[i][1] = PanelExtent(volume, rowAxis, pixelSize);
    total += extents[i][0];
    // Checked for every panel before the casts to unsigned below, since converting a double that
    // is out of range is undefined.
    if (!(extents[i][1] <= MaximumPanelPixels) || !(total <= MaximumPanelPixels))
    {
      const auto & n = volume.GetSize();
      itkGenericExceptionMacro(<< "the montage of " << n[0] << " x " << n[1] << " x " << n[2] << " voxels of "
                               << spacing[0] << " x " << spacing[1] << " x " << spacing[2] << " mm at zoom " << zoom
                               << " would be " << std::max(total, extents[i][1])
                               << " pixels across, more than the limit of " << MaximumPanelPixels
                               << " (one pixel per smallest voxel spacing: the spacings differ too much, or the zoom is too large)");
    }
  }
  panels[0] = Panel { 0, 1, false, 0, 0 }; // axial
  panels[1] = Panel { 0, 2, true, 0, 0 };  // coronal
  panels[2] = Panel { 1, 2, true, 0, 0 };  // sagittal
  width = 0;
  height = 0;
  for (int i = 0; i < 3; ++i)
  {
    panels[i].width = static_cast<unsigned>(extents[i][0]);
    panels[i].height = static_cast<unsigned>(extents[i][1]);
    width += panels[i].width;
    height = std::max(height, panels[i].height);
  }
  width += 2 * 2 * zoom;
  // Both sides can pass the side limit while the area does not: 8192 x 5000 is 40960000 pixels and
  // is refused here.
  if (static_cast<double>(width) * height > MaximumMontagePixels)
  {
    itkGenericExceptionMacro(<< "the montage at zoom " << zoom << " would be " << width << " x " << height
                             << " pixels, more than the limit of " << static_cast<long long>(MaximumMontagePixels) << " pixels");
  }
}
} // namespace

itk::RGBPixel<unsigned char>
SliceMontageWriter::LabelColour(int label)
{
  static const unsigned char   table[][3] = { { 0, 0, 0 },       { 240, 240, 240 }, { 140, 140, 140 }, { 50, 110, 230 },
                                              { 250, 220, 30 },  { 220, 40, 40 },   { 40, 190, 70 },   { 200, 60, 200 },
                                              { 40, 200, 210 },  { 245, 140, 30 },  { 150, 90, 40 },   { 120, 180, 250 },
                                              { 250, 160, 190 }, { 130, 220, 130 }, { 160, 120, 240 }, { 200, 200, 90 } };
  const int                    count = static_cast<int>(sizeof(table) / sizeof(table[0]));
  // Negative labels share the black of label 0. Labels past the table cycle through entries 1 to
  // 15 and skip black, so that they stay distinct from the background: 16 gives 1 + 15 % 15 = 1,
  // and 17 gives 2.
  const int                    index = label < 0 ? 0 : (label < count ? label : 1 + (label - 1) % (count - 1));
  itk::RGBPixel<unsigned char> colour;
  colour.Set(table[index][0], table[index][1], table[index][2]);
  return colour;
}

std::array<SliceMontageWriter::PanelBox, 3>
SliceMontageWriter::PanelBoxes(const PreviewVolume & volume, unsigned zoom)
{
  zoom = std::max(zoom, 1u);
  Panel    panels[3];
  unsigned width, height;
  LayoutPanels(volume, zoom, panels, width, height);
  std::array<PanelBox, 3> boxes;
  unsigned                left = 0;
  for (int i = 0; i < 3; ++i)
  {
    // The centring and the step to the next panel must match those in MontageVoxels, or the boxes
    // would no longer frame the drawn slices. With an odd remainder the spare row falls below the
    // panel.
    boxes[i] = PanelBox { left, (height - panels[i].height) / 2, panels[i].width, panels[i].height };
    left += panels[i].width + 2 * zoom;
  }
  return boxes;
}

unsigned
SliceMontageWriter::ReadableZoom(const PreviewVolume & volume)
{
  // The width grows with the zoom, so the first hit is the smallest. A montage 304 pixels wide at
  // zoom 1 is 608 at zoom 2 and 912 at zoom 3, which is returned. The largest zoom is the fallback
  // and is not laid out here; a montage too large for it is refused when rendered.
  for (unsigned zoom = 1; zoom < MaximumReadableZoom; ++zoom)
  {
    unsigned width, height;
    ComputeMontageSize(volume, zoom, width, height);
    if (width >= ReadableWidth)
    {
      return zoom;
    }
  }
  return MaximumReadableZoom;
}

void
SliceMontageWriter::GreyRange(const PreviewVolume & volume, float & low, float & high)
{
  low = volume.Percentile(0.01);
  high = volume.Percentile(0.99);
  // A sparse map (infiltration, edema, a small structure) is mostly
  // background: its 99th percentile lies in the faint tails, which would show
  // as white. Such maps take the upper end from the voxels above background.
  if (volume.Percentile(0.5) <= low)
  {
    high = volume.PercentileAbove(low, 0.99);
  }
  // Still no range, for example when very few voxels differ from the background: the maximum lets
  // these show. A constant volume keeps high equal to low, which Render draws black.
  if (!(high > low) && !volume.GetValues().empty())
  {
    high = *std::max_element(volume.GetValues().begin(), volume.GetValues().end());
  }
}

void
SliceMontageWriter::ComputeMontageSize(const PreviewVolume & volume, unsigned zoom, unsigned & width, unsigned & height)
{
  Panel panels[3];
  LayoutPanels(volume, std::max(zoom, 1u), panels, width, height);
}

SliceMontageWriter::RGBImageType::Pointer
SliceMontageWriter::Render(const PreviewVolume & volume, unsigned zoom)
{
  return Render(volume, zoom, SlicePosition().VoxelIn(volume));
}

std::vector<long long>
SliceMontageWriter::MontageVoxels(const PreviewVolume &              volume,
                                  unsigned                           zoom,
                                  const std::array<std::size_t, 3> & slices,
                                  unsigned &                         width,
                                  unsigned &                         height)
{
  const auto & n = volume.GetSize();
  // An axis without voxels fails here too, whatever the slice, so the nc - 1 and nr - 1 below
  // cannot wrap around.
  if (slices[0] >= n[0] || slices[1] >= n[1] || slices[2] >= n[2])
  {
    itkGenericExceptionMacro(<< "Slices (" << slices[0] << ", " << slices[1] << ", " << slices[2]
                             << ") lie outside a volume of " << n[0] << " x " << n[1] << " x " << n[2] << " voxels");
  }
  zoom = std::max(zoom, 1u);
  Panel panels[3];
  LayoutPanels(volume, zoom, panels, width, height);
  std::vector<long long> voxels(static_cast<std::size_t>(width) * height, -1);
  // The axis each panel looks along: z for axial, y for coronal, x for sagittal.
  const int              fixedAxis[3] = { 2, 1, 0 };

  unsigned left = 0;
  for (int i = 0; i < 3; ++i)
  {
    const Panel &  panel = panels[i];
    const unsigned top = (height - panel.height) / 2;
    for (unsigned row = 0; row < panel.height; ++row)
    {
      for (unsigned column = 0; column < panel.width; ++column)
      {
        std::size_t index[3];
        index[fixedAxis[i]] = slices[fixedAxis[i]];
        const std::size_t nc = n[panel.columnAxis];
        const std::size_t nr = n[panel.rowAxis];
        // Integer scaling picks a voxel without interpolation, which keeps label values intact.
        // Four voxels across six columns give 0, 0, 1, 2, 2, 3.
        std::size_t       c = std::min<std::size_t>(nc - 1, (static_cast<std::size_t>(column) * nc) / panel.width);
        std::size_t       r = std::min<std::size_t>(nr - 1, (static_cast<std::size_t>(row) * nr) / panel.height);
        if (panel.flipRows)
        {
          // The z axis runs towards superior while image rows run downwards, so the top row takes
          // the last slice.
          r = nr - 1 - r;
        }
        index[panel.columnAxis] = c;
        index[panel.rowAxis] = r;
        voxels[static_cast<std::size_t>(top + row) * width + left + column] =
          static_cast<long long>(index[0] + n[0] * (index[1] + n[1] * index[2]));
      }
    }
    left += panel.width + 2 * zoom;
  }
  return voxels;
}

SliceMontageWriter::RGBImageType::Pointer
SliceMontageWriter::Render(const PreviewVolume & volume, unsigned zoom, const std::array<std::size_t, 3> & slices)
{
  unsigned                     width, height;
  const std::vector<long long> voxels = MontageVoxels(volume, zoom, slices, width, height);

  auto                         image = RGBImageType::New();
  RGBImageType::RegionType     region;
  RGBImageType::SizeType       size { { width, height } };
  RGBImageType::IndexType      start { { 0, 0 } };
  itk::RGBPixel<unsigned char> gap;
  gap.Set(48, 48, 48);
  region.SetIndex(start);
  region.SetSize(size);
  image->SetRegions(region);
  image->Allocate();
  // Pixels whose map entry is -1 are skipped in the loop below and keep this colour.
  image->FillBuffer(gap);

  const bool labels = volume.GetKind() == PreviewVolume::Kind::Labels;
  float      low = 0.0f, high = 1.0f;
  if (!labels)
  {
    GreyRange(volume, low, high);
  }

  itk::RGBPixel<unsigned char> * pixels = image->GetBufferPointer();
  const std::vector<float> &     values = volume.GetValues();
  // The map and the image buffer are both stored row by row with the same width, so one index
  // serves both.
  for (std::size_t p = 0; p < voxels.size(); ++p)
  {
    if (voxels[p] < 0)
    {
      continue;
    }
    const float v = values[static_cast<std::size_t>(voxels[p])];
    if (labels)
    {
      // Labels are stored as floats; rounding recovers the integer, where a cast would truncate.
      pixels[p] = LabelColour(static_cast<int>(std::lround(v)));
    }
    else
    {
      double t = high > low ? (v - low) / (high - low) : 0.0;
      // Values outside the range saturate to black or white; NaN and infinite results become
      // black. With low 10 and high 110, a value of 60 gives t = 0.5 and grey 128.
      t = std::isfinite(t) ? std::min(std::max(t, 0.0), 1.0) : 0.0;
      const auto grey = static_cast<unsigned char>(std::lround(255.0 * t));
      pixels[p].Set(grey, grey, grey);
    }
  }
  return image;
}

void
SliceMontageWriter::Update()
{
  if (m_InputFileName.empty())
  {
    itkExceptionMacro(<< "No input image given");
  }
  if (m_OutputFileName.empty())
  {
    itkExceptionMacro(<< "No output file given");
  }
  const PreviewVolume   volume = PreviewVolume::Read(m_InputFileName);
  RGBImageType::Pointer montage;
  unsigned              zoom = m_Zoom;
  try
  {
    // Zoom 0 is resolved here, once the volume is known, and the result is used for both the
    // rendering and the annotation.
    zoom = m_Zoom == 0 ? ReadableZoom(volume) : m_Zoom;
    montage = Render(volume, zoom, m_SlicePosition.VoxelIn(volume));
  }
  catch (const itk::ExceptionObject & e)
  {
    // Layout and slice errors do not know the file, so its name is put in front of the message.
    itkExceptionMacro(<< m_InputFileName << ": " << ToolkitErrorMessage(e));
  }
  if (m_Annotate)
  {
    montage = MontageAnnotator::Annotate(montage, volume, zoom);
  }
  auto writer = itk::ImageFileWriter<RGBImageType>::New();
  // Setting the image IO fixes the format to PNG instead of leaving the choice to the file name's
  // extension.
  writer->SetImageIO(itk::PNGImageIO::New());
  writer->SetFileName(m_OutputFileName);
  writer->SetInput(montage);
  writer->Update();
}

void
SliceMontageWriter::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "InputFileName: " << m_InputFileName << std::endl;
  os << indent << "OutputFileName: " << m_OutputFileName << std::endl;
  os << indent << "Zoom: " << m_Zoom << std::endl;
  os << indent << "Annotate: " << m_Annotate << std::endl;
  os << indent << "SlicePosition: " << m_SlicePosition << std::endl;
}
