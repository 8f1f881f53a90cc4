/*
 * Turns tissue probability maps, with optional MR images, a tensor fit and a vessel map, into a
 * complete data set folder. Update checks the settings and the output path, then lets Import write
 * into a hidden working folder that is renamed to the destination only when everything has
 * succeeded. Import reads the inputs against the grid of the gray-matter map, moves them to the
 * written grid, and derives labels from them; the tensors, vessels, mesh, tumour seed and textures
 * build on those. What the user doesn't supply is synthesized. Large images are released along the
 * way to limit memory.
 */
#include "importer/TissueMapImporter.h"

#include "common/ImageOnGrid.h"
#include "dataset/DataSetGridLimits.h"
#include "dataset/DataSetWriter.h"
#include "dataset/LatticeTetrahedralMeshWriter.h"
#include "dataset/StepTimer.h"
#include "dataset/TissueTextureSynthesizer.h"
#include "dataset/TumorSeedPlacer.h"
#include "dti/DiffusionTensor.h"
#include "importer/IntracranialVolume.h"
#include "importer/MapTensorSynthesizer.h"
#include "importer/MapVesselSynthesizer.h"
#include "importer/MidSagittalPlane.h"
#include "importer/RealImageTextures.h"
#include "importer/SourceGridAlignment.h"
#include "importer/SourceImageReader.h"
#include "xmlio/ParameterProfile.h"

#include "itkSymmetricSecondRankTensor.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
using FloatImage = itk::Image<float, 3>;
using ByteImage = itk::Image<unsigned char, 3>;

// Spells out size, spacing, origin and direction, the four properties CheckSameGrid compares, so
// its error shows where two grids differ.
std::string
GridText(const itk::ImageBase<3> * image)
{
  std::ostringstream text;
  const auto         size = image->GetLargestPossibleRegion().GetSize();
  text << size[0] << " x " << size[1] << " x " << size[2] << " voxels, spacing (" << image->GetSpacing()[0] << ", "
       << image->GetSpacing()[1] << ", " << image->GetSpacing()[2] << ") mm, origin (" << image->GetOrigin()[0] << ", "
       << image->GetOrigin()[1] << ", " << image->GetOrigin()[2] << ") mm, direction (";
  for (unsigned i = 0; i < 3; ++i)
  {
    for (unsigned j = 0; j < 3; ++j)
    {
      text << (i || j ? " " : "") << image->GetDirection()[i][j];
    }
  }
  text << ")";
  return text.str();
}

// Raises an error naming both files when the image is not on the reference's grid.
void
CheckSameGrid(const itk::ImageBase<3> * reference,
              const std::string &       referenceFile,
              const itk::ImageBase<3> * image,
              const std::string &       file)
{
  bool same = reference->GetLargestPossibleRegion().GetSize() == image->GetLargestPossibleRegion().GetSize();
  for (unsigned i = 0; i < 3 && same; ++i)
  {
    // Header rounding is tolerated: spacing may differ by 1e-5 of the reference's, the origin by
    // 1e-4 mm. For a spacing of 2 mm that allows 0.00002 mm. A NaN fails these comparisons and so
    // counts as a different grid.
    same = std::fabs(reference->GetSpacing()[i] - image->GetSpacing()[i]) <= 1e-5 * reference->GetSpacing()[i] &&
           std::fabs(reference->GetOrigin()[i] - image->GetOrigin()[i]) <= 1e-4;
    for (unsigned j = 0; j < 3 && same; ++j)
    {
      same = std::fabs(reference->GetDirection()[i][j] - image->GetDirection()[i][j]) <= 1e-5;
    }
  }
  if (!same)
  {
    itkGenericExceptionMacro(<< file << " and " << referenceFile << " are on different grids: " << file << " has "
                             << GridText(image) << "; " << referenceFile << " has " << GridText(reference));
  }
}

// Maps 0..1 to 0..255, rounding halves up: 0.5 gives 127.5 and so 128, which is why Import uses
// 128 as its one-half threshold. Clamping comes first, as a value outside the range wouldn't fit a
// byte.
ByteImage::Pointer
ToBytes(const FloatImage * probability)
{
  auto       bytes = CreateImageOnGrid<ByteImage>(probability);
  const auto count = probability->GetLargestPossibleRegion().GetNumberOfPixels();
  for (std::size_t i = 0; i < count; ++i)
  {
    bytes->GetBufferPointer()[i] = static_cast<unsigned char>(
      std::lround(255.0 * std::min(std::max(probability->GetBufferPointer()[i], 0.0f), 1.0f)));
  }
  return bytes;
}

