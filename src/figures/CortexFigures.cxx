/*
 * Measures a label image in two passes and prints the result. The first pass marks the background
 * and all fluid connected to it or to the border, using a flood fill. The second counts white and
 * gray voxels and tests each against those marks, so it depends on the fill being complete. Both
 * address voxels by the linear index x + nx * (y + ny * z) in the buffered region.
 */
#include "figures/CortexFigures.h"

#include <iomanip>
#include <vector>

namespace
{
constexpr unsigned char Background = 0, White = 1, Gray = 2, Csf = 3, Falx = 4;

bool
IsFluid(unsigned char label)
{
  return label == Csf || label == Falx;
}
} // namespace

CortexFigures
CortexFigures::Measure(const LabelImage * labels)
{
  const auto size = labels->GetBufferedRegion().GetSize();
  const long nx = static_cast<long>(size[0]), ny = static_cast<long>(size[1]), nz = static_cast<long>(size[2]);
  const long count = nx * ny * nz;
  const unsigned char * label = labels->GetBufferPointer();
  const auto inside = [&](long x, long y, long z) { return x >= 0 && y >= 0 && z >= 0 && x < nx && y < ny && z < nz; };
  // Entry k of the three arrays together makes one face neighbour: k = 0 is one step towards lower
  // x.
  const long dx[6] = { -1, 1, 0, 0, 0, 0 }, dy[6] = { 0, 0, -1, 1, 0, 0 }, dz[6] = { 0, 0, 0, 0, -1, 1 };

  // Outer CSF: flood fill through fluid voxels from those that touch the
  // background or the border.
  std::vector<unsigned char> outer(count, 0);
  // Holds fluid voxels whose neighbours are still to be visited. Each is marked before it is
  // pushed, so none enters twice.
  std::vector<long>          stack;
  for (long z = 0; z < nz; ++z)
  {
    for (long y = 0; y < ny; ++y)
    {
      for (long x = 0; x < nx; ++x)
      {
        const long i = x + nx * (y + ny * z);
        if (label[i] == Background)
        {
          // Background is marked but not pushed, because fluid beside it becomes a seed by its own
          // test below.
          outer[i] = 1;
          continue;
        }
        if (!IsFluid(label[i]))
        {
          continue;
        }
        for (int k = 0; k < 6; ++k)
        {
          const long a = x + dx[k], b = y + dy[k], c = z + dz[k];
          // The bounds test comes first and guards the label read. Beyond the border counts as
          // outside here, unlike in the exposure test further down.
          if (!inside(a, b, c) || label[a + nx * (b + ny * c)] == Background)
          {
            outer[i] = 1;
            stack.push_back(i);
            break;
          }
        }
      }
    }
  }
  while (!stack.empty())
  {
    const long i = stack.back();
    stack.pop_back();
    // Inverts the linear index: with nx = ny = 10, index 345 is x = 5, y = 4, z = 3.
    const long x = i % nx, y = (i / nx) % ny, z = i / (nx * ny);
    for (int k = 0; k < 6; ++k)
    {
      const long a = x + dx[k], b = y + dy[k], c = z + dz[k];
      if (!inside(a, b, c))
      {
        continue;
      }
      const long j = a + nx * (b + ny * c);
      if (!outer[j] && IsFluid(label[j]))
      {
        outer[j] = 1;
        stack.push_back(j);
      }
    }
  }

  long white = 0, gray = 0, exposedWhite = 0, surfaceGray = 0;
  for (long z = 0; z < nz; ++z)
  {
    for (long y = 0; y < ny; ++y)
    {
      for (long x = 0; x < nx; ++x)
      {
        const long i = x + nx * (y + ny * z);
        if (label[i] != White && label[i] != Gray)
        {
          continue;
        }
        (label[i] == White ? white : gray) += 1;
        bool exposed = false;
        for (int k = 0; k < 6 && !exposed; ++k)
        {
          const long a = x + dx[k], b = y + dy[k], c = z + dz[k];
          // Fluid the fill did not reach has no mark, so white matter along a ventricle is not
          // exposed.
          exposed = inside(a, b, c) && outer[a + nx * (b + ny * c)];
        }
        if (exposed)
        {
          (label[i] == White ? exposedWhite : surfaceGray) += 1;
        }
      }
    }
  }
  const auto    spacing = labels->GetSpacing();
  // Spacing is in mm, so the product is divided by 1000 to give mL.
  const double  voxel = spacing[0] * spacing[1] * spacing[2] / 1000.0;
  CortexFigures figures;
  // Without white matter the ratios to it are 0 rather than a division by zero.
  figures.exposedWhiteFraction = white > 0 ? static_cast<double>(exposedWhite) / white : 0.0;
  figures.grayOuterSurfaceFraction =
    surfaceGray + exposedWhite > 0 ? static_cast<double>(surfaceGray) / (surfaceGray + exposedWhite) : 0.0;
  figures.grayWhiteRatio = white > 0 ? static_cast<double>(gray) / white : 0.0;
  figures.whiteVolume = white * voxel;
  figures.grayVolume = gray * voxel;
  return figures;
}

void
CortexFigures::Print(std::ostream & os) const
{
  // The caller's number format is saved here and put back after printing.
  const auto flags = os.flags();
  const auto precision = os.precision();
  os << std::fixed << std::setprecision(2) << "white-matter-volume " << whiteVolume << " mL\n"
     << "gray-matter-volume " << grayVolume << " mL\n"
     << std::setprecision(4) << "exposed-white-fraction " << exposedWhiteFraction << "\n"
     << "gray-outer-surface-fraction " << grayOuterSurfaceFraction << "\n"
     << "gray-white-ratio " << grayWhiteRatio << "\n";
  os.flags(flags);
  os.precision(precision);
}
