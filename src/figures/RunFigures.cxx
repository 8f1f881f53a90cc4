/*
 * Reads the result images of one run, reduces them to a few figures and prints them. Each image is
 * checked against the grid of the tumour probability before its voxels are used, because the
 * helpers walk plain buffers by a common index and know nothing of geometry. Probabilities become
 * masks first; volumes and the enclosure test work on those masks. The run time comes from text
 * files instead, with a negative value standing for unknown throughout.
 */
#include "figures/RunFigures.h"

#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkVector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace
{
using FloatImage = itk::Image<float, 3>;
using FieldImage = itk::Image<itk::Vector<float, 3>, 3>;

// Turns a missing file and a toolkit exception alike into std::runtime_error with the file's name.
// The returned smart pointer keeps the image alive after the reader is gone.
template<typename TImage>
typename TImage::Pointer
ReadImage(const fs::path & file)
{
  if (!fs::is_regular_file(file))
  {
    throw std::runtime_error("missing file " + file.string());
  }
  auto reader = itk::ImageFileReader<TImage>::New();
  reader->SetFileName(file.string());
  try
  {
    reader->Update();
  }
  catch (const itk::ExceptionObject & e)
  {
    throw std::runtime_error("cannot read " + file.string() + ": " + e.GetDescription());
  }
  return reader->GetOutput();
}

// Leaves out the direction, so the caller has to mention differing axes itself.
std::string
GridText(const itk::ImageBase<3> * image)
{
  std::ostringstream text;
  const auto         size = image->GetBufferedRegion().GetSize();
  text << size[0] << " x " << size[1] << " x " << size[2] << " voxels of (" << image->GetSpacing()[0] << ", "
       << image->GetSpacing()[1] << ", " << image->GetSpacing()[2] << ") mm at (" << image->GetOrigin()[0] << ", "
       << image->GetOrigin()[1] << ", " << image->GetOrigin()[2] << ") mm";
  return text.str();
}

// The figures combine voxels of several files and turn voxel counts into millilitres
// by one file's spacing: every file must lie on that file's grid (size, spacing,
// origin and axes), or the figures would mix different places and voxel volumes.
void
CheckSameGrid(const itk::ImageBase<3> * reference,
              const fs::path &          referenceFile,
              const itk::ImageBase<3> * image,
              const fs::path &          file)
{
  // Index and size must agree exactly, since the buffers are later read side by side.
  bool same = reference->GetBufferedRegion() == image->GetBufferedRegion();
  for (unsigned i = 0; i < 3 && same; ++i)
  {
    // Tolerances scale with the voxel: at 2 mm spacing, spacings may differ by 0.00002 mm and
    // origins by 0.0002 mm. They absorb rounding in the files' headers.
    same = std::fabs(reference->GetSpacing()[i] - image->GetSpacing()[i]) <= 1e-5 * reference->GetSpacing()[i] &&
           std::fabs(reference->GetOrigin()[i] - image->GetOrigin()[i]) <= 1e-4 * reference->GetSpacing()[i];
    for (unsigned j = 0; j < 3 && same; ++j)
    {
      same = std::fabs(reference->GetDirection()[i][j] - image->GetDirection()[i][j]) <= 1e-5;
    }
  }
  if (!same)
  {
    // This comparison is exact, so the note can also appear for axes that pass the tolerance above
    // when size, spacing or origin is at fault.
    std::string direction = image->GetDirection() == reference->GetDirection() ? "" : " (and other axes)";
    throw std::runtime_error(file.string() + " lies on another grid than " + referenceFile.string() + ": " +
                             GridText(image) + direction + " against " + GridText(reference));
  }
}

// Probability files hold 0..65535 for 0..1.
std::vector<bool>
AtOrAbove(const FloatImage * image, double threshold)
{
  const float * const values = image->GetBufferPointer();
  const std::size_t   count = image->GetBufferedRegion().GetNumberOfPixels();
  std::vector<bool>   mask(count);
  // The threshold is scaled once instead of dividing every voxel: 0.5 becomes 32767.5, so a stored
  // 32768 is in the mask and 32767 is not.
  const double        raw = threshold * 65535.0;
  for (std::size_t i = 0; i < count; ++i)
  {
    mask[i] = values[i] >= raw;
  }
  return mask;
}

// Takes the voxel volume in cubic millimetres: 5000 voxels of 1 mm³ are 5 mL.
double
Millilitres(const std::vector<bool> & mask, double voxelVolume)
{
  return static_cast<double>(std::count(mask.begin(), mask.end(), true)) * voxelVolume / 1000.0;
}

// With b given, the vectors are added voxel by voxel before the length is taken, so opposite
// displacements cancel and the result can be smaller than that of either field. b may be null;
// otherwise it must have as many voxels as a.
double
LargestLength(const FieldImage * a, const FieldImage * b)
{
  const auto *      u = a->GetBufferPointer();
  const auto *      v = b ? b->GetBufferPointer() : nullptr;
  const std::size_t count = a->GetBufferedRegion().GetNumberOfPixels();
  double            largest = 0.0;
  for (std::size_t i = 0; i < count; ++i)
  {
    double sum = 0.0;
    for (unsigned int k = 0; k < 3; ++k)
    {
      const double d = static_cast<double>(u[i][k]) + (v ? static_cast<double>(v[i][k]) : 0.0);
      sum += d * d;
    }
    // Squared lengths are compared and one root is taken at the end. A NaN sum loses the
    // comparison and is passed over.
    largest = std::max(largest, sum);
  }
  return std::sqrt(largest);
}

// From every core voxel, walk along the six axis directions through tumour voxels
// and count the voxel as enclosed when every walk meets enhancement.
std::size_t
CountEnclosed(const std::vector<bool> &    core,
              const std::vector<bool> &    enhancing,
              const FloatImage::SizeType & size,
              std::size_t &                cores)
{
  const long  nx = static_cast<long>(size[0]), ny = static_cast<long>(size[1]), nz = static_cast<long>(size[2]);
  // Distance in the linear index between neighbours along x, y and z.
  const long  step[3] = { 1, nx, nx * ny };
  const long  extent[3] = { nx, ny, nz };
  std::size_t enclosed = 0;
  // An output: the number of voxels tested, which the caller needs as the denominator.
  cores = 0;
  for (long z = 0; z < nz; ++z)
  {
    for (long y = 0; y < ny; ++y)
    {
      for (long x = 0; x < nx; ++x)
      {
        const long start = x + nx * (y + ny * z);
        // A voxel in both masks counts as enhancement, not core, so cores can be smaller than the
        // number of voxels in the core mask.
        if (!core[start] || enhancing[start])
        {
          continue;
        }
        ++cores;
        const long position[3] = { x, y, z };
        bool       all = true;
        // Both loops stop at the first direction that fails, as one open side settles the matter.
        for (int axis = 0; axis < 3 && all; ++axis)
        {
          for (int sign = -1; sign <= 1 && all; sign += 2)
          {
            bool met = false;
            long p = position[axis] + sign;
            long i = start + sign * step[axis];
            // The coordinate p and the linear index i advance together. Only p can leave the grid,
            // and testing it keeps i from wrapping into the next row or slice.
            for (; p >= 0 && p < extent[axis]; p += sign, i += sign * step[axis])
            {
              // Tested before the core mask, so that a voxel in both masks ends the walk as a hit.
              // Along a row enhancing, core, core, enhancing, both core voxels succeed in both x
              // directions.
              if (enhancing[i])
              {
                met = true;
                break;
              }
              // Neither core nor enhancement: the walk has left the tumour through a gap in the
              // rim. Running off the grid likewise leaves met false.
              if (!core[i])
              {
                break;
              }
            }
            all = met;
          }
        }
        enclosed += all ? 1 : 0;
      }
    }
  }
  return enclosed;
}

// Takes the number after the tab in the first row whose first field is exactly "total"; a row
// "total", tab, 84.5 gives 84.5. Returns -1 when the file cannot be opened or has no such row.
double
SecondsFromTimings(const fs::path & file)
{
  std::ifstream in(file);
  std::string   line;
  while (std::getline(in, line))
  {
    std::istringstream fields(line);
    std::string        stage;
    double             wall = 0.0;
    if (std::getline(fields, stage, '\t') && stage == "total" && (fields >> wall))
    {
      return wall;
    }
  }
  return -1.0;
}

// Keeps the last matching line, so in a log with several closing lines the latest counts. Returns
// -1 when none matches.
double
SecondsFromLog(const fs::path & file)
{
  std::ifstream     in(file);
  std::string       line;
  const std::string closing = "All simulation processes took ";
  double            seconds = -1.0;
  while (std::getline(in, line))
  {
    const std::size_t at = line.find(closing);
    unsigned long     hours = 0, minutes = 0, rest = 0;
    // All three numbers must be read: "1 hours, 2 minutes, 5 seconds" gives 3600 + 120 + 5 = 3725.
    if (at != std::string::npos &&
        std::sscanf(
          line.c_str() + at + closing.size(), "%lu hours, %lu minutes, %lu seconds", &hours, &minutes, &rest) == 3)
    {
      seconds = 3600.0 * static_cast<double>(hours) + 60.0 * static_cast<double>(minutes) + static_cast<double>(rest);
    }
  }
  return seconds;
}
} // namespace