std::string
Millimetres(const Vec3 & p)
{
  std::ostringstream text;
  text << "(" << p.x << ", " << p.y << ", " << p.z << ") mm";
  return text.str();
}

// Longest directory name: the run's outputs add up to 30 characters to it.
constexpr std::size_t MaxNameLength = 200;

// The working folders of imports that were killed before they could remove them:
// a folder "<prefix><pid>" whose process no longer runs.
void
RemoveAbandonedWorkFolders(const fs::path & parent, const std::string & prefix)
{
  std::error_code error;
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error))
  {
    const std::string entry = it->path().filename().string();
    // Accepts only the prefix followed by one to nine digits, so other entries in the user's
    // folder are left alone. Nine digits also keep the number within the range of a 32-bit process
    // id.
    if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0 ||
        entry.find_first_not_of("0123456789", prefix.size()) != std::string::npos || entry.size() - prefix.size() > 9)
    {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(entry.substr(prefix.size())));
    // Signal 0 delivers nothing and only tests whether the process exists. Failure with another
    // errno, such as EPERM for another user's process, means it's still there, so its folder
    // stays.
    if (::kill(pid, 0) != 0 && errno == ESRCH)
    {
      // A folder that can't be removed is left behind; that is no reason to stop the new import.
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

// Tissue shares of one voxel add up to 1 at most; rounding to bytes and the
// partial-volume estimates of segmentation tools stay well below 1.1.
constexpr double MaxTissueSum = 1.1;

// A diffusion tensor has no negative eigenvalue. A tensor fit gives a few just below
// zero from noise; one clearly negative (below -1 % of the largest) is no tensor,
// most often the sign of a wrong --dti-order.
void
CheckTensorsDefinite(const SourceImageReader::TensorComponents & fit,
                     const TissueMapImporter::TensorOrder &      order,
                     const std::string &                         fileName)
{
  const std::size_t count = fit[0]->GetLargestPossibleRegion().GetNumberOfPixels();
  for (std::size_t i = 0; i < count; ++i)
  {
    double t[6];
    for (unsigned k = 0; k < 6; ++k)
    {
      // Puts the file's component k in its place in xx, xy, xz, yy, yz, zz. For a file ordered xx,
      // yy, zz, xy, xz, yz, component 1 goes to t[3].
      t[order[k]] = fit[k]->GetBufferPointer()[i];
    }
    // Positive definite by its leading minors (most voxels), or zero (background).
    const double minor2 = t[0] * t[3] - t[1] * t[1];
    // The full 3 x 3 determinant, expanded along the first row. With all three leading minors
    // above zero no eigenvalue can be negative, so the costlier eigenvalue computation is skipped.
    const double determinant =
      t[0] * (t[3] * t[5] - t[4] * t[4]) - t[1] * (t[1] * t[5] - t[4] * t[2]) + t[2] * (t[1] * t[4] - t[3] * t[2]);
    if ((t[0] > 0.0 && minor2 > 0.0 && determinant > 0.0) ||
        (t[0] == 0.0 && t[1] == 0.0 && t[2] == 0.0 && t[3] == 0.0 && t[4] == 0.0 && t[5] == 0.0))
    {
      continue;
    }
    itk::SymmetricSecondRankTensor<double, 3> tensor;
    for (unsigned k = 0; k < 6; ++k)
    {
      // The toolkit's tensor stores its upper triangle row by row, the same order as t, so the
      // components copy across one to one.
      tensor[k] = t[k];
    }
    itk::SymmetricSecondRankTensor<double, 3>::EigenValuesArrayType eigenvalues;
    tensor.ComputeEigenValues(eigenvalues);
    // The eigenvalues come in ascending order, so the largest magnitude is at one of the two ends
    // and the most negative value is the first.
    const double largest = std::max(std::fabs(eigenvalues[0]), std::fabs(eigenvalues[2]));
    // With a largest eigenvalue of 0.003 the limit is -0.00003: -0.00002 passes as noise, -0.0001
    // is refused.
    if (eigenvalues[0] < -0.01 * largest)
    {
      const auto    size = fit[0]->GetLargestPossibleRegion().GetSize();
      itk::Index<3> index = { { static_cast<itk::IndexValueType>(i % size[0]),
                                static_cast<itk::IndexValueType>((i / size[0]) % size[1]),
                                static_cast<itk::IndexValueType>(i / (size[0] * size[1])) } };
      itkGenericExceptionMacro(<< fileName << ": the tensor at voxel (" << index[0] << ", " << index[1] << ", "
                               << index[2] << ") has the eigenvalues (" << eigenvalues[0] << ", " << eigenvalues[1]
                               << ", " << eigenvalues[2]
                               << "), one of them negative: not a diffusion tensor (is --dti-order right?)");
    }
  }
}
} // namespace

