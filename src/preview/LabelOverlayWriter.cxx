/*
 * Blends a label volume in colour over a grey slice montage of an image and adds a legend below.
 * Update reads both volumes, has CheckLabels reject an unsuitable pair, settles legend and zoom,
 * and then calls Render, the optional annotation and WritePNG. Render joins two results of
 * SliceMontageWriter, the grey pixels and the voxel index behind each pixel. It compares just the
 * grid sizes itself, so a direct caller must ensure matching spacing and origin.
 */
#include "preview/LabelOverlayWriter.h"

#include "preview/MontageAnnotator.h"
#include "preview/PixelFont.h"
#include "preview/SliceMontageWriter.h"

#include "itkImageFileWriter.h"
#include "itkPNGImageIO.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>

namespace
{
using ColourType = LabelOverlayWriter::ColourType;

void
FillBox(LabelOverlayWriter::RGBImageType * image, long x0, long y0, long w, long h, const ColourType & colour)
{
  PixelFont::FillBox(image, x0, y0, w, h, colour);
}

void
DrawText(LabelOverlayWriter::RGBImageType * image,
         long                               x,
         long                               y,
         const std::string &                text,
         unsigned                           scale,
         const ColourType &                 colour)
{
  PixelFont::DrawText(image, x, y, text, scale, colour);
}

// Avoids printing a number twice: label 3 with the name "3" or no name gives "3", while the name
// "edema" gives "3 edema".
std::string
LegendText(const LabelOverlayWriter::LegendEntry & entry)
{
  return entry.Name.empty() || entry.Name == std::to_string(entry.Label)
           ? std::to_string(entry.Label)
           : std::to_string(entry.Label) + " " + entry.Name;
}
} // namespace

// The colours repeat after the twelve table rows: label 13 gives (13 - 1) % 12 = 0, the same row
// as label 1. Zero and negative labels also take row 0.
ColourType
LabelOverlayWriter::OverlayColour(int label)
{
  static const unsigned char table[][3] = { { 230, 40, 40 },  { 40, 200, 60 },   { 50, 110, 240 },  { 250, 220, 30 },
                                            { 220, 60, 220 }, { 40, 210, 220 },  { 245, 140, 30 },  { 160, 120, 240 },
                                            { 150, 90, 40 },  { 250, 160, 190 }, { 130, 220, 130 }, { 200, 200, 90 } };
  const int                  count = static_cast<int>(sizeof(table) / sizeof(table[0]));
  const int                  index = label <= 0 ? 0 : (label - 1) % count;
  ColourType                 colour;
  colour.Set(table[index][0], table[index][1], table[index][2]);
  return colour;
}

void
LabelOverlayWriter::CheckLabels(const PreviewVolume & image,
                                const std::string &   imageFileName,
                                const PreviewVolume & labels,
                                const std::string &   labelFileName)
{
  std::set<float> distinct;
  for (float v : labels.GetValues())
  {
    // The finite test is needed for infinities, which equal their own rounded value and would
    // otherwise pass as whole numbers.
    if (!std::isfinite(v) || v != std::round(v))
    {
      itkGenericExceptionMacro(<< "the overlay " << labelFileName << " is not a label image: it holds the value " << v
                               << " (labels are whole numbers)");
    }
    // The count is tested just when a new value appears, and the scan stops as soon as the limit
    // is passed. Background zero counts as one of the values.
    if (distinct.insert(v).second && distinct.size() > MaximumLabels)
    {
      itkGenericExceptionMacro(<< "the overlay " << labelFileName << " is not a label image: it holds more than "
                               << MaximumLabels << " distinct values");
    }
  }
  const auto & a = labels.GetSize();
  const auto & b = image.GetSize();
  bool         same = a == b;
  for (int i = 0; i < 3 && same; ++i)
  {
    // Sizes must match exactly, but spacing and origin may differ by a ten-thousandth of a voxel,
    // for instance 0.0001 mm at 1 mm spacing, so that small rounding differences do not reject a
    // pair.
    const double tolerance = 1e-4 * image.GetSpacing()[i];
    same = std::abs(labels.GetSpacing()[i] - image.GetSpacing()[i]) <= tolerance &&
           std::abs(labels.GetOrigin()[i] - image.GetOrigin()[i]) <= tolerance;
  }
  if (!same)
  {
    auto describe = [](const PreviewVolume & v)
    {
      std::ostringstream text;
      const auto &       n = v.GetSize();
      const auto &       d = v.GetSpacing();
      const auto &       o = v.GetOrigin();
      text << n[0] << " x " << n[1] << " x " << n[2] << " voxels of " << d[0] << " x " << d[1] << " x " << d[2]
           << " mm from (" << o[0] << ", " << o[1] << ", " << o[2] << ") mm";
      return text.str();
    };
    itkGenericExceptionMacro(<< "the overlay " << labelFileName << " (" << describe(labels) << ") and the image "
                             << imageFileName << " (" << describe(image) << ") do not share one grid");
  }
}

