#include "export/CaseExporter.h"

#include "acquisition/AcquisitionModel.h"
#include "export/NnUNetDatasetDescription.h"
#include "export/RunOutputs.h"
#include "export/SegmentationLabeller.h"
#include "export/SourceGrid.h"
#include "preview/LabelOverlayWriter.h"
#include "preview/SlicePosition.h"

#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkNiftiImageIO.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <unistd.h>

#ifndef QUELLIX_VERSION
#define QUELLIX_VERSION "unknown"
#endif

namespace fs = std::filesystem;

namespace
{
using Json = nlohmann::ordered_json;
using IntensityImageType = SourceGrid::IntensityImageType;
using LabelImageType = SourceGrid::LabelImageType;

template<class TImage>
typename TImage::Pointer
ReadImage(const std::string & fileName)
{
  auto reader = itk::ImageFileReader<TImage>::New();
  reader->SetFileName(fileName);
  try
  {
    reader->Update();
  }
  catch (const itk::ExceptionObject & e)
  {
    itkGenericExceptionMacro(<< "Cannot read " << fileName << ": " << e.GetDescription());
  }
  typename TImage::Pointer image = reader->GetOutput();
  image->DisconnectPipeline();
  return image;
}

bool
SameGrid(const itk::ImageBase<3> * a, const itk::ImageBase<3> * b)
{
  if (a->GetLargestPossibleRegion().GetSize() != b->GetLargestPossibleRegion().GetSize())
  {
    return false;
  }
  for (unsigned d = 0; d < 3; ++d)
  {
    if (std::abs(a->GetSpacing()[d] - b->GetSpacing()[d]) > 1e-5 * a->GetSpacing()[d] ||
        std::abs(a->GetOrigin()[d] - b->GetOrigin()[d]) > 1e-4 * a->GetSpacing()[d] + 1e-5)
    {
      return false;
    }
  }
  return true;
}

template<class TImage>
void
WriteNifti(const TImage * image, const fs::path & path)
{
  fs::create_directories(path.parent_path());
  auto writer = itk::ImageFileWriter<TImage>::New();
  writer->SetImageIO(itk::NiftiImageIO::New());
  writer->SetFileName(path.string());
  writer->SetInput(image);
  writer->UseCompressionOn();
  writer->Update();
}

void
WriteText(const std::string & text, const fs::path & path)
{
  fs::create_directories(path.parent_path());
  std::ofstream out(path);
  out << text;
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
  record["disable-qhull"] = !p->GetUseQHull();
  record["synthesize-flair"] = p->GetSynthesizeFLAIR();
  return record;
}

Json
Geometry(const itk::ImageBase<3> * image)
{
  Json       geometry = Json::object();
  const auto size = image->GetLargestPossibleRegion().GetSize();
  geometry["size"] = { size[0], size[1], size[2] };
  geometry["spacing"] = { image->GetSpacing()[0], image->GetSpacing()[1], image->GetSpacing()[2] };
  geometry["origin"] = { image->GetOrigin()[0], image->GetOrigin()[1], image->GetOrigin()[2] };
  Json direction = Json::array();
  for (unsigned r = 0; r < 3; ++r)
    for (unsigned c = 0; c < 3; ++c)
      direction.push_back(image->GetDirection()(r, c));
  geometry["direction"] = direction;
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
  std::sort(legend.begin(), legend.end(), [](const auto & a, const auto & b) { return a.Label < b.Label; });
  return legend;
}

/** Passes the run's MR images through the acquisition protocol, in place,
 * with masks from the tissue-class probabilities; returns the record of what
 * each sequence got. */
Json
Acquire(const AcquisitionProtocol &                       protocol,
        std::vector<IntensityImageType::Pointer> &       channels,
        const std::vector<IntensityImageType::Pointer> & classes)
{
  // Labels and probabilities stay as the run made them; only the MR images
  // pass through the scanner.
  Json record = Json::object();
  record["source"] = protocol.GetSource().empty() ? Json(nullptr) : Json(protocol.GetSource());
  record["preset"] = protocol.GetPreset().empty() ? Json(nullptr) : Json(protocol.GetPreset());
  record["seed"] = protocol.GetSeed();
  Json sequences = Json::object();
  const AcquisitionMasks masks =
    protocol.IsIdentity() ? AcquisitionMasks() : AcquisitionMasks::FromClassProbabilities<IntensityImageType>(classes);
  for (int c = 0; c < ExportLayout::NumberOfChannels; ++c)
  {
    Json done;
    channels[c] = AcquisitionModel::Acquire(channels[c].GetPointer(), protocol, c, masks, &done);
    sequences[AcquisitionProtocol::SequenceNames[c]] =
      done.is_null() ? protocol.GetSettings(c).ToJson() : done;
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
    std::error_code error;
    fs::remove_all(m_Path, error);
  }
  TemporaryFolder(const TemporaryFolder &) = delete;
  TemporaryFolder & operator=(const TemporaryFolder &) = delete;
  const fs::path &  Path() const { return m_Path; }

private:
  fs::path m_Path;
};
} // namespace