// Translates a list such as "xx,yy,zz,xy,xz,yz" into the place of each file component in xx, xy,
// xz, yy, yz, zz; this one gives 0, 3, 5, 1, 2, 4. Case doesn't matter and "yx" equals "xy", but
// blanks aren't trimmed and make the text invalid. On false, order may already be partly
// overwritten.
bool
TissueMapImporter::ParseTensorOrder(const std::string & text, TensorOrder & order)
{
  static const char * const names[6] = { "xx", "xy", "xz", "yy", "yz", "zz" };
  static const char * const mirrored[6] = { "xx", "yx", "zx", "yy", "zy", "zz" };
  std::stringstream         stream(text);
  std::string               item;
  bool                      seen[6] = { false, false, false, false, false, false };
  unsigned                  count = 0;
  while (std::getline(stream, item, ','))
  {
    std::transform(item.begin(), item.end(), item.begin(), [](unsigned char c) { return std::tolower(c); });
    unsigned place = 6;
    for (unsigned k = 0; k < 6; ++k)
    {
      if (item == names[k] || item == mirrored[k])
      {
        place = k;
      }
    }
    // Refuses an unknown or empty item, a seventh item, and a component named twice, also when it
    // is written once as "xy" and once as "yx".
    if (place == 6 || count == 6 || seen[place])
    {
      return false;
    }
    seen[place] = true;
    order[count++] = place;
  }
  // getline yields no empty item after a final comma, so that case is tested here. The count is
  // tested first, which ensures the text isn't empty when back() is called.
  return count == 6 && text.back() != ',';
}

