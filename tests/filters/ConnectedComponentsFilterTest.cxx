/*
 * Checks a filter that replaces the non-zero voxels of a 3D image by component labels, with
 * 26-neighbour connectivity and label 1 for the largest component. The tests draw voxels into a
 * zeroed image, run the filter through a shared helper or directly when its debug text is wanted,
 * and read labels back by index. Hand-made volumes cover ordering, adjacency, merging and the case
 * of more components than labels. A last test compares random volumes with an independent flood
 * fill, matching the partitions rather than expecting particular label numbers for tied sizes.
 */
#include "filters/ConnectedComponentsFilter.h"
#include "../support/CapturingOutputWindow.h"

#include <gtest/gtest.h>
#include <itkImage.h>
#include <itkOutputWindow.h>

#include <array>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace
{

using ImageType = itk::Image<unsigned char, 3>;
using FilterType = ConnectedComponentsFilter<ImageType, ImageType>;

ImageType::Pointer
MakeImage(unsigned nx, unsigned ny, unsigned nz)
{
  auto                  image = ImageType::New();
  ImageType::RegionType region;
  region.SetSize({ { nx, ny, nz } });
  image->SetRegions(region);
  // Uneven and unlike ITK's defaults of spacing 1 and origin 0, so the geometry checks cannot pass
  // on an output that was left at its defaults.
  const double spacing[3] = { 0.5, 1.0, 2.0 };
  const double origin[3] = { -3.0, 4.0, 7.5 };
  image->SetSpacing(spacing);
  image->SetOrigin(origin);
  image->Allocate();
  // Allocate leaves the buffer uninitialised. The tests write only foreground, so the background
  // has to be zeroed here.
  image->FillBuffer(0);
  return image;
}

void
Set(ImageType * image, unsigned x, unsigned y, unsigned z, unsigned char value = 1)
{
  image->SetPixel({ { x, y, z } }, value);
}

// Widens the pixel to unsigned, so labels compare with literals such as 1U and print as numbers
// rather than characters on failure.
unsigned
Get(const ImageType * image, unsigned x, unsigned y, unsigned z)
{
  return image->GetPixel({ { x, y, z } });
}

ImageType::Pointer
Label(ImageType * input)
{
  auto filter = FilterType::New();
  filter->SetInput(input);
  filter->Update();
  ImageType::Pointer output = filter->GetOutput();
  // The filter dies when this function returns; detaching the output leaves a standalone image,
  // owned by the returned smart pointer.
  output->DisconnectPipeline();
  return output;
}

using quellix_test::CapturingWindow;

// Fills a box [x0,x1) x [y0,y1) x [z0,z1).
void
FillBox(ImageType * image, std::array<unsigned, 6> box, unsigned char value)
{
  for (unsigned z = box[4]; z < box[5]; ++z)
    for (unsigned y = box[2]; y < box[3]; ++y)
      for (unsigned x = box[0]; x < box[1]; ++x)
        Set(image, x, y, z, value);
}

TEST(ConnectedComponentsFilter, NumbersComponentsByDecreasingSizeForAnyForegroundValue)
{
  // The small blob comes first in raster order, so its provisional label is 1.
  for (unsigned char value : { 1, 5, 255 })
  {
    auto input = MakeImage(12, 10, 8);
    FillBox(input, { 0, 2, 0, 5, 0, 1 }, value);  // 10 voxels
    FillBox(input, { 6, 11, 4, 7, 5, 7 }, value); // 30 voxels
    auto output = Label(input);

    EXPECT_EQ(output->GetLargestPossibleRegion(), input->GetLargestPossibleRegion());
    EXPECT_EQ(output->GetSpacing(), input->GetSpacing());
    EXPECT_EQ(output->GetOrigin(), input->GetOrigin());
    std::map<unsigned, unsigned> sizes;
    for (unsigned z = 0; z < 8; ++z)
      for (unsigned y = 0; y < 10; ++y)
        for (unsigned x = 0; x < 12; ++x)
          ++sizes[Get(output, x, y, z)];
    // Three keys: background 0 and labels 1 and 2. The count comes before the lookups below
    // because operator[] would insert an absent label and inflate it.
    EXPECT_EQ(sizes.size(), 3U) << "value " << int(value);
    EXPECT_EQ(sizes[1], 30U);
    EXPECT_EQ(sizes[2], 10U);
    EXPECT_EQ(Get(output, 0, 0, 0), 2U);
    EXPECT_EQ(Get(output, 10, 6, 6), 1U);
  }
}

TEST(ConnectedComponentsFilter, JoinsVoxelsThatTouchAtAFaceEdgeOrCornerOnly)
{
  struct Case
  {
    unsigned dx, dy, dz;
    bool     joined;
  };
  // Second voxel placed after or before the first in raster order, both ways.
  const Case cases[] = { { 1, 0, 0, true },  { 0, 1, 1, true },  { 1, 1, 1, true },
                         { 2, 0, 0, false }, { 1, 2, 1, false }, { 2, 2, 2, false } };
  for (const Case & c : cases)
  {
    for (bool mirrored : { false, true })
    {
      // Coordinates run from 1 to at most 3, so the pairs stay clear of the borders. With dx = 1,
      // dy = dz = 1 the voxels are (1,1,1) and (2,2,2), or mirrored (2,1,1) and (1,2,2), the
      // opposite diagonal.
      auto           input = MakeImage(5, 5, 5);
      const unsigned x0 = mirrored ? 1 + c.dx : 1;
      const unsigned x1 = mirrored ? 1 : 1 + c.dx;
      Set(input, x0, 1, 1);
      Set(input, x1, 1 + c.dy, 1 + c.dz);
      auto           output = Label(input);
      const unsigned a = Get(output, x0, 1, 1);
      const unsigned b = Get(output, x1, 1 + c.dy, 1 + c.dz);
      EXPECT_EQ(a == b, c.joined) << c.dx << c.dy << c.dz << " mirrored " << mirrored;
      // Separate voxels tie at size 1, so which one gets label 1 is left open; only the pair of
      // labels {1, 2} is required.
      EXPECT_EQ(std::max(a, b), c.joined ? 1U : 2U);
      EXPECT_EQ(std::min(a, b), 1U);
    }
  }
}

TEST(ConnectedComponentsFilter, MergesTheArmsOfAUShapeAndTracesTheDebugSteps)
{
  // Two arms rising along y, joined by a bar at the top: the raster pass meets the
  // arms as two provisional labels and merges them when it reaches the bar.
  auto input = MakeImage(7, 6, 3);
  FillBox(input, { 1, 2, 0, 5, 1, 2 }, 1);
  FillBox(input, { 5, 6, 0, 5, 1, 2 }, 1);
  FillBox(input, { 1, 6, 5, 6, 1, 2 }, 1);
  Set(input, 3, 0, 0); // a lone voxel, met first of all

  auto window = CapturingWindow::New();
  itk::OutputWindow::SetInstance(window);
  const bool warnings = itk::Object::GetGlobalWarningDisplay();
  // ITK debug messages need both this process-wide switch and the filter's own debug flag. The
  // switch and the output window are put back before the first assertion, since a fatal one
  // returns early and would leave them changed for later tests.
  itk::Object::GlobalWarningDisplayOn();
  auto filter = FilterType::New();
  filter->SetInput(input);
  filter->DebugOn();
  filter->Update();
  filter->DebugOff();
  itk::Object::SetGlobalWarningDisplay(warnings);
  itk::OutputWindow::SetInstance(nullptr);

  ImageType::Pointer output = filter->GetOutput();
  for (unsigned y = 0; y < 5; ++y)
  {
    EXPECT_EQ(Get(output, 1, y, 1), 1U);
    EXPECT_EQ(Get(output, 5, y, 1), 1U);
  }
  EXPECT_EQ(Get(output, 3, 5, 1), 1U);
  // Met first, yet numbered second: it is 1 voxel against the 15 of the U, and lies two steps in x
  // from either arm.
  EXPECT_EQ(Get(output, 3, 0, 0), 2U);
  EXPECT_EQ(Get(output, 3, 0, 1), 0U);

  const std::string & text = window->m_Text;
  std::size_t         at = 0;
  for (const char * expected : { "maxNumberOfClusters = 254",
                                 "Allocate output",
                                 "Search clusters",
                                 "Tracing cluster references",
                                 "n = 2",
                                 "Relabel 1",
                                 "Compute cluster sizes",
                                 "Relabel 2" })
  {
    // Each search starts where the previous message was found, which enforces the order. The
    // prefix and the newline anchor the whole message, so "n = 2" does not match "n = 23".
    const std::size_t found = text.find(std::string("): ") + expected + "\n", at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << expected << "\n" << text;
    at = found;
  }
  // Searching backwards from position 0 can match only at 0, which makes this a starts-with test.
  EXPECT_EQ(text.rfind("Debug: In ", 0), 0U);
  EXPECT_NE(text.find("ConnectedComponentsFilter ("), std::string::npos);
}

TEST(ConnectedComponentsFilter, ComponentsBeyondTheTableShareTheLastLabel)
{
  // 300 isolated voxels: the first 254 in raster order get their own provisional
  // labels, the other 46 share label 254 with the 254th, a cluster of 47.
  auto                                 input = MakeImage(20, 20, 6);
  std::vector<std::array<unsigned, 3>> voxels;
  // Steps of 2 leave a gap of one voxel on each axis, so no two are neighbours: 10 x 10 x 3 = 300
  // components.
  for (unsigned z = 0; z < 6; z += 2)
    for (unsigned y = 0; y < 20; y += 2)
      for (unsigned x = 0; x < 20; x += 2)
      {
        Set(input, x, y, z);
        voxels.push_back({ x, y, z });
      }
  ASSERT_EQ(voxels.size(), 300U);
  auto output = Label(input);

  std::set<unsigned> singles;
  for (std::size_t i = 0; i < voxels.size(); ++i)
  {
    const unsigned label = Get(output, voxels[i][0], voxels[i][1], voxels[i][2]);
    // Indices are zero-based: 253 is the 254th voxel, and 253 to 299 are the 47 that share a
    // label. As the largest cluster they become label 1.
    if (i >= 253)
    {
      EXPECT_EQ(label, 1U) << "voxel " << i;
    }
    else
    {
      EXPECT_TRUE(singles.insert(label).second) << "label " << label << " repeated";
    }
  }
  // 253 distinct labels with minimum 2 and maximum 254 leave no gap, so these three checks pin the
  // exact set.
  ASSERT_EQ(singles.size(), 253U);
  EXPECT_EQ(*singles.begin(), 2U);
  EXPECT_EQ(*singles.rbegin(), 254U);
}

TEST(ConnectedComponentsFilter, AgreesWithAFloodFillOnRandomVolumes)
{
  // A fixed seed keeps failures repeatable. The generator outlives the loop, so each density
  // continues the sequence.
  std::mt19937 random(12345);
  for (double density : { 0.0, 0.06, 0.12, 0.3 })
  {
    const unsigned              n = 14;
    auto                        input = MakeImage(n, n, n);
    unsigned char *             in = input->GetBufferPointer();
    std::bernoulli_distribution draw(density);
    for (unsigned i = 0; i < n * n * n; ++i)
      in[i] = draw(random) ? 3 : 0;
    auto                  output = Label(input);
    const unsigned char * out = output->GetBufferPointer();

    // Reference: breadth-first flood fill over the 26-neighbourhood.
    std::vector<int>      component(n * n * n, -1);
    std::vector<unsigned> sizes;
    for (unsigned seed = 0; seed < n * n * n; ++seed)
    {
      if (in[seed] == 0 || component[seed] >= 0)
        continue;
      const int             id = static_cast<int>(sizes.size());
      std::vector<unsigned> queue { seed };
      component[seed] = id;
      // The queue grows while it is walked, hence an index instead of iterators, which push_back
      // could invalidate. Nothing is removed, so its final length is the component's size.
      for (std::size_t q = 0; q < queue.size(); ++q)
      {
        // Undoes the x-fastest buffer order: with n = 14, offset 227 gives x = 3, y = 2, z = 1.
        const int x = queue[q] % n, y = queue[q] / n % n, z = queue[q] / (n * n);
        for (int dz = -1; dz <= 1; ++dz)
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
            {
              // Signed, so that a step off the lower border shows as -1 and is rejected before the
              // conversion to unsigned.
              const int a = x + dx, b = y + dy, c = z + dz;
              if (a < 0 || b < 0 || c < 0 || a >= int(n) || b >= int(n) || c >= int(n))
                continue;
              const unsigned v = unsigned(a) + n * (unsigned(b) + n * unsigned(c));
              if (in[v] != 0 && component[v] < 0)
              {
                // Marked when queued, not when visited; otherwise a voxel reached from several
                // neighbours would be queued and counted repeatedly.
                component[v] = id;
                queue.push_back(v);
              }
            }
      }
      sizes.push_back(static_cast<unsigned>(queue.size()));
    }
    // With more components than labels, some would share one and the comparison below would no
    // longer apply.
    ASSERT_LT(sizes.size(), 254U) << "density " << density;
    if (density > 0.0 && density < 0.2)
    {
      ASSERT_GT(sizes.size(), 20U) << "density " << density; // many merges exercised
    }

    // Same partition, and labels 1..count numbered by non-increasing size.
    std::map<int, unsigned> labelOfComponent;
    std::map<unsigned, int> componentOfLabel;
    for (unsigned v = 0; v < n * n * n; ++v)
    {
      if (in[v] == 0)
      {
        ASSERT_EQ(out[v], 0);
        continue;
      }
      ASSERT_NE(out[v], 0);
      // emplace keeps an existing entry, so the first voxel of a component records its label and
      // later ones are compared with it. The reverse map is needed too: it catches two components
      // given the same label.
      auto inserted = labelOfComponent.emplace(component[v], out[v]);
      ASSERT_EQ(inserted.first->second, out[v]);
      auto back = componentOfLabel.emplace(out[v], component[v]);
      ASSERT_EQ(back.first->second, component[v]);
    }
    ASSERT_EQ(componentOfLabel.size(), sizes.size());
    unsigned expectedLabel = 1;
    // The map iterates in ascending label order, so comparing with a running counter proves the
    // labels start at 1 without gaps. Density 0 has no entries and passes through.
    for (const auto & entry : componentOfLabel)
    {
      EXPECT_EQ(entry.first, expectedLabel++);
      if (entry.first > 1)
      {
        // Equal sizes are accepted, as the order among ties is not prescribed.
        EXPECT_GE(sizes[componentOfLabel[entry.first - 1]], sizes[entry.second]);
      }
    }
  }
}

} // namespace