std::string
RunFigures::FindDatasetName(const std::string & outputDirectory)
{
  std::vector<std::string> names;
  std::error_code          error;
  // With the error code, a directory that cannot be opened yields an empty loop instead of an
  // exception, and is reported after it.
  for (const auto & entry : fs::directory_iterator(outputDirectory, error))
  {
    const std::string file = entry.path().filename().string();
    const std::string prefix = "quellix_", suffix = ".log";
    // The strict size test keeps prefix and suffix from overlapping and demands a name of at least
    // one character.
    if (file.size() > prefix.size() + suffix.size() && file.rfind(prefix, 0) == 0 &&
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0)
    {
      // "quellix_case1.log" has 17 characters; less 8 and 4, the 5 of "case1" remain.
      names.push_back(file.substr(prefix.size(), file.size() - prefix.size() - suffix.size()));
    }
  }
  // Comes before the count, or an unreadable directory would be reported as one without a log.
  if (error)
  {
    throw std::runtime_error("cannot read directory " + outputDirectory + ": " + error.message());
  }
  if (names.size() != 1)
  {
    throw std::runtime_error(std::string(names.empty() ? "no" : "more than one") + " quellix_<name>.log file in " +
                             outputDirectory);
  }
  return names.front();
}

RunFigures
RunFigures::Measure(const std::string & outputDirectory, const std::string & datasetName)
{
  const fs::path directory(outputDirectory);
  // Suffixes are appended to the data set name as they stand, so each brings its own underscore
  // and extension.
  const auto     file = [&](const std::string & suffix) { return directory / (datasetName + suffix); };
  RunFigures     figures;
  figures.datasetName = datasetName;

  // The tumour probability fixes the grid and the voxel volume.
  const auto tumour = ReadImage<FloatImage>(file("_prob5.mha"));
  const auto massEffect = ReadImage<FieldImage>(file("_def1.mha"));
  CheckSameGrid(tumour, file("_prob5.mha"), massEffect, file("_def1.mha"));
  const auto bodyForce = ReadImage<FieldImage>(file("_def2.mha"));
  CheckSameGrid(tumour, file("_prob5.mha"), bodyForce, file("_def2.mha"));
  figures.largestMassEffectDisplacement = LargestLength(massEffect, nullptr);
  figures.largestBodyForceDisplacement = LargestLength(bodyForce, nullptr);
  // Reading both fields by one index is valid because each has passed the check against the tumour
  // grid.
  figures.largestTotalDisplacement = LargestLength(massEffect, bodyForce);

  const auto   spacing = tumour->GetSpacing();
  const double voxelVolume = spacing[0] * spacing[1] * spacing[2];
  const auto   size = tumour->GetBufferedRegion().GetSize();
  figures.tumourVolume = Millilitres(AtOrAbove(tumour, TumourThreshold), voxelVolume);
  const auto edema = ReadImage<FloatImage>(file("_prob4.mha"));
  CheckSameGrid(tumour, file("_prob5.mha"), edema, file("_prob4.mha"));
  figures.edemaVolume = Millilitres(AtOrAbove(edema, EdemaThreshold), voxelVolume);
  const auto core = ReadImage<FloatImage>(file("_enh_prob5.mha"));
  CheckSameGrid(tumour, file("_prob5.mha"), core, file("_enh_prob5.mha"));
  const auto enhancement = ReadImage<FloatImage>(file("_enh_prob6.mha"));
  CheckSameGrid(tumour, file("_prob5.mha"), enhancement, file("_enh_prob6.mha"));
  const std::vector<bool> coreMask = AtOrAbove(core, EnhancementThreshold);
  const std::vector<bool> enhancingMask = AtOrAbove(enhancement, EnhancementThreshold);
  // A voxel at or above the threshold in both files adds to both volumes, though the enclosure
  // count treats it as enhancement only.
  figures.nonEnhancingVolume = Millilitres(coreMask, voxelVolume);
  figures.enhancingVolume = Millilitres(enhancingMask, voxelVolume);
  std::size_t       cores = 0;
  const std::size_t enclosed = CountEnclosed(coreMask, enhancingMask, size, cores);
  // Without any core voxel the fraction is 0, which reads the same as a core that is nowhere
  // enclosed.
  figures.enclosedCoreFraction = cores == 0 ? 0.0 : static_cast<double>(enclosed) / static_cast<double>(cores);
  figures.enclosedCoreVolume = static_cast<double>(enclosed) * voxelVolume / 1000.0;

  if (fs::is_regular_file(file("_timings.tsv")))
  {
    figures.runSeconds = SecondsFromTimings(file("_timings.tsv"));
  }
  // Also reached when the table exists but has no usable total. If the log gives nothing either,
  // the value stays negative.
  if (figures.runSeconds < 0.0)
  {
    figures.runSeconds = SecondsFromLog(directory / ("quellix_" + datasetName + ".log"));
  }
  return figures;
}