// Takes the last part of the path as the name, so "out/brain01/" gives "brain01". A name with
// characters other than letters, digits, dot, underscore or hyphen, such as "my scan", is replaced
// by "case".
std::string
TissueMapImporter::DatasetNameFor(const std::string & directory)
{
  fs::path path = fs::path(directory).lexically_normal();
  // Normalizing keeps a trailing slash, which leaves the last part empty; the parent path is then
  // the directory itself.
  if (path.filename().empty())
  {
    path = path.parent_path();
  }
  const std::string name = path.filename().string();
  const bool        valid = !name.empty() && name != "." && name != ".." &&
                     std::all_of(name.begin(),
                                 name.end(),
                                 [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-'; });
  return valid ? name : "case";
}

// Passes one line of progress to the callback; without a callback the line is dropped.
void
TissueMapImporter::Report(const std::string & text) const
{
  if (m_Progress)
  {
    m_Progress(text);
  }
}

// Settings are checked first, then the destination, and the disk is changed only after both have
// passed. Input files are opened later, in Import, so their errors come after the parent directory
// has been created.
void
TissueMapImporter::Update()
{
  if (m_GrayMatterFileName.empty() || m_WhiteMatterFileName.empty())
  {
    itkExceptionMacro(<< "Both a gray-matter and a white-matter map are needed");
  }
  if (m_OutputDirectory.empty())
  {
    itkExceptionMacro(<< "No output directory given");
  }
  if (!IsParameterProfile(m_Profile))
  {
    itkExceptionMacro(<< "Unknown parameter profile \"" << m_Profile << "\" (use spec, visible or glioblastoma)");
  }
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(m_TumourRadius > 0.0 && m_TumourRadius <= DataSetGridLimits::MaxSeedRadius))
  {
    itkExceptionMacro(<< "The tumour radius must be above 0 and at most " << DataSetGridLimits::MaxSeedRadius
                      << " mm, got " << m_TumourRadius << " mm");
  }
  std::error_code error;
  fs::path        destination = fs::absolute(fs::path(m_OutputDirectory), error).lexically_normal();
  if (destination.filename().empty())
  {
    destination = destination.parent_path();
  }
  // The data set and its run's files are named after the directory
  // ("<name>_enh_prob6.mha", "quellix_<name>.log"); a file name holds 255 bytes.
  const std::string leaf = destination.filename().string();
  if (leaf.size() > MaxNameLength)
  {
    itkExceptionMacro(<< "The directory name " << leaf.substr(0, 40) << "... is " << leaf.size()
                      << " characters long; the data set is named after it and its run's file names need it at most "
                      << MaxNameLength << " characters");
  }
  // A symbolic link to an empty directory stays: the data set goes where it points,
  // and the parameter file keeps the path the user gave.
  const fs::path given = destination;
  if (fs::is_symlink(destination, error))
  {
    // Fails for a link whose target doesn't exist, so a dangling link ends in the error below.
    const fs::path target = fs::canonical(destination, error);
    if (error || !fs::is_directory(target, error))
    {
      itkExceptionMacro(<< destination.string() << " is a symbolic link to no directory; remove it or choose "
                        << "another one");
    }
    destination = target;
  }
  // An existing empty directory is accepted and replaced at the end; one with content is never
  // written to.
  if (fs::exists(destination, error) && (!fs::is_directory(destination, error) || !fs::is_empty(destination, error)))
  {
    itkExceptionMacro(<< given.string() << " already exists and is not an empty directory; remove it or "
                      << "choose another one");
  }
  // Taken after a link has been resolved, so the working folder lies beside the real destination
  // and the final rename stays within one directory.
  const fs::path parent = destination.parent_path();
  fs::create_directories(parent, error);
  // Tests the result instead of the error code, so a parent that existed before is as good as a
  // new one.
  if (!fs::is_directory(parent, error))
  {
    itkExceptionMacro(<< "Cannot create directory " << parent.string());
  }
  // The name comes from the path the user gave. For a link this is the link's own name, not that
  // of its target.
  const std::string name = DatasetNameFor(given.string());
  // The hidden working folder beside the destination, "." + name + ".import-" +
  // process id; the name part is shortened so that the folder's name fits too.
  const std::string workPrefix = "." + destination.filename().string().substr(0, 200) + ".import-";
  RemoveAbandonedWorkFolders(parent, workPrefix);
  const fs::path folder = parent / (workPrefix + std::to_string(getpid()));
  // A killed import may have had the same process id as this one. RemoveAbandonedWorkFolders
  // spares such a folder because the id is in use, so leftovers are cleared here.
  fs::remove_all(folder, error);
  try
  {
    // Files are written to the working folder, while the second argument passes on the path the
    // data set will have after the rename.
    Import(folder.string(), given.string(), name);
    fs::remove(destination, error); // an empty directory gives way
    // The remove above takes only an empty directory. If the destination has been filled in the
    // meantime, it stays and this rename fails with an error instead of overwriting it.
    fs::rename(folder, destination, error);
    if (error)
    {
      itkExceptionMacro(<< "Cannot move " << folder.string() << " to " << destination.string() << ": "
                        << error.message());
    }
  }
  catch (...)
  {
    // Runs on every exception, so neither a failed import nor a failed move leaves a half-written
    // folder. The original exception then goes on to the caller.
    fs::remove_all(folder, error);
    throw;
  }
}

// Reads and checks all inputs before it creates a folder, so most input errors show up early. The
// order of the blocks matters: labels need CSF, and the synthesizers, mesh, seed and textures need
// the labels. Each block ends with a progress line giving its time.
void
TissueMapImporter::Import(const std::string & folder, const std::string & root, const std::string & name)
{
  StepTimer total, step;

  // Maps, checked against the gray-matter map's grid.
  std::string         scaling;
  // Read first because its grid is the reference: the alignment is built from it, and each other
  // input must match it.
  FloatImage::Pointer grayMap = SourceImageReader::ReadProbability(m_GrayMatterFileName, scaling);
  Report("Gray matter:  " + m_GrayMatterFileName + " (" + scaling + "), " + GridText(grayMap));
  const SourceGridAlignment alignment(grayMap, m_Spacing, m_GrayMatterFileName);
  const bool                nifti = SourceImageReader::IsNifti(m_GrayMatterFileName);
  // The grid check comes before the transfer, since the alignment describes the gray-matter map's
  // grid and fits only images on that same grid.
  const auto                readMap = [&](const std::string & file, const char * what)
  {
    std::string         mapScaling;
    FloatImage::Pointer map = SourceImageReader::ReadProbability(file, mapScaling);
    CheckSameGrid(grayMap, m_GrayMatterFileName, map, file);
    Report(std::string(what) + file + " (" + mapScaling + ")");
    return ToBytes(alignment.Transfer(map));
  };
  // Works as readMap does but keeps floats, because intensities have no fixed range that would fit
  // into bytes.
  const auto readImage = [&](const std::string & file, const char * what)
  {
    FloatImage::Pointer image = SourceImageReader::ReadIntensity(file);
    CheckSameGrid(grayMap, m_GrayMatterFileName, image, file);
    Report(std::string(what) + file);
    return alignment.Transfer(image);
  };
  const ByteImage::Pointer white = readMap(m_WhiteMatterFileName, "White matter: ");
  const ByteImage::Pointer gray = ToBytes(alignment.Transfer(grayMap));
  ByteImage::Pointer       csf = m_CsfFileName.empty() ? nullptr : readMap(m_CsfFileName, "CSF:          ");
  FloatImage::Pointer      t1 = m_T1FileName.empty() ? nullptr : readImage(m_T1FileName, "T1:           ");
  FloatImage::Pointer      t2 = m_T2FileName.empty() ? nullptr : readImage(m_T2FileName, "T2:           ");
  ByteImage::Pointer       vessels = m_VesselFileName.empty() ? nullptr : readMap(m_VesselFileName, "Vessels:      ");
  SourceImageReader::TensorComponents fit;
  if (!m_TensorFileName.empty())
  {
    fit = SourceImageReader::ReadTensorComponents(m_TensorFileName);
    // One component is enough, because ReadTensorComponents gives all six the same grid.
    CheckSameGrid(grayMap, m_GrayMatterFileName, fit[0], m_TensorFileName);
    // Done on the values as read, before rotation and interpolation, so the voxel in an error
    // message is the one in the user's file.
    CheckTensorsDefinite(fit, m_TensorOrder, m_TensorFileName);
    Report("Tensors:      " + m_TensorFileName);
  }
  const PhantomGrid & grid = alignment.GetWrittenGrid();
  const auto &        size = grid.GetSize();
  {
    std::ostringstream text;
    text << "  written grid " << size[0] << " x " << size[1] << " x " << size[2] << ", spacing (" << grid.GetSpacing(0)
         << ", " << grid.GetSpacing(1) << ", " << grid.GetSpacing(2) << ") mm, "
         << (alignment.IsResampled() ? "resampled linearly" : "axes permuted and flipped only") << "; read in "
         << step.LapText();
    Report(text.str());
  }
  // The byte copy is all that's needed from here on, so the float map is released.
  grayMap = nullptr;

  // CSF, labels and the intracranial volume.
  const std::size_t     voxels = grid.GetNumberOfVoxels();
  const unsigned char * w = white->GetBufferPointer();
  const unsigned char * g = gray->GetBufferPointer();
  if (!csf)
  {
    // Without a CSF map, the skull's inside is estimated from the voxels that are at least half
    // gray plus white matter, and CSF takes what the tissues leave free in it.
    auto brain = CreateImageOnGrid<ByteImage>(white, 0);
    for (std::size_t i = 0; i < voxels; ++i)
    {
      brain->GetBufferPointer()[i] = w[i] + g[i] >= 128 ? 1 : 0;
    }
    const auto volume = IntracranialVolume::FromBrain(brain);
    csf = CreateImageOnGrid<ByteImage>(white, 0);
    for (std::size_t i = 0; i < voxels; ++i)
    {
      // With white 100 and gray 80, CSF gets 75. Rounding can bring the two to 256, for example
      // 128 + 128, so the difference is held at 0. Outside the volume CSF is 0.
      csf->GetBufferPointer()[i] =
        volume->GetBufferPointer()[i] ? static_cast<unsigned char>(std::max(0, 255 - w[i] - g[i])) : 0;
    }
  }
  const unsigned char * c = csf->GetBufferPointer();
  auto                  labels = CreateImageOnGrid<ByteImage>(white, 0);
  auto                  inside = CreateImageOnGrid<ByteImage>(white, 0);
  std::size_t           brainVoxels = 0;
  for (std::size_t i = 0; i < voxels; ++i)
  {
    // The bytes are added as int, so the sum can't wrap. The limit is 280.5: a sum of 280 passes
    // and 281 is refused.
    if (w[i] + g[i] + c[i] > MaxTissueSum * 255.0)
    {
      const Vec3         p = grid.GetPoint(i % size[0], (i / size[0]) % size[1], i / (size[0] * size[1]));
      std::ostringstream text;
      text << "gray + white + CSF is " << (w[i] + g[i] + c[i]) / 255.0 << " at " << Millimetres(p) << " (LPS), above "
           << MaxTissueSum << ": the maps are not shares of one voxel (" << m_GrayMatterFileName << ", "
           << m_WhiteMatterFileName << ", "
           << (m_CsfFileName.empty() ? std::string("CSF from the intracranial volume") : m_CsfFileName) << ")";
      itkExceptionMacro(<< text.str());
    }
    // Less than half tissue counts as background: the label stays 0 and the voxel isn't part of
    // the inside mask.
    if (w[i] + g[i] + c[i] < 128)
    {
      continue;
    }
    // The largest share wins, and ties go to white, then gray. White 90, gray 90, CSF 75 gives 1;
    // white 60, gray 100, CSF 100 gives 2.
    const unsigned char label = w[i] >= g[i] && w[i] >= c[i] ? 1 : (g[i] >= c[i] ? 2 : 3);
    labels->GetBufferPointer()[i] = label;
    inside->GetBufferPointer()[i] = 1;
    // Labels 1 and 2 count as brain; CSF doesn't, so an image labelled as CSF alone is refused
    // below.
    brainVoxels += label != 3;
  }
  if (brainVoxels == 0)
  {
    itkExceptionMacro(<< m_GrayMatterFileName << " and " << m_WhiteMatterFileName
                      << " hold no brain: no voxel has gray plus white matter of 0.5 or more");
  }
  // Measured on a mask that includes CSF, so the distance refers to the border of all three
  // tissues together. The vessel and texture steps use it later.
  const auto intracranialDistance = IntracranialVolume::SignedDistance(inside);
  inside = nullptr;
  bool         snapped = false;
  const double midline = MidSagittalPlane::Find(labels, snapped);
  // Comes before the tensor, vessel, mesh, seed and texture steps, which all take these labels.
  const auto   falx = MidSagittalPlane::MarkFalx(labels, midline);
  {
    std::ostringstream text;
    text << "  labels: " << brainVoxels << " brain voxels, CSF "
         << (m_CsfFileName.empty() ? "from the intracranial volume" : "from its map") << ", falx of " << falx
         << " voxels on the mid-sagittal plane x = " << midline << " mm" << (snapped ? " (the plane x = 0)" : "")
         << "; " << step.LapText();
    Report(text.str());
  }

  // Tensors.
  FloatImage::Pointer stacked;
  // The pointers are null unless a tensor file was read, so this tells a given fit from one to be
  // synthesized.
  if (fit[0])
  {
    std::array<FloatImage::Pointer, 6> components;
    for (unsigned k = 0; k < 6; ++k)
    {
      // Sorts the file's components into xx, xy, xz, yy, yz, zz while moving them to the written
      // grid. Each source component is released right after, so the two sets don't stay in memory
      // together.
      components[m_TensorOrder[k]] = alignment.Transfer(fit[k]);
      fit[k] = nullptr;
    }
    stacked = MapTensorSynthesizer::CreateStackedImage(grid);
    float * out = stacked->GetBufferPointer();
    for (std::size_t i = 0; i < voxels; ++i)
    {
      double tensor[6];
      for (unsigned k = 0; k < 6; ++k)
      {
        tensor[k] = components[k]->GetBufferPointer()[i];
      }
      // Tensor components refer to axes, so when axes are permuted, flipped or turned, moving the
      // voxels isn't enough. All six components of a voxel are needed at once, hence the gathering
      // into a local array.
      alignment.RotateTensor(tensor);
      if (alignment.IsResampled())
      {
        // Linear interpolation of the components may leave the positive-definite cone.
        DiffusionTensor t;
        for (unsigned k = 0; k < 6; ++k)
        {
          t.SetComponent(k, tensor[k]);
        }
        // Needed after interpolation only; a grid that was merely permuted and flipped keeps its
        // tensors as they were fitted.
        t.ForcePositiveDefinite();
        for (unsigned k = 0; k < 6; ++k)
        {
          tensor[k] = t.GetComponent(k);
        }
      }
      for (unsigned k = 0; k < 6; ++k)
      {
        // Components are stored one whole volume after another. With 1000 voxels, component 3 (yy)
        // of voxel 7 goes to position 3007.
        out[i + k * voxels] = static_cast<float>(tensor[k]);
      }
    }
    Report(std::string("  tensors rotated into the written axes") +
           (alignment.IsResampled() ? ", interpolated component-wise and made positive definite" : "") + " in " +
           step.LapText());
  }
  else
  {
    stacked = MapTensorSynthesizer::Synthesize(grid, white, gray, csf, labels, m_Seed);
    Report("  tensors synthesized along the white-matter structure in " + step.LapText());
  }
  // Synthesized only when no vessel map was given, and not before the distance and the midline are
  // known.
  if (!vessels)
  {
    vessels = MapVesselSynthesizer::Synthesize(labels, intracranialDistance, midline);
  }

  auto writer = DataSetWriter::New();
  writer->SetFolder(folder);
  writer->SetRoot(root);
  // The first write of the import. Later failures, such as a brain too small for the mesh, rely on
  // Update to remove the folder.
  writer->CreateFolders();
  auto parameters = DuzidIdeulationParameters::New();
  ApplyParameterProfile(m_Profile, parameters);
  parameters->SetSynthesizeFLAIR(true);
  writer->WriteParameterFile(name, parameters);
  writer->Write({ writer->MakeJob(stacked.GetPointer(), "dti.mha"),
                  writer->MakeJob(labels.GetPointer(), "labels.mha"),
                  writer->MakeJob(white.GetPointer(), "p_white.mha"),
                  writer->MakeJob(gray.GetPointer(), "p_gray.mha"),
                  writer->MakeJob(csf.GetPointer(), "p_csf.mha"),
                  writer->MakeJob(vessels.GetPointer(), "p_vessel.mha") });
  // The tensors are on disk and no longer needed, so their six volumes are freed before the mesh
  // is built.
  stacked = nullptr;
  Report("  labels.mha, p_white.mha, p_gray.mha, p_csf.mha, p_vessel.mha, dti.mha written in " + step.LapText());

  {
    auto mesh = LatticeTetrahedralMeshWriter::New();
    mesh->SetLabelImage(labels);
    // Nodes lie four voxel spacings apart: on a 1 mm grid that is 4 mm. A brain too small for such
    // a lattice yields no cells and is refused below.
    mesh->SetNodeSpacing(4.0 * grid.GetSpacing());
    mesh->Update();
    if (mesh->GetMesh()->GetNumberOfCells() == 0)
    {
      itkExceptionMacro(<< "The brain of " << m_GrayMatterFileName << " and " << m_WhiteMatterFileName
                        << " is too small for a mesh with nodes " << 4.0 * grid.GetSpacing() << " mm apart");
    }
    mesh->Write(folder + "/mesh.vtk");
    std::ostringstream text;
    text << "  mesh.vtk: " << mesh->GetMesh()->GetNumberOfPoints() << " nodes, " << mesh->GetMesh()->GetNumberOfCells()
         << " tetrahedra, written in " << step.LapText();
    Report(text.str());
  }

  {
    const ProfileSeed profileSeed = ParameterProfileSeed(m_Profile);
    if (!m_TumourRadiusGiven)
    {
      // A radius set by the user takes precedence over the profile's. The member itself is
      // overwritten, so the report below and PrintSelf show the radius used.
      m_TumourRadius = profileSeed.radius;
    }
    auto seed = TumorSeedPlacer::New();
    seed->SetLabelImage(labels);
    seed->SetRadius(m_TumourRadius);
    if (profileSeed.lobulated)
    {
      seed->SetShape(TumorSeedShape::Lobulated);
    }
    seed->SetClearance(2.0);
    seed->SetRandomSeed(m_Seed);
    seed->SetMidline(midline);
    if (m_UseTumourCentre)
    {
      // NIfTI files are world (RAS) millimetres on disk; the toolkit reads them in LPS.
      seed->SetCentre(nifti ? Vec3(-m_TumourCentre.x, -m_TumourCentre.y, m_TumourCentre.z) : m_TumourCentre);
    }
    seed->Update();
    // Read back from the placer, so it holds a centre also when the user gave none. It is kept in
    // LPS.
    m_SeedCentre = seed->GetCentre();
    writer->Write({ writer->MakeJob(seed->GetOutput().GetPointer(), "tumor_seed.mha") });
    // The same two sign changes lead back to RAS, so the report shows the centre in the
    // coordinates the user works with as well as in the data set's.
    const Vec3         user = nifti ? Vec3(-m_SeedCentre.x, -m_SeedCentre.y, m_SeedCentre.z) : m_SeedCentre;
    std::ostringstream text;
    text << "  tumor_seed.mha: " << (profileSeed.lobulated ? "lobulated, " : "") << "radius " << m_TumourRadius
         << " mm at " << Millimetres(user) << (nifti ? " (RAS, as the NIfTI input)" : "") << ", "
         << Millimetres(m_SeedCentre) << " in the data set's (LPS) space (" << seed->GetPlacement()
         << "), written in " << step.LapText();
    Report(text.str());
  }

  {
    // Each stays null if its image wasn't given; the editor then leaves that texture as
    // synthesized. They must outlive WriteTextures, because the editor refers to them.
    std::unique_ptr<RealImageTextures> realT1, realT2;
    if (t1)
    {
      realT1 = std::make_unique<RealImageTextures>(t1, labels, false);
    }
    if (t2)
    {
      realT2 = std::make_unique<RealImageTextures>(t2, labels, true);
    }
    // Lets the writer's textures be changed with the real images before they are stored: a is
    // handled with the T1 image, b with the T2 image.
    const auto editor = [&](TissueTextureSynthesizer::Tissue tissue, FloatImage::Pointer & a, FloatImage::Pointer & b)
    {
      // NumberOfTissues is no tissue; as an argument it stands for the background, which has its
      // own method.
      if (tissue == TissueTextureSynthesizer::NumberOfTissues)
      {
        if (realT1)
        {
          realT1->ApplyBackground(a);
        }
        if (realT2)
        {
          realT2->ApplyBackground(b);
        }
        return;
      }
      if (realT1)
      {
        realT1->Apply(tissue, a);
      }
      // Tests b as well as the real image, so a tissue passed without a second texture is skipped.
      if (realT2 && b)
      {
        realT2->Apply(tissue, b);
      }
    };
    writer->WriteTextures(TissueTextureSynthesizer(grid, m_Seed), intracranialDistance, labels, editor);
    Report(std::string("  textures ") + (t1 || t2 ? "from the real images and " : "") + "synthesized, written in " +
           step.LapText());
  }
  alignment.WriteDescription(folder + "/source_grid.json");
  Report("  params.xml and source_grid.json written; data set \"" + name + "\" complete in " + total.LapText());
}

// Prints the main settings. TumourRadius shows the profile's value after an Update for which the
// user gave no radius.
void
TissueMapImporter::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "GrayMatterFileName: " << m_GrayMatterFileName << std::endl;
  os << indent << "WhiteMatterFileName: " << m_WhiteMatterFileName << std::endl;
  os << indent << "CsfFileName: " << m_CsfFileName << std::endl;
  os << indent << "T1FileName: " << m_T1FileName << std::endl;
  os << indent << "T2FileName: " << m_T2FileName << std::endl;
  os << indent << "TensorFileName: " << m_TensorFileName << std::endl;
  os << indent << "VesselFileName: " << m_VesselFileName << std::endl;
  os << indent << "Spacing: " << m_Spacing << std::endl;
  os << indent << "Seed: " << m_Seed << std::endl;
  os << indent << "TumourRadius: " << m_TumourRadius << std::endl;
  os << indent << "OutputDirectory: " << m_OutputDirectory << std::endl;
  os << indent << "Profile: " << m_Profile << std::endl;
}