bool
CaseExporter::IsValidCaseId(const std::string & id)
{
  if (id.empty() || id.size() > 200 || id[0] == '.' || id[0] == '-')
  {
    return false;
  }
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
  m_WrittenFiles.clear();
  if (m_RunDirectory.empty() || m_Destination.empty())
  {
    itkExceptionMacro(<< "No run directory or no destination given");
  }
  if (!(m_Threshold >= 0.0 && m_Threshold <= 1.0))
  {
    itkExceptionMacro(<< "Invalid threshold " << m_Threshold << " (a share of the total probability, 0 to 1)");
  }

  // 1. Read and check everything the case is made of.
  const RunOutputs  run = RunOutputs::Find(m_RunDirectory);
  const std::string caseId = m_CaseId.empty() ? run.GetParameters()->GetDatasetName() : m_CaseId;
  if (!IsValidCaseId(caseId))
  {
    itkExceptionMacro(<< "Invalid case identifier \"" << caseId
                      << "\" (letters, digits, '.', '_' and '-', not starting with '.' or '-'); give one with "
                         "--case-id");
  }
  std::error_code error;
  const fs::path  destination(m_Destination);
  if (fs::exists(destination, error) && !fs::is_directory(destination, error))
  {
    itkExceptionMacro(<< "The destination " << m_Destination << " exists and is not a directory");
  }

  std::vector<IntensityImageType::Pointer> channels;
  for (const char * suffix : RunOutputs::MRSuffixes)
  {
    channels.push_back(ReadImage<IntensityImageType>(run.File(suffix)));
  }
  std::vector<IntensityImageType::Pointer> enhancement;
  for (const char * suffix : RunOutputs::EnhancementSuffixes)
  {
    enhancement.push_back(ReadImage<IntensityImageType>(run.File(suffix)));
  }
  for (std::size_t i = 0; i < 4; ++i)
  {
    if (!SameGrid(channels[i], enhancement[0]))
    {
      itkExceptionMacro(<< run.File(RunOutputs::MRSuffixes[i]) << " does not lie on the grid of "
                        << run.File(RunOutputs::EnhancementSuffixes[0]));
    }
  }
  for (std::size_t i = 1; i < 6; ++i)
  {
    if (!SameGrid(enhancement[i], enhancement[0]))
    {
      itkExceptionMacro(<< run.File(RunOutputs::EnhancementSuffixes[i]) << " does not lie on the grid of "
                        << run.File(RunOutputs::EnhancementSuffixes[0]));
    }
  }
  const IntensityImageType::Pointer tumour = ReadImage<IntensityImageType>(run.File(RunOutputs::TumourSuffix));
  if (!SameGrid(tumour, enhancement[0]))
  {
    itkExceptionMacro(<< run.File(RunOutputs::TumourSuffix) << " does not lie on the grid of "
                      << run.File(RunOutputs::EnhancementSuffixes[0]));
  }
  const LabelImageType::Pointer labels = SegmentationLabeller::Compute(enhancement, tumour, m_Threshold, m_Layout);
  const Json acquisition = m_HasAcquisition ? Acquire(m_Acquisition, channels, enhancement) : Json();
  enhancement.clear();

  const std::string seedFile = run.GetParameters()->GetDeformationSeedFileName();
  if (!fs::is_regular_file(seedFile, error))
  {
    itkExceptionMacro(<< "Cannot read the run's tumour seed " << seedFile << ": no such file");
  }
  const LabelImageType::Pointer seed = ReadImage<LabelImageType>(seedFile);
  std::array<double, 3>         seedIndex;
  if (!SameGrid(seed, labels) || !IndexCentroid(seed, seedIndex))
  {
    itkExceptionMacro(<< "The run's tumour seed " << seedFile
                      << (SameGrid(seed, labels) ? " has no seed voxel" : " does not lie on the run's grid"));
  }

  // 2. The geometry of the case: the run's grid, or back to the imported source grid.
  const fs::path gridFile = fs::path(run.GetParameters()->GetInputDirectory()) / "source_grid.json";
  const bool     imported = fs::exists(gridFile, error);
  std::vector<IntensityImageType::Pointer> exported = channels;
  LabelImageType::Pointer                  exportedLabels = labels;
  std::array<double, 3>                    seedCentre;
  if (imported)
  {
    const SourceGrid grid = SourceGrid::Read(gridFile.string());
    grid.CheckOnWrittenGrid(labels, "The run's output (" + run.File(RunOutputs::MRSuffixes[0]) + ")");
    for (auto & image : exported)
    {
      image = grid.ToSource(image.GetPointer());
    }
    exportedLabels = grid.ToSource(labels.GetPointer());
    if (grid.GetResampled())
    {
      itk::ContinuousIndex<double, 3> index(seedIndex.data());
      itk::Point<double, 3>           point;
      labels->TransformContinuousIndexToPhysicalPoint(index, point);
      seedCentre = { { point[0], point[1], point[2] } };
    }
    else
    {
      seedCentre = grid.SourcePoint(grid.SourceIndex(seedIndex));
    }
  }
  else
  {
    itk::ContinuousIndex<double, 3> index(seedIndex.data());
    itk::Point<double, 3>           point;
    labels->TransformContinuousIndexToPhysicalPoint(index, point);
    seedCentre = { { point[0], point[1], point[2] } };
  }

  // 3. The case description.
  const auto & spacing = exportedLabels->GetSpacing();
  const double voxelMl = spacing[0] * spacing[1] * spacing[2] / 1000.0;
  const double edema = voxelMl * SegmentationLabeller::Count(exportedLabels, m_Layout.EdemaLabel());
  const double core = voxelMl * SegmentationLabeller::Count(exportedLabels, m_Layout.CoreLabel());
  const double enhancing = voxelMl * SegmentationLabeller::Count(exportedLabels, m_Layout.EnhancingLabel());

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
  description["label_rule"] =
    "per voxel the most probable class of white matter, gray matter, CSF, enhancing vessel, edema, non-enhancing "
    "tumour and enhancing tumour (the tumour's share of the enhancement); healthy classes, and a tumour class "
    "below the threshold share of the total probability, give 0; edema gives edema, non-enhancing tumour the "
    "necrotic and non-enhancing core, enhancing tumour the enhancing tumor";
  description["threshold"] = m_Threshold;
  description["voxel_volume_ml"] = voxelMl;
  description["volumes_ml"] = { { "edema", edema }, { "core", core }, { "enhancing", enhancing } };
  description["tumor_core_ml"] = core + enhancing;
  description["whole_tumor_ml"] = edema + core + enhancing;
  description["tumor_seed_centre_mm"] = { seedCentre[0], seedCentre[1], seedCentre[2] };
  description["coordinates"] = "physical space of the images in LPS (the NIfTI world coordinates negate x and y)";
  description["dataset_directory"] = run.GetParameters()->GetInputDirectory();
  description["tumor_seed_file"] = seedFile;
  description["run_directory"] = fs::absolute(m_RunDirectory, error).lexically_normal().string();
  description["source_grid"] = imported ? Json(gridFile.string()) : Json(nullptr);
  description["geometry"] = Geometry(exportedLabels);
  Json files = Json::object();
  for (int c = 0; c < ExportLayout::NumberOfChannels; ++c)
  {
    files[ExportLayout::ChannelName(static_cast<ExportLayout::Channel>(c))] =
      m_Layout.ImagePath(caseId, static_cast<ExportLayout::Channel>(c));
  }
  files["labels"] = m_Layout.LabelPath(caseId);
  description["files"] = files;
  if (m_HasAcquisition)
  {
    description["acquisition"] = acquisition;
  }
  description["parameters"] = ParameterRecord(run.GetParameters());
  description["program_version"] = QUELLIX_VERSION;

  // 4. The overlay of the labels on T1c, on the run's grid, through the tumour.
  const PreviewVolume   labelVolume = VolumeOf(labels.GetPointer(), PreviewVolume::Kind::Labels);
  const PreviewVolume   t1c = VolumeOf(channels[ExportLayout::T1c].GetPointer(), PreviewVolume::Kind::Scalar);
  std::array<double, 3> centre;
  const SlicePosition   position = labelVolume.ComputeCentroid(centre) ? SlicePosition(centre) : SlicePosition();
  const double smallest = std::min(labels->GetSpacing()[0], std::min(labels->GetSpacing()[1], labels->GetSpacing()[2]));
  const unsigned zoom = static_cast<unsigned>(std::max(1.0, std::min(4.0, std::round(smallest))));
  const auto     overlay =
    LabelOverlayWriter::Render(t1c, labelVolume, zoom, position.VoxelIn(labelVolume), 0.5, CaseLegend(m_Layout));

  // 5. Conflicts with what the destination already holds.
  const std::vector<std::string> caseFiles = m_Layout.CaseFiles(caseId);
  const bool                     brats = m_Layout.GetKind() != ExportLayout::Kind::NnUNet;
  if (!m_Force)
  {
    if (brats && fs::exists(destination / caseId, error))
    {
      itkExceptionMacro(<< "The case folder " << (destination / caseId).string()
                        << " exists: give --force to replace it");
    }
    for (const std::string & file : caseFiles)
    {
      if (!brats && fs::exists(destination / file, error))
      {
        itkExceptionMacro(<< "The case " << caseId << " exists in " << m_Destination << " ("
                          << (destination / file).string() << "): give --force to replace it");
      }
    }
  }

  // 6. Write everything into a temporary folder, then move it into place.
  const bool createdDestination = !fs::exists(destination, error);
  fs::create_directories(destination, error);
  if (!fs::is_directory(destination, error))
  {
    itkExceptionMacro(<< "Cannot create the destination " << m_Destination);
  }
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
  {
    TemporaryFolder staging(destination / ("." + caseId + ".export-" + std::to_string(::getpid())));
    fs::remove_all(staging.Path(), error);
    fs::create_directories(staging.Path(), error);
    if (!fs::is_directory(staging.Path(), error))
    {
      itkExceptionMacro(<< "Cannot write into the destination " << m_Destination);
    }
    try
    {
      for (int c = 0; c < ExportLayout::NumberOfChannels; ++c)
      {
        WriteNifti(exported[c].GetPointer(), staging.Path() / caseFiles[c]);
      }
      WriteNifti(exportedLabels.GetPointer(), staging.Path() / caseFiles[4]);
      WriteText(description.dump(2) + "\n", staging.Path() / caseFiles[5]);
      fs::create_directories((staging.Path() / caseFiles[6]).parent_path());
      LabelOverlayWriter::WritePNG(overlay, (staging.Path() / caseFiles[6]).string());
      if (!brats)
      {
        std::set<std::string> cases;
        for (const fs::directory_entry & entry : fs::directory_iterator(destination / "labelsTr", error))
        {
          const std::string name = entry.path().filename().string();
          if (name.size() > 7 && name.compare(name.size() - 7, 7, ".nii.gz") == 0)
          {
            cases.insert(name);
          }
        }
        cases.insert(fs::path(caseFiles[4]).filename().string());
        WriteText(NnUNetDatasetDescription::Updated((destination / "dataset.json").string(), m_Layout, cases.size()),
                  staging.Path() / "dataset.json");
      }
    }
    catch (const itk::ExceptionObject & e)
    {
      itkExceptionMacro(<< "Cannot write the case into " << m_Destination << ": " << e.GetDescription());
    }
    catch (const fs::filesystem_error & e)
    {
      itkExceptionMacro(<< "Cannot write the case into " << m_Destination << ": " << e.what());
    }

    // Moving within one file system: each rename is atomic.
    if (brats)
    {
      const fs::path target = destination / caseId;
      const fs::path previous = destination / ("." + caseId + ".previous-" + std::to_string(::getpid()));
      const bool     replacing = fs::exists(target, error);
      if (replacing)
      {
        fs::rename(target, previous, error);
        if (error)
        {
          itkExceptionMacro(<< "Cannot replace " << target.string() << ": " << error.message());
        }
      }
      fs::rename(staging.Path() / caseId, target, error);
      if (error)
      {
        const std::string message = error.message();
        if (replacing)
        {
          fs::rename(previous, target, error);
        }
        itkExceptionMacro(<< "Cannot move the case into " << target.string() << ": " << message);
      }
      fs::remove_all(previous, error);
    }
    else
    {
      std::vector<std::string> moved = caseFiles;
      moved.push_back("dataset.json");
      // Every target is checked before the first file moves.
      for (const std::string & file : moved)
      {
        const fs::path target = destination / file;
        fs::create_directories(target.parent_path(), error);
        if (!fs::is_directory(target.parent_path(), error) || fs::is_directory(target, error))
        {
          itkExceptionMacro(<< "Cannot write " << target.string()
                            << (fs::is_directory(target, error) ? ": it is a directory" : ": no folder for it"));
        }
      }
      for (const std::string & file : moved)
      {
        const fs::path target = destination / file;
        fs::rename(staging.Path() / file, target, error);
        if (error)
        {
          itkExceptionMacro(<< "Cannot move " << file << " into " << m_Destination << ": " << error.message());
        }
      }
    }
  }
  destinationGuard.Remove = false;
  m_WrittenFiles = caseFiles;
  if (!brats)
  {
    m_WrittenFiles.push_back("dataset.json");
  }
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
  os << indent << "Acquisition: " << (m_HasAcquisition ? m_Acquisition.ToJson().dump() : "none") << std::endl;
}