std::vector<LabelOverlayWriter::LegendEntry>
LabelOverlayWriter::DefaultLegend(const PreviewVolume & labels)
{
  // The set removes duplicates and puts the legend in ascending order of label. Zero is background
  // and gets no entry; negative labels do.
  std::set<int> present;
  for (float v : labels.GetValues())
  {
    if (std::isfinite(v) && std::lround(v) != 0)
    {
      present.insert(static_cast<int>(std::lround(v)));
    }
  }
  std::vector<LegendEntry> legend;
  for (int label : present)
  {
    legend.push_back({ label, std::to_string(label), OverlayColour(label) });
  }
  return legend;
}

LabelOverlayWriter::RGBImageType::Pointer
LabelOverlayWriter::Render(const PreviewVolume &              image,
                           const PreviewVolume &              labels,
                           unsigned                           zoom,
                           const std::array<std::size_t, 3> & slices,
                           double                             opacity,
                           const std::vector<LegendEntry> &   legend)
{
  // The montage and the voxel map are combined pixel by pixel below, which works only if both
  // volumes have the same dimensions.
  if (image.GetSize() != labels.GetSize())
  {
    const auto & a = labels.GetSize();
    const auto & b = image.GetSize();
    itkGenericExceptionMacro(<< "The label image (" << a[0] << " x " << a[1] << " x " << a[2]
                             << " voxels) and the image (" << b[0] << " x " << b[1] << " x " << b[2]
                             << " voxels) do not share one grid");
  }
  zoom = std::max(zoom, 1u);
  PreviewVolume grey = image;
  // The base picture is to be rendered as a scalar image even if the volume is of kind Labels, so
  // it is wrapped anew with the same values and geometry. The caller's volume is not changed.
  if (grey.GetKind() == PreviewVolume::Kind::Labels)
  {
    grey = PreviewVolume(image.GetSize(), image.GetSpacing(), PreviewVolume::Kind::Scalar, image.GetOrigin());
    grey.GetValues() = image.GetValues();
  }
  const RGBImageType::Pointer  montage = SliceMontageWriter::Render(grey, zoom, slices);
  unsigned                     width, height;
  // Zoom and slices must be the same as in the call above, so that entry p belongs to montage
  // pixel p. A negative entry marks a pixel with no voxel behind it. The call also fills in width
  // and height.
  const std::vector<long long> voxels = SliceMontageWriter::MontageVoxels(labels, zoom, slices, width, height);

  // Legend: one row of entries below the montage, wrapped where it would overflow.
  const unsigned                     scale = 2 * zoom;
  // Legend sizes grow with the zoom: at zoom 1 the scale is 2, a line is 16 pixels high and a
  // colour box 10.
  const long                         lineHeight = 8 * scale;
  const long                         margin = 2 * scale;
  std::vector<std::pair<long, long>> places;
  long                               x = margin, y = margin;
  for (const LegendEntry & entry : legend)
  {
    // The box and its gap take 7 units, each character 4 and the space after the entry 3. At scale
    // 2, "3 edema" needs 14 + 56 + 6 = 76 pixels.
    const long entryWidth = 7 * scale + 4 * scale * static_cast<long>(LegendText(entry).size()) + 3 * scale;
    // The first entry of a row is never wrapped, so one wider than the montage does not leave an
    // empty row before it.
    if (x > margin && x + entryWidth > static_cast<long>(width))
    {
      x = margin;
      y += lineHeight;
    }
    places.emplace_back(x, y);
    x += entryWidth;
  }
  // Here y is the top of the last row, so one more line height closes the strip; a single row at
  // zoom 1 takes 4 + 16 = 20 pixels.
  const long legendHeight = legend.empty() ? 0 : y + lineHeight;

  auto                     output = RGBImageType::New();
  RGBImageType::RegionType region;
  region.SetSize({ { width, height + static_cast<itk::SizeValueType>(legendHeight) } });
  output->SetRegions(region);
  output->Allocate();
  ColourType dark;
  dark.Set(24, 24, 24);
  output->FillBuffer(dark);

  std::vector<ColourType> colours;
  for (const LegendEntry & entry : legend)
  {
    colours.push_back(entry.Colour);
  }
  const ColourType *         grid = montage->GetBufferPointer();
  ColourType *               out = output->GetBufferPointer();
  const std::vector<float> & values = labels.GetValues();
  // The output is as wide as the montage and the legend rows come after it, so index p means the
  // same pixel in both buffers.
  for (std::size_t p = 0; p < voxels.size(); ++p)
  {
    out[p] = grid[p];
    if (voxels[p] < 0)
    {
      continue;
    }
    const float v = values[static_cast<std::size_t>(voxels[p])];
    // Values that are not finite count as background, since std::lround has no defined result for
    // them.
    const long  label = std::isfinite(v) ? std::lround(v) : 0;
    if (label == 0)
    {
      continue;
    }
    ColourType colour = OverlayColour(static_cast<int>(label));
    // A legend colour takes precedence over the table, and the last of several entries for one
    // label wins. A label without an entry is still drawn, in its table colour.
    for (const LegendEntry & entry : legend)
    {
      if (entry.Label == label)
      {
        colour = entry.Colour;
      }
    }
    for (unsigned c = 0; c < 3; ++c)
    {
      // With opacity 0.5, grey 100 under a colour value of 230 gives 165. The opacity must lie
      // between 0 and 1 for the result to fit in a byte.
      out[p][c] = static_cast<unsigned char>(std::lround((1.0 - opacity) * grid[p][c] + opacity * colour[c]));
    }
  }

  ColourType light;
  light.Set(230, 230, 230);
  for (std::size_t i = 0; i < legend.size(); ++i)
  {
    const long left = places[i].first;
    // The stored places are relative to the legend strip, so the montage height is added.
    const long top = static_cast<long>(height) + places[i].second;
    FillBox(output, left, top, 5 * scale, 5 * scale, legend[i].Colour);
    DrawText(output, left + 7 * scale, top, LegendText(legend[i]), scale, light);
  }
  return output;
}

