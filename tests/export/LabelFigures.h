// Figures of a label image held against its T1c image: holes in the whole
// tumour and the share of visibly enhancing voxels labelled enhancing. Shared
// by the end-to-end test and the measurement tool.
#ifndef quellix_tests_export_LabelFigures_h
#define quellix_tests_export_LabelFigures_h

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace LabelFigures
{
/** The number of background voxels (label 0) that a 6-connected flood from
 * the image's border does not reach: holes enclosed by the labelled tumour. */
inline std::size_t
EnclosedBackground(const unsigned char * labels, const std::array<std::size_t, 3> & size)
{
  const std::size_t        n = size[0] * size[1] * size[2];
  std::vector<char>        reached(n, 0);
  std::vector<std::size_t> stack;
  auto                     push = [&](std::size_t i)
  {
    if (!reached[i] && labels[i] == 0)
    {
      reached[i] = 1;
      stack.push_back(i);
    }
  };
  for (std::size_t z = 0; z < size[2]; ++z)
    for (std::size_t y = 0; y < size[1]; ++y)
      for (std::size_t x = 0; x < size[0]; ++x)
        if (x == 0 || y == 0 || z == 0 || x + 1 == size[0] || y + 1 == size[1] || z + 1 == size[2])
          push(x + size[0] * (y + size[1] * z));
  while (!stack.empty())
  {
    const std::size_t i = stack.back();
    stack.pop_back();
    const std::size_t x = i % size[0], y = (i / size[0]) % size[1], z = i / (size[0] * size[1]);
    if (x > 0)
      push(i - 1);
    if (x + 1 < size[0])
      push(i + 1);
    if (y > 0)
      push(i - size[0]);
    if (y + 1 < size[1])
      push(i + size[0]);
    if (z > 0)
      push(i - size[0] * size[1]);
    if (z + 1 < size[2])
      push(i + size[0] * size[1]);
  }
  std::size_t holes = 0;
  for (std::size_t i = 0; i < n; ++i)
  {
    holes += labels[i] == 0 && !reached[i] ? 1 : 0;
  }
  return holes;
}

struct Enhancement
{
  double      WhiteMatterMedian { 0 };
  std::size_t Bright { 0 };          ///< whole-tumour voxels brighter than 1.2 x the white-matter median
  std::size_t BrightEnhancing { 0 }; ///< of those, labelled enhancing
  std::size_t Enhancing { 0 };       ///< voxels labelled enhancing
  std::size_t EnhancingBright { 0 }; ///< of those, bright
  double      Recall() const { return Bright ? double(BrightEnhancing) / Bright : 0.0; }
  double      Precision() const { return Enhancing ? double(EnhancingBright) / Enhancing : 0.0; }
};

/** The median T1c of normal white matter (`white` marks it) and how the
 * enhancing label covers the bright voxels inside the whole tumour. */
template<class TIntensity>
Enhancement
MeasureEnhancement(const unsigned char * labels,
                   const TIntensity *    t1c,
                   const unsigned char * white,
                   std::size_t           n,
                   int                   enhancingLabel)
{
  std::vector<double> whiteValues;
  for (std::size_t i = 0; i < n; ++i)
  {
    if (white[i] && labels[i] == 0)
    {
      whiteValues.push_back(t1c[i]);
    }
  }
  Enhancement e;
  if (whiteValues.empty())
  {
    return e;
  }
  std::nth_element(whiteValues.begin(), whiteValues.begin() + whiteValues.size() / 2, whiteValues.end());
  e.WhiteMatterMedian = whiteValues[whiteValues.size() / 2];
  for (std::size_t i = 0; i < n; ++i)
  {
    const bool bright = labels[i] != 0 && t1c[i] > 1.2 * e.WhiteMatterMedian;
    const bool enhancing = labels[i] == enhancingLabel;
    e.Bright += bright;
    e.BrightEnhancing += bright && enhancing;
    e.Enhancing += enhancing;
    e.EnhancingBright += bright && enhancing;
  }
  return e;
}
} // namespace LabelFigures

#endif