void
RunFigures::Print(std::ostream & os) const
{
  // Saved because the fixed format with two decimals would otherwise stay on the caller's stream.
  const auto flags = os.flags();
  const auto precision = os.precision();
  os << std::fixed << std::setprecision(2);
  os << "dataset-name " << datasetName << "\n"
     << "largest-mass-effect-displacement " << largestMassEffectDisplacement << " mm\n"
     << "largest-body-force-displacement " << largestBodyForceDisplacement << " mm\n"
     << "largest-total-displacement " << largestTotalDisplacement << " mm\n"
     << "tumour-volume " << tumourVolume << " mL (tumour probability >= " << TumourThreshold << ")\n"
     << "edema-volume " << edemaVolume << " mL (edema probability >= " << EdemaThreshold << ")\n"
     << "enhancing-volume " << enhancingVolume << " mL (enhancement probability >= " << EnhancementThreshold << ")\n"
     << "non-enhancing-volume " << nonEnhancingVolume
     << " mL (non-enhancing tumour probability >= " << EnhancementThreshold << ")\n"
     << "enclosed-core-volume " << enclosedCoreVolume << " mL (" << 100.0 * enclosedCoreFraction
     << " % of the non-enhancing tumour)\n";
  // A run time of exactly 0 is valid; only a negative value prints as unknown.
  if (runSeconds >= 0.0)
  {
    os << "run-time " << runSeconds << " s\n";
  }
  else
  {
    os << "run-time unknown\n";
  }
  os.flags(flags);
  os.precision(precision);
}