void
LabelOverlayWriter::WritePNG(const RGBImageType * image, const std::string & fileName)
{
  auto writer = itk::ImageFileWriter<RGBImageType>::New();
  // Setting the PNG writer explicitly keeps the format from being chosen by the file extension.
  writer->SetImageIO(itk::PNGImageIO::New());
  writer->SetFileName(fileName);
  writer->SetInput(image);
  writer->Update();
}

void
LabelOverlayWriter::Update()
{
  if (m_LabelFileName.empty() || m_ImageFileName.empty())
  {
    itkExceptionMacro(<< "No label image or no image given");
  }
  if (m_OutputFileName.empty())
  {
    itkExceptionMacro(<< "No output file given");
  }
  const PreviewVolume labels = PreviewVolume::Read(m_LabelFileName);
  const PreviewVolume image = PreviewVolume::Read(m_ImageFileName);
  CheckLabels(image, m_ImageFileName, labels, m_LabelFileName);
  // A legend given by the user replaces the default completely; the two are not merged.
  const std::vector<LegendEntry> legend = m_Legend.empty() ? DefaultLegend(labels) : m_Legend;
  // Zoom 0 means that a readable zoom is worked out from the image.
  const unsigned                 zoom = m_Zoom == 0 ? SliceMontageWriter::ReadableZoom(image) : m_Zoom;
  // The slice position is resolved in the image alone; the indices hold for the labels too,
  // because CheckLabels has confirmed the shared grid.
  RGBImageType::Pointer overlay = Render(image, labels, zoom, m_SlicePosition.VoxelIn(image), m_Opacity, legend);
  if (m_Annotate)
  {
    overlay = MontageAnnotator::Annotate(overlay, image, zoom, false);
  }
  WritePNG(overlay, m_OutputFileName);
}

void
LabelOverlayWriter::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "LabelFileName: " << m_LabelFileName << std::endl;
  os << indent << "ImageFileName: " << m_ImageFileName << std::endl;
  os << indent << "OutputFileName: " << m_OutputFileName << std::endl;
  os << indent << "Zoom: " << m_Zoom << std::endl;
  os << indent << "Annotate: " << m_Annotate << std::endl;
  os << indent << "Opacity: " << m_Opacity << std::endl;
  os << indent << "SlicePosition: " << m_SlicePosition << std::endl;
  os << indent << "Legend entries: " << m_Legend.size() << std::endl;
}
