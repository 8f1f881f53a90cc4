/*
 * Turns the output of one simulation run into a training case: MR images, a label map, a brain
 * mask, an overlay picture and a JSON description, filed in a dataset folder. Update does the
 * whole job in a fixed order: it reads and checks the run, computes labels and mask, applies the
 * optional acquisition step, maps the results to the export grid and strips the images. Up to that
 * point the destination is only inspected. It then locks the destination, writes everything into a
 * hidden staging folder there and moves the files into place through one transaction. The helpers
 * ahead of it supply the lock, the clean-up, the checked writing and the JSON records.
 */
#include "export/CaseExporter.h"

#include "acquisition/AcquisitionModel.h"
#include "common/ToolkitErrorMessage.h"
#include "export/BrainMask.h"
#include "export/FileTransaction.h"
#include "export/MonaiDatalist.h"
#include "export/NnUNetDatasetDescription.h"
#include "export/ReadImageFile.h"
#include "export/RegistrationExport.h"
#include "export/RunOutputs.h"
#include "export/SegmentationLabeller.h"
#include "export/SourceGrid.h"
#include "export/VerifiedNiftiWriter.h"
#include "preview/LabelOverlayWriter.h"
#include "preview/SlicePosition.h"

#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkNiftiImageIO.h>
#include <itkPNGImageIO.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/file.h>
#include <unistd.h>

#ifndef QUELLIX_VERSION
// Fallback when the build passes no version; the string ends up as program_version in the case
// description.
#define QUELLIX_VERSION "unknown"
#endif

namespace fs = std::filesystem;

namespace
{
using Json = nlohmann::ordered_json;
using IntensityImageType = SourceGrid::IntensityImageType;
using LabelImageType = SourceGrid::LabelImageType;

void
WriteText(const std::string & text, const fs::path & path)
{
  fs::create_directories(path.parent_path());
  std::ofstream out(path);
  out << text;
  // Closing flushes the buffered text, so the stream state is tested only afterwards; a write that
  // fails at the flush would otherwise go unnoticed.
  out.close();
  if (!out)
  {
    itkGenericExceptionMacro(<< "Cannot write " << path.string());
  }
}

/** A volume of an image on its grid, for the overlay preview. */
template<class TImage>
PreviewVolume
VolumeOf(const TImage * image, PreviewVolume::Kind kind)
{
  const auto    size = image->GetLargestPossibleRegion().GetSize();
  PreviewVolume volume({ { size[0], size[1], size[2] } },
                       { { image->GetSpacing()[0], image->GetSpacing()[1], image->GetSpacing()[2] } },
                       kind,
                       { { image->GetOrigin()[0], image->GetOrigin()[1], image->GetOrigin()[2] } });
  // The number of voxels copied is the size the volume gave itself from the image's dimensions.
  // The values are copied, so the volume does not depend on the image's buffer afterwards.
  std::copy(
    image->GetBufferPointer(), image->GetBufferPointer() + volume.GetValues().size(), volume.GetValues().begin());
  return volume;
}

/** Continuous index of the centroid of the non-zero voxels; false when there is none. */
bool
IndexCentroid(const LabelImageType * image, std::array<double, 3> & centroid)
{
  const auto            size = image->GetLargestPossibleRegion().GetSize();
  const unsigned char * v = image->GetBufferPointer();
  double                sum[3] = { 0, 0, 0 };
  double                count = 0;
  // The running offset i follows the buffer order, x fastest and z slowest, so the three loops
  // must keep this nesting for v[i] to be the voxel (x, y, z).
  std::size_t           i = 0;
  for (itk::SizeValueType z = 0; z < size[2]; ++z)
    for (itk::SizeValueType y = 0; y < size[1]; ++y)
      for (itk::SizeValueType x = 0; x < size[0]; ++x, ++i)
        if (v[i] != 0)
        {
          sum[0] += x;
          sum[1] += y;
          sum[2] += z;
          count += 1;
        }
  if (count == 0)
  {
    return false;
  }
  // Each voxel counts equally whatever its value: two voxels at x = 3 and x = 4 give 3.5. When
  // there is no non-zero voxel the output argument is left untouched.
  centroid = { { sum[0] / count, sum[1] / count, sum[2] / count } };
  return true;
}

Json
ParameterRecord(const DuzidIdeulationParameters * p)
{
  Json record = Json::object();
  record["dataset-name"] = p->GetDatasetName();
  record["input-directory"] = p->GetInputDirectory();
  record["output-directory"] = p->GetOutputDirectory();
  record["deformation-seed"] = p->GetDeformationSeedFileName();
  record["deformation-iterations"] = p->GetDeformationIterations();
  record["infiltration-iterations"] = p->GetInfiltrationIterations();
  record["infiltration-body-force-iterations"] = p->GetInfiltrationBodyForceIterations();
  record["deformation-initial-pressure"] = p->GetDeformationInitialPressure();
  record["deformation-kappa"] = p->GetDeformationKappa();
  record["infiltration-time-step"] = p->GetInfiltrationTimeStep();
  record["infiltration-early-time"] = p->GetInfiltrationEarlyTime();
  record["infiltration-body-force-coefficient"] = p->GetInfiltrationBodyForceCoefficient();
  record["contrast-enhancement-type"] = p->GetContrastEnhancementType();
  // Stored inverted: the record holds the switch that turns Qhull off, while the parameter object
  // holds whether it is used.
  record["disable-qhull"] = !p->GetUseQHull();
  record["synthesize-flair"] = p->GetSynthesizeFLAIR();
  return record;
}

/** The grid of an image in the toolkit's LPS space and as the NIfTI (RAS)
 * affine, which maps a voxel index (i, j, k, 1) to the world coordinates
 * viewers show. */
Json
Geometry(const itk::ImageBase<3> * image)
{
  Json       geometry = Json::object();
  const auto size = image->GetLargestPossibleRegion().GetSize();
  geometry["size"] = { size[0], size[1], size[2] };
  geometry["spacing_mm"] = { image->GetSpacing()[0], image->GetSpacing()[1], image->GetSpacing()[2] };
  Json lps = Json::object(), ras = Json::object();
  lps["origin_mm"] = { image->GetOrigin()[0], image->GetOrigin()[1], image->GetOrigin()[2] };
  ras["origin_mm"] = { -image->GetOrigin()[0], -image->GetOrigin()[1], image->GetOrigin()[2] };
  Json lpsDirection = Json::array(), rasDirection = Json::array(), affine = Json::array();
  for (unsigned r = 0; r < 3; ++r)
  {
    // Going from LPS to RAS negates the first two world axes, which are the rows of the direction
    // matrix, and leaves the third. With identity direction, 2 mm spacing and an x origin of 10,
    // the first affine row is -2, 0, 0, -10.
    const double sign = r < 2 ? -1.0 : 1.0;
    Json         row = Json::array();
    for (unsigned c = 0; c < 3; ++c)
    {
      // Both direction lists are flat, nine numbers row by row, while the affine is a list of four
      // rows.
      lpsDirection.push_back(image->GetDirection()(r, c));
      rasDirection.push_back(sign * image->GetDirection()(r, c) + 0.0); // no negative zeros
      // Spacing scales by column, since a column belongs to a voxel axis; the sign goes by row,
      // since a row belongs to a world axis. Adding 0.0 turns -0.0 into 0.0.
      row.push_back(sign * image->GetDirection()(r, c) * image->GetSpacing()[c] + 0.0);
    }
    row.push_back(sign * image->GetOrigin()[r] + 0.0);
    affine.push_back(row);
  }
  affine.push_back({ 0, 0, 0, 1 });
  lps["direction"] = lpsDirection;
  ras["direction"] = rasDirection;
  ras["affine"] = affine;
  geometry["lps"] = lps;
  geometry["ras"] = ras;
  return geometry;
}

/** The overlay legend of a layout's labels, in ascending order: core red, edema
 * green, enhancing tumour yellow, whatever their values. */
std::vector<LabelOverlayWriter::LegendEntry>
CaseLegend(const ExportLayout & layout)
{
  auto entry = [](int label, const char * name, unsigned char r, unsigned char g, unsigned char b)
  {
    LabelOverlayWriter::ColourType colour;
    colour.Set(r, g, b);
    return LabelOverlayWriter::LegendEntry { label, name, colour };
  };
  std::vector<LabelOverlayWriter::LegendEntry> legend = { entry(layout.CoreLabel(), "core", 230, 40, 40),
                                                          entry(layout.EdemaLabel(), "edema", 40, 200, 60),
                                                          entry(layout.EnhancingLabel(), "enhancing", 250, 220, 30) };
  // The colours are bound to the tissue before sorting, so a layout with other label values
  // changes the order of the entries but not their colours.
  std::sort(legend.begin(), legend.end(), [](const auto & a, const auto & b) { return a.Label < b.Label; });
  return legend;
}

/** Passes the run's MR images through the acquisition protocol, in place: the
 * bias spans its strength over the brain mask the images are stripped to, the
 * noise level follows the white matter of the tissue-class probabilities.
 * Returns the record of what each sequence got. */
Json
Acquire(const AcquisitionProtocol &                      protocol,
        std::vector<IntensityImageType::Pointer> &       channels,
        const std::vector<IntensityImageType::Pointer> & classes,
        const LabelImageType *                           brain)
{
  // Labels and probabilities stay as the run made them; only the MR images
  // pass through the scanner.
  Json record = Json::object();
  record["source"] = protocol.GetSource().empty() ? Json(nullptr) : Json(protocol.GetSource());
  record["preset"] = protocol.GetPreset().empty() ? Json(nullptr) : Json(protocol.GetPreset());
  record["seed"] = protocol.GetSeed();
  Json             sequences = Json::object();
  // The class masks are derived from the probabilities only when the protocol changes something;
  // an identity protocol starts from empty masks. The brain mask is set in both cases.
  AcquisitionMasks masks =
    protocol.IsIdentity() ? AcquisitionMasks() : AcquisitionMasks::FromClassProbabilities<IntensityImageType>(classes);
  masks.Brain = brain;
  for (int c = 0; c < ExportLayout::NumberOfChannels; ++c)
  {
    Json done;
    channels[c] = AcquisitionModel::Acquire(channels[c].GetPointer(), protocol, c, masks, &done);
    // The record stays null when the model reports nothing for a sequence; the settings of the
    // protocol are then recorded in its place, so each channel has an entry.
    sequences[AcquisitionProtocol::SequenceNames[c]] = done.is_null() ? protocol.GetSettings(c).ToJson() : done;
  }
  record["sequences"] = sequences;
  return record;
}

/** Removes a folder tree when it goes out of scope, unless released. */
class TemporaryFolder
{
public:
  explicit TemporaryFolder(fs::path path)
    : m_Path(std::move(path))
  {
  }
  ~TemporaryFolder()
  {
    // The error code overload keeps the destructor from throwing, which would end the program if
    // it ran while another exception was unwinding. A folder that is already gone is no error.
    std::error_code error;
    fs::remove_all(m_Path, error);
  }
  TemporaryFolder(const TemporaryFolder &) = delete;
  TemporaryFolder & operator=(const TemporaryFolder &) = delete;
  const fs::path &  Path() const { return m_Path; }

private:
  fs::path m_Path;
};

/** An exclusive lock on the destination folder itself (no lock file is left
 * behind), held while the export looks at and changes what the destination
 * holds. */
class DestinationLock
{
public:
  // The folder must exist already, since it is opened and not created. O_CLOEXEC keeps the
  // descriptor, and the lock with it, from passing to a program started by exec.
  explicit DestinationLock(const fs::path & folder)
    : m_Descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
  {
    if (m_Descriptor < 0)
    {
      itkGenericExceptionMacro(<< "Cannot open the destination " << folder.string());
    }
    // The call blocks until another holder lets go. A signal can interrupt the wait with EINTR,
    // which is no failure, so the call is repeated.
    while (::flock(m_Descriptor, LOCK_EX) != 0)
    {
      // A constructor that throws never gets its destructor run, so the descriptor is closed by
      // hand before the exception.
      if (errno != EINTR)
      {
        ::close(m_Descriptor);
        itkGenericExceptionMacro(<< "Cannot lock the destination " << folder.string());
      }
    }
  }
  // Closing the descriptor also releases the lock, so the object's lifetime is the time the lock
  // is held.
  ~DestinationLock() { ::close(m_Descriptor); }
  DestinationLock(const DestinationLock &) = delete;
  DestinationLock & operator=(const DestinationLock &) = delete;

private:
  int m_Descriptor;
};

/** The overlay preview as PNG, read back to prove the file complete (the PNG
 * library, like the NIfTI one, may not report a short write). */
void
WriteOverlay(const LabelOverlayWriter::RGBImageType * overlay, const fs::path & path, const fs::path & shown)
{
  using RGBImageType = LabelOverlayWriter::RGBImageType;
  // The picture is written to path, while shown is the final place named in the error message, as
  // the staging path means nothing to the user.
  LabelOverlayWriter::WritePNG(overlay, path.string());
  bool same = false;
  try
  {
    auto reader = itk::ImageFileReader<RGBImageType>::New();
    reader->SetImageIO(itk::PNGImageIO::New());
    reader->SetFileName(path.string());
    reader->Update();
    const RGBImageType * back = reader->GetOutput();
    // The sizes are compared first: std::equal walks the length of the original and would run past
    // the end of a smaller image read back.
    same = back->GetLargestPossibleRegion().GetSize() == overlay->GetLargestPossibleRegion().GetSize() &&
           std::equal(overlay->GetBufferPointer(),
                      overlay->GetBufferPointer() + overlay->GetPixelContainer()->Size(),
                      back->GetBufferPointer());
  }
  catch (const itk::ExceptionObject &)
  {
    // A file that cannot be decoded is treated like one with wrong pixels, so both end in the same
    // message below.
    same = false;
  }
  if (!same)
  {
    itkGenericExceptionMacro(<< "Cannot write " << shown.string()
                             << ": the file written does not read back (disk full, quota or file-size limit?)");
  }
}

/** Removes the staging folders of exports that were killed: a hidden
 * ".<ID>.export-<pid>" folder whose process is gone. Called under the lock,
 * so no live export's folder is touched. */
void
RemoveStaleStaging(const fs::path & destination)
{
  std::error_code error;
  // With the error code, a folder that cannot be listed gives an empty loop and no exception.
  for (const fs::directory_entry & entry : fs::directory_iterator(destination, error))
  {
    const std::string name = entry.path().filename().string();
    // The last occurrence is taken because a case identifier may itself contain ".export-"; the
    // process number is what follows the final one.
    const std::size_t at = name.rfind(".export-");
    if (name.empty() || name[0] != '.' || at == std::string::npos || !entry.is_directory(error))
    {
      continue;
    }
    char *     end = nullptr;
    // The offset 8 is the length of ".export-". For ".case1.export-4321" parsing starts at 4321
    // and must end at the end of the name, so a name such as ".case1.export-43x" is left alone.
    const long pid = std::strtol(name.c_str() + at + 8, &end, 10);
    // Signal 0 delivers nothing and only tests whether the process exists. ESRCH alone means it is
    // gone; EPERM means it runs under another user, and its folder stays. Zero and negative
    // numbers would address process groups, hence the test for a positive one.
    if (pid > 0 && end != nullptr && *end == '\0' && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
    {
      fs::remove_all(entry.path(), error);
    }
  }
}

/** The largest value of an image. */
unsigned short
Maximum(const IntensityImageType * image)
{
  const unsigned short * v = image->GetBufferPointer();
  // The image must hold at least one voxel, since the iterator returned for an empty range may not
  // be dereferenced.
  return *std::max_element(v, v + image->GetPixelContainer()->Size());
}
} // namespace

bool
CaseExporter::IsValidCaseId(const std::string & id)
{
  // The identifier becomes part of file and folder names. A leading dot would make them hidden,
  // the form staging folders have, and a leading hyphen could be read as an option on a command
  // line.
  if (id.empty() || id.size() > 200 || id[0] == '.' || id[0] == '-')
  {
    return false;
  }
  // The ranges are spelled out, so the result does not depend on the locale. A slash is not among
  // them, so an identifier cannot add a folder level.
  return std::all_of(id.begin(),
                     id.end(),
                     [](char c)
                     {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                              c == '_' || c == '-';
                     });
}

void
CaseExporter::Update()
{
  // Emptied first and filled only after the commit, so after a failed call the list names no
  // files.
  m_WrittenFiles.clear();
  if (m_RunDirectory.empty() || m_Destination.empty())
  {
    itkExceptionMacro(<< "No run directory or no destination given");
  }
  // Written as a negated range so that NaN, for which every comparison is false, is rejected too.
  if (!(m_Threshold >= 0.0 && m_Threshold <= 1.0))
  {
    itkExceptionMacro(<< "Invalid threshold " << m_Threshold << " (a share of the total probability, 0 to 1)");
  }
  if (m_Regions && m_Layout.GetKind() != ExportLayout::Kind::NnUNet)
  {
    itkExceptionMacro(<< "--regions describes the labels of an nnU-Net dataset.json: give it with --layout nnunet");
  }

  // 1. Read and check everything the case is made of; every file against its
  //    header and against the grid of the first enhancement probability.
  const RunOutputs  run = RunOutputs::Find(m_RunDirectory);
  // Without an explicit identifier the run's dataset name is used, and it has to pass the same
  // check.
  const std::string caseId = m_CaseId.empty() ? run.GetParameters()->GetDatasetName() : m_CaseId;
  if (!IsValidCaseId(caseId))
  {
    itkExceptionMacro(<< "Invalid case identifier \"" << caseId
                      << "\" (letters, digits, '.', '_' and '-', not starting with '.' or '-'); give one with "
                         "--case-id");
  }
  std::error_code error;
  const fs::path  destination(m_Destination);
  // An early check, made before the volumes are read. A destination that does not exist is
  // accepted here and created in step 5.
  if (fs::exists(destination, error) && !fs::is_directory(destination, error))
  {
    itkExceptionMacro(<< "The destination " << m_Destination << " exists and is not a directory");
  }

  std::vector<IntensityImageType::Pointer> enhancement;
  // The first image is read without a reference grid because it becomes the reference for the
  // reads that follow.
  enhancement.push_back(run.ReadIntensity(RunOutputs::EnhancementSuffixes[0], nullptr));
  const IntensityImageType::Pointer gridImage = enhancement[0]; // outlives the list
  const itk::ImageBase<3> *         grid = gridImage;
  for (std::size_t i = 1; i < 6; ++i)
  {
    enhancement.push_back(run.ReadIntensity(RunOutputs::EnhancementSuffixes[i], grid));
  }
  std::vector<IntensityImageType::Pointer> channels;
  for (const char * suffix : RunOutputs::MRSuffixes)
  {
    channels.push_back(run.ReadIntensity(suffix, grid));
    // The run rescales every MR image onto 0..4096.
    if (Maximum(channels.back()) > 4096)
    {
      itkExceptionMacro(<< run.File(suffix)
                        << " holds values above 4096, the range the run writes (changed after "
                           "the run?)");
    }
  }
  const IntensityImageType::Pointer tumour = run.ReadIntensity(RunOutputs::TumourSuffix, grid);
  const LabelImageType::Pointer     labels =
    SegmentationLabeller::Compute(enhancement, tumour, m_Threshold, m_LabelRule, m_Layout);

  std::vector<IntensityImageType::Pointer> tissue;
  for (const char * suffix : RunOutputs::TissueSuffixes)
  {
    tissue.push_back(run.ReadIntensity(suffix, grid));
  }
  // The tumour goes in as one more class, so the sum in BrainMask::Compute covers it along with
  // the other tissues.
  tissue.push_back(tumour);
  const LabelImageType::Pointer brain =
    BrainMask::Compute(run.ReadLabels(RunOutputs::WarpedLabelsSuffix, grid).GetPointer(), tissue);
  tissue.clear();
  // The scanner's marks on the MR images, before the skull stripping zeroes
  // what lies outside the brain; the labels stay as they are.
  const Json acquisition = m_HasAcquisition ? Acquire(m_Acquisition, channels, enhancement, brain) : Json();
  // The probabilities can go only now: both the labelling and the acquisition step read them.
  enhancement.clear();

  const std::string seedFile = run.GetParameters()->GetDeformationSeedFileName();
  if (!fs::is_regular_file(seedFile, error))
  {
    itkExceptionMacro(<< "Cannot read the run's tumour seed " << seedFile << ": no such file");
  }
  const LabelImageType::Pointer seed = ReadImageFile<LabelImageType>(seedFile);
  std::array<double, 3>         seedIndex;
  // The grid is tested first, so the centroid is computed only for a seed on the run's grid. The
  // message repeats the grid test to tell which of the two conditions failed.
  if (!RunOutputs::SameGrid(seed, labels) || !IndexCentroid(seed, seedIndex))
  {
    itkExceptionMacro(<< "The run's tumour seed " << seedFile
                      << (RunOutputs::SameGrid(seed, labels) ? " has no seed voxel"
                                                             : " does not lie on the run's grid"));
  }

  // 2. The geometry of the case: back to the imported source grid, or the
  // run's voxels in RAS order, the order standard-space templates and the
  // real cases imported from them are stored in.
  const fs::path   gridFile = fs::path(run.GetParameters()->GetInputDirectory()) / "source_grid.json";
  const bool       imported = fs::exists(gridFile, error);
  // The presence of source_grid.json in the run's input directory decides between the two
  // geometries.
  const SourceGrid source = imported ? SourceGrid::Read(gridFile.string()) : SourceGrid::RasVoxelOrder(labels);
  source.CheckOnWrittenGrid(labels, "The run's output (" + run.File(RunOutputs::MRSuffixes[0]) + ")");
  // This copies pointers, not voxels. The loop replaces the entries of the new list, while
  // channels keeps the images on the run's grid for the overlay in step 4.
  std::vector<IntensityImageType::Pointer> exported = channels;
  for (auto & image : exported)
  {
    image = source.ToSource(image.GetPointer());
  }
  const LabelImageType::Pointer exportedLabels = source.ToSource(labels.GetPointer());
  const LabelImageType::Pointer exportedBrain = source.ToSource(brain.GetPointer());
  std::array<double, 3>         seedCentre;
  // With a resampled source the seed centre is taken as a physical point of the run's grid.
  // Otherwise its index is carried over to the source grid and turned into a point there.
  if (source.GetResampled())
  {
    itk::ContinuousIndex<double, 3> index(seedIndex.data());
    itk::Point<double, 3>           point;
    labels->TransformContinuousIndexToPhysicalPoint(index, point);
    seedCentre = { { point[0], point[1], point[2] } };
  }
  else
  {
    seedCentre = source.SourcePoint(source.SourceIndex(seedIndex));
  }
  // The registration ground truth: the healthy twin and the correspondence.
  RegistrationExport registration;
  if (m_Registration)
  {
    registration = RegistrationExport::Compute(run, caseId, &source);
  }
  // Skull stripping: zero outside the brain, and the images as int16.
  std::vector<BrainMask::StrippedImageType::Pointer> images;
  for (const auto & image : exported)
  {
    // Image and mask went through the same source grid, which gives them the common region Strip
    // demands. A null mask keeps the head and only converts the type.
    images.push_back(BrainMask::Strip(image, m_KeepHead ? nullptr : exportedBrain.GetPointer()));
  }
  exported.clear();

  // 3. The case description.
  const auto & spacing = exportedLabels->GetSpacing();
  // Spacing is in millimetres, so the product is in cubic millimetres and a thousandth of it in
  // millilitres: 1 mm voxels give 0.001 ml, and 5000 of them 5 ml. The voxels are counted on the
  // exported grid, so the volumes match the label file as written.
  const double voxelMl = spacing[0] * spacing[1] * spacing[2] / 1000.0;
  const double edema = voxelMl * SegmentationLabeller::Count(exportedLabels, m_Layout.EdemaLabel());
  const double core = voxelMl * SegmentationLabeller::Count(exportedLabels, m_Layout.CoreLabel());
  const double enhancing = voxelMl * SegmentationLabeller::Count(exportedLabels, m_Layout.EnhancingLabel());
  const std::vector<std::string> caseFiles = m_Layout.CaseFiles(caseId);
  std::vector<std::string>       metadataFiles = ExportLayout::MetadataFiles(caseId);
  // The registration files are appended at the end because the first three entries are used by
  // position: 0 the description, 1 the overlay, 2 the brain mask.
  if (m_Registration)
  {
    for (const std::string & file : registration.Files())
    {
      metadataFiles.push_back(file);
    }
  }

  Json description = Json::object();
  description["case_id"] = caseId;
  description["dataset_name"] = run.GetParameters()->GetDatasetName();
  description["layout"] = m_Layout.GetName();
  Json labelValues = Json::object();
  for (const auto & label : m_Layout.Labels())
  {
    labelValues[label.first] = label.second;
  }
  description["labels"] = labelValues;
  description["label_rule"] = SegmentationLabeller::RuleName(m_LabelRule);
  description["label_rule_description"] = SegmentationLabeller::RuleDescription(m_LabelRule);
  description["threshold"] = m_Threshold;
  // The share is written only under the nested rule.
  if (m_LabelRule == SegmentationLabeller::Rule::Nested)
  {
    description["enhancing_share_of_core"] = SegmentationLabeller::EnhancingShareOfCore;
  }
  description["skull_stripped"] = !m_KeepHead;
  description["voxel_volume_ml"] = voxelMl;
  description["volumes_ml"] = { { "edema", edema }, { "core", core }, { "enhancing", enhancing } };
  // The three labels do not overlap, so the compound regions are sums: edema 10, core 2 and
  // enhancing 3 ml give a tumour core of 5 and a whole tumour of 15.
  description["tumor_core_ml"] = core + enhancing;
  description["whole_tumor_ml"] = edema + core + enhancing;
  description["tumor_seed_centre_ras_mm"] = { -seedCentre[0], -seedCentre[1], seedCentre[2] };
  description["tumor_seed_centre_lps_mm"] = { seedCentre[0], seedCentre[1], seedCentre[2] };
  description["coordinates"] = "ras: the NIfTI world coordinates viewers show (x to the right, y to the front, z "
                               "up); lps: the same points with x and y negated, as the toolkit reads them";
  description["dataset_directory"] = run.GetParameters()->GetInputDirectory();
  description["tumor_seed_file"] = seedFile;
  description["run_directory"] = fs::absolute(m_RunDirectory, error).lexically_normal().string();
  // A null here tells a reader that the case was exported in RAS voxel order, not on an imported
  // grid.
  description["source_grid"] = imported ? Json(gridFile.string()) : Json(nullptr);
  description["geometry"] = Geometry(exportedLabels);
  Json files = Json::object();
  for (int c = 0; c < ExportLayout::NumberOfChannels; ++c)
  {
    files[ExportLayout::ChannelName(static_cast<ExportLayout::Channel>(c))] = caseFiles[c];
  }
  // In caseFiles the images come first, in channel order, and the label file is entry 4.
  files["labels"] = caseFiles[4];
  files["overlay"] = metadataFiles[1];
  files["brain_mask"] = metadataFiles[2];
  description["files"] = files;
  if (m_HasAcquisition)
  {
    description["acquisition"] = acquisition;
  }
  if (m_Registration)
  {
    description["registration"] = registration.Description();
  }
  description["parameters"] = ParameterRecord(run.GetParameters());
  description["program_version"] = QUELLIX_VERSION;

  // 4. The overlay of the labels on the exported T1c, on the run's grid, through the tumour.
  const PreviewVolume                         labelVolume = VolumeOf(labels.GetPointer(), PreviewVolume::Kind::Labels);
  // Stripped anew from the run's grid with the mask of that grid, since the images made above lie
  // on the exported grid and would not match labelVolume.
  const BrainMask::StrippedImageType::Pointer overlayT1c =
    BrainMask::Strip(channels[ExportLayout::T1c], m_KeepHead ? nullptr : brain.GetPointer());
  const PreviewVolume   t1c = VolumeOf(overlayT1c.GetPointer(), PreviewVolume::Kind::Scalar);
  std::array<double, 3> centre;
  // A label map without any labelled voxel has no centroid; the default slice position is used
  // then.
  const SlicePosition   position = labelVolume.ComputeCentroid(centre) ? SlicePosition(centre) : SlicePosition();
  const double smallest = std::min(labels->GetSpacing()[0], std::min(labels->GetSpacing()[1], labels->GetSpacing()[2]));
  // Coarse voxels are enlarged by their smallest spacing, rounded and held between 1 and 4: 0.4 mm
  // gives 1, 2.4 mm gives 2 and 6 mm gives 4.
  const unsigned zoom = static_cast<unsigned>(std::max(1.0, std::min(4.0, std::round(smallest))));
  const auto     overlay =
    LabelOverlayWriter::Render(t1c, labelVolume, zoom, position.VoxelIn(labelVolume), 0.5, CaseLegend(m_Layout));
  channels.clear();

  // 5. From here on the destination is looked at and changed: one export at a time.
  const bool brats = m_Layout.GetKind() != ExportLayout::Kind::NnUNet;
  // Asked before the folder is created, as afterwards the answer would be the same in both cases.
  const bool createdDestination = !fs::exists(destination, error);
  fs::create_directories(destination, error);
  if (!fs::is_directory(destination, error))
  {
    itkExceptionMacro(<< "Cannot create the destination " << m_Destination);
  }
  // Declared before the lock and the staging folder, so it is destroyed after them: the staging
  // folder is removed, the lock is released, and only then can an empty destination be deleted.
  struct DestinationGuard
  {
    fs::path Path;
    bool     Remove;
    ~DestinationGuard()
    {
      std::error_code e;
      if (Remove)
      {
        fs::remove(Path, e); // only when empty: a failed first export leaves nothing behind
      }
    }
  } destinationGuard { destination, createdDestination };
  // Taken once the folder exists, since the lock is on the folder itself, and before the test for
  // an existing case, so that two exports of one case cannot both find the place free.
  const DestinationLock lock(destination);
  RemoveStaleStaging(destination);

  // These are the units moved into place: the single case folder, or for the nnU-Net layout each
  // case file, because its folders are shared by all cases.
  std::vector<std::string> moved = caseFiles;
  if (brats)
  {
    moved = { m_Layout.CaseFolder(caseId) };
  }
  if (!m_Force)
  {
    for (const std::string & file : moved)
    {
      // symlink_status looks at the link itself, so a link whose target is missing still counts as
      // an existing case.
      if (fs::exists(fs::symlink_status(destination / file, error)))
      {
        if (brats)
        {
          itkExceptionMacro(<< "The case folder " << (destination / file).string()
                            << " exists: give --force to replace it");
        }
        itkExceptionMacro(<< "The case " << caseId << " exists in " << m_Destination << " ("
                          << (destination / file).string() << "): give --force to replace it");
      }
    }
  }

  // 6. Write everything into a temporary folder, then move it into place.
  {
    const std::string tag = std::to_string(::getpid());
    // Staging inside the destination normally keeps both on one file system, where a move is a
    // rename. The name follows the pattern RemoveStaleStaging searches for, so a killed export is
    // cleaned up by a later one.
    TemporaryFolder   staging(destination / ("." + caseId + ".export-" + tag));
    // A leftover with this process's own number passes RemoveStaleStaging, because that process is
    // alive, so it is cleared here.
    fs::remove_all(staging.Path(), error);
    fs::create_directories(staging.Path(), error);
    if (!fs::is_directory(staging.Path(), error))
    {
      itkExceptionMacro(<< "Cannot write into the destination " << m_Destination);
    }
    std::vector<std::string> shared = { "datalist.json" };
    try
    {
      // The writers need the parent folders of the case files, which depend on the layout.
      for (const std::string & file : caseFiles)
      {
        fs::create_directories((staging.Path() / file).parent_path());
      }
      fs::create_directories(staging.Path() / ExportLayout::MetadataFolder());
      for (int c = 0; c < ExportLayout::NumberOfChannels; ++c)
      {
        VerifiedNiftiWriter::Write(
          images[c].GetPointer(), (staging.Path() / caseFiles[c]).string(), (destination / caseFiles[c]).string());
      }
      VerifiedNiftiWriter::Write(
        exportedLabels.GetPointer(), (staging.Path() / caseFiles[4]).string(), (destination / caseFiles[4]).string());
      VerifiedNiftiWriter::Write(exportedBrain.GetPointer(),
                                 (staging.Path() / metadataFiles[2]).string(),
                                 (destination / metadataFiles[2]).string());
      WriteText(description.dump(2) + "\n", staging.Path() / metadataFiles[0]);
      WriteOverlay(overlay, staging.Path() / metadataFiles[1], destination / metadataFiles[1]);
      if (m_Registration)
      {
        registration.Write(staging.Path(), m_KeepHead);
      }

      std::vector<std::string> cases = m_Layout.ListCases(m_Destination);
      // A new case is not in the destination yet, so the listing misses it and it is added in
      // sorted order. A case being replaced is listed already and must not be counted twice.
      if (std::find(cases.begin(), cases.end(), caseId) == cases.end())
      {
        cases.push_back(caseId);
        std::sort(cases.begin(), cases.end());
      }
      // The update starts from the datalist in the destination but is written to staging, so the
      // existing file stays as it is until the commit.
      WriteText(MonaiDatalist::Updated((destination / "datalist.json").string(), m_Layout, cases),
                staging.Path() / "datalist.json");
      // Only the nnU-Net layout has a dataset.json. It receives the number of cases including this
      // one, and joins the shared files moved last.
      if (!brats)
      {
        WriteText(
          NnUNetDatasetDescription::Updated((destination / "dataset.json").string(), m_Layout, cases.size(), m_Regions),
          staging.Path() / "dataset.json");
        shared.push_back("dataset.json");
      }
    }
    catch (const itk::ExceptionObject & e)
    {
      // Toolkit and file system errors are both rethrown with the destination named; leaving the
      // block removes the staging folder, with nothing moved yet.
      itkExceptionMacro(<< "Cannot write the case into " << m_Destination << ": " << ToolkitErrorMessage(e));
    }
    catch (const fs::filesystem_error & e)
    {
      itkExceptionMacro(<< "Cannot write the case into " << m_Destination << ": " << e.what());
    }

    // The metadata first, then the case (its label file last), then the shared
    // descriptions that count it: a reader never sees a counted, incomplete case.
    FileTransaction transaction(".previous-" + tag);
    // Files are committed in the order they are added, so these three loops must keep their
    // sequence.
    for (const std::string & file : metadataFiles)
    {
      transaction.Add(staging.Path() / file, destination / file);
    }
    for (const std::string & file : moved)
    {
      transaction.Add(staging.Path() / file, destination / file);
    }
    for (const std::string & file : shared)
    {
      transaction.Add(staging.Path() / file, destination / file);
    }
    transaction.Commit();
    // The list holds paths relative to the destination. It names the single case files even where
    // the whole case folder was moved as one unit.
    m_WrittenFiles = caseFiles;
    m_WrittenFiles.insert(m_WrittenFiles.end(), metadataFiles.begin(), metadataFiles.end());
    m_WrittenFiles.insert(m_WrittenFiles.end(), shared.begin(), shared.end());
  }
  // Reached only after a commit that did not throw; every earlier exit by exception leaves the
  // guard armed if this call created the folder.
  destinationGuard.Remove = false;
  m_ExportedCaseId = caseId;
}

void
CaseExporter::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "RunDirectory: " << m_RunDirectory << std::endl;
  os << indent << "Destination: " << m_Destination << std::endl;
  os << indent << "CaseId: " << m_CaseId << std::endl;
  os << indent << "Layout: " << m_Layout.GetName() << std::endl;
  os << indent << "Threshold: " << m_Threshold << std::endl;
  os << indent << "Force: " << (m_Force ? "true" : "false") << std::endl;
  // The protocol is printed only when one was set; otherwise "none" stands in its place.
  os << indent << "Acquisition: " << (m_HasAcquisition ? m_Acquisition.ToJson().dump() : "none") << std::endl;
  os << indent << "KeepHead: " << (m_KeepHead ? "true" : "false") << std::endl;
  os << indent << "Regions: " << (m_Regions ? "true" : "false") << std::endl;
  os << indent << "Registration: " << (m_Registration ? "true" : "false") << std::endl;
  os << indent << "LabelRule: " << SegmentationLabeller::RuleName(m_LabelRule) << std::endl;
}
