// RegistrationExport: reads a run's fields and healthy twin, computes the
// correspondence and writes the registration files of a case.
#include "export/RegistrationExport.h"

#include <itkImageFileReader.h>
#include <itkMacro.h>

#include <cmath>
#include <fstream>

namespace fs = std::filesystem;

namespace
{
template <class TImage>
typename TImage::Pointer
ReadRunImage(const std::string & fileName)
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

/** Field files, in the order of Files(): total, inverse, mass effect, body force. */
const char * const FieldNames[4] = { "_displacement_healthy_to_tumour.nii.gz", "_displacement_tumour_to_healthy.nii.gz",
                                     "_displacement_mass_effect.nii.gz", "_displacement_body_force.nii.gz" };
const char * const HealthyNames[4] = { "_healthy_t1.nii.gz", "_healthy_t1c.nii.gz", "_healthy_t2.nii.gz",
                                       "_healthy_flair.nii.gz" };
const char * const LandmarkName = "_landmarks.csv";
} // namespace

const char * const RegistrationExport::HealthySuffixes[4] = { "_healthy_T1.mha", "_healthy_Gad.mha", "_healthy_T2.mha",
                                                              "_healthy_FLAIR.mha" };

RegistrationExport
RegistrationExport::Compute(const RunOutputs & run, const std::string & caseId, const std::string & folder)
{
  RegistrationExport result;
  result.m_CaseId = caseId;
  result.m_Folder = folder;
  std::error_code error;
  for (const char * suffix : HealthySuffixes)
  {
    if (!run.GetParameters()->GetSynthesizeHealthy() || !fs::is_regular_file(run.File(suffix), error))
    {
      itkGenericExceptionMacro(<< "The run in " << run.GetDirectory() << " has no healthy image " << run.File(suffix)
                               << ": add an empty <synthesize-healthy/> element to its parameter file and run "
                                  "quellix again");
    }
  }
  for (const char * suffix : { "_def1.mha", "_def2.mha", "_warped_labels2.mha" })
  {
    if (!fs::is_regular_file(run.File(suffix), error))
    {
      itkGenericExceptionMacro(<< "The run in " << run.GetDirectory() << " lacks its output " << run.File(suffix));
    }
  }
  const std::string healthyLabelsFile = (fs::path(run.GetParameters()->GetInputDirectory()) / "labels.mha").string();
  if (!fs::is_regular_file(healthyLabelsFile, error))
  {
    itkGenericExceptionMacro(<< "Cannot read the data set's labels " << healthyLabelsFile << ": no such file");
  }

  for (const char * suffix : HealthySuffixes)
  {
    result.m_Healthy.push_back(ReadRunImage<IntensityImageType>(run.File(suffix)));
  }
  result.m_MassEffect = ReadRunImage<FieldType>(run.File("_def1.mha"));
  result.m_BodyForce = ReadRunImage<FieldType>(run.File("_def2.mha"));
  const auto tumourLabels = ReadRunImage<LabelImageType>(run.File("_warped_labels2.mha"));
  const auto healthyLabels = ReadRunImage<LabelImageType>(healthyLabelsFile);
  const std::pair<const itk::ImageBase<3> *, std::string> onGrid[] = {
    { result.m_Healthy[0], run.File(HealthySuffixes[0]) }, { result.m_Healthy[1], run.File(HealthySuffixes[1]) },
    { result.m_Healthy[2], run.File(HealthySuffixes[2]) }, { result.m_Healthy[3], run.File(HealthySuffixes[3]) },
    { result.m_MassEffect, run.File("_def1.mha") },        { result.m_BodyForce, run.File("_def2.mha") },
    { healthyLabels, healthyLabelsFile }
  };
  for (const auto & image : onGrid)
  {
    if (!SameGrid(image.first, tumourLabels))
    {
      itkGenericExceptionMacro(<< image.second << " does not lie on the grid of " << run.File("_warped_labels2.mha"));
    }
  }
  // The fields are written on the labels' exact geometry, so that every file
  // of the case carries one affine.
  for (FieldType * field : { result.m_MassEffect.GetPointer(), result.m_BodyForce.GetPointer() })
  {
    field->CopyInformation(tumourLabels);
  }

  result.m_HealthyToTumour = RegistrationGroundTruth::Compose(result.m_MassEffect, result.m_BodyForce);
  result.m_TumourToHealthy = RegistrationGroundTruth::Invert(result.m_HealthyToTumour);
  result.m_HealthyBrain = LabelImageType::New();
  result.m_HealthyBrain->CopyInformation(tumourLabels);
  result.m_HealthyBrain->SetRegions(tumourLabels->GetLargestPossibleRegion());
  result.m_HealthyBrain->Allocate();
  const std::size_t count = healthyLabels->GetPixelContainer()->Size();
  for (std::size_t i = 0; i < count; ++i)
  {
    result.m_HealthyBrain->GetBufferPointer()[i] = healthyLabels->GetBufferPointer()[i] != 0 ? 1 : 0;
  }
  result.m_InverseResidual =
    RegistrationGroundTruth::InverseResidual(result.m_HealthyToTumour, result.m_TumourToHealthy, result.m_HealthyBrain);
  healthyLabels->CopyInformation(tumourLabels);
  result.m_Landmarks = RegistrationGroundTruth::PlaceLandmarks(result.m_HealthyToTumour, tumourLabels, healthyLabels);
  return result;
}

std::vector<std::string>
RegistrationExport::Files() const
{
  std::vector<std::string> files;
  const fs::path           folder(m_Folder);
  for (const char * name : HealthyNames)
  {
    files.push_back((folder / (m_CaseId + name)).string());
  }
  for (const char * name : FieldNames)
  {
    files.push_back((folder / (m_CaseId + name)).string());
  }
  files.push_back((folder / (m_CaseId + LandmarkName)).string());
  return files;
}

RegistrationExport::Json
RegistrationExport::Description() const
{
  const std::vector<std::string> files = Files();
  Json                           healthy = Json::object();
  const char * const             channels[4] = { "t1", "t1c", "t2", "flair" };
  for (unsigned c = 0; c < 4; ++c)
  {
    healthy[channels[c]] = files[c];
  }
  auto field = [&](unsigned k, const FieldType * f, const char * grid, const char * meaning) {
    Json entry = Json::object();
    entry["file"] = files[4 + k];
    entry["defined_on"] = grid;
    entry["meaning"] = meaning;
    entry["largest_displacement_mm"] = RegistrationGroundTruth::LargestDisplacement(f);
    return entry;
  };
  Json fields = Json::object();
  fields["healthy_to_tumour"] =
    field(0, m_HealthyToTumour, "the tumour-bearing images' grid",
          "d(y): the tumour-bearing point y corresponds to the healthy point y + d(y); resampling a healthy image at "
          "y + d(y) (the toolkit's warp filter, or a displacement-field transform in elastix/transformix with the "
          "tumour image as fixed image) gives the tumour-bearing image");
  fields["tumour_to_healthy"] =
    field(1, m_TumourToHealthy, "the healthy images' grid",
          "e(x), the inverse: the healthy point x corresponds to the tumour-bearing point x + e(x); resampling a "
          "tumour-bearing image at x + e(x) gives the healthy image");
  fields["mass_effect"] = field(2, m_MassEffect, "the images' grid",
                                "d1, the tumour's mass effect, applied first: pull-back, the image after it is "
                                "I1(z) = I(z + d1(z))");
  fields["body_force"] = field(3, m_BodyForce, "the images' grid",
                               "d2, the body forces of the infiltrated tissue, applied second: the tumour-bearing "
                               "image is J(y) = I1(y + d2(y))");

  Json description = Json::object();
  description["healthy_images"] = healthy;
  description["healthy_brain_mask"] = "the data set's labels (non-zero), the healthy brain";
  description["fields"] = fields;
  description["composition"] = "d(y) = d2(y) + d1(y + d2(y)), d1 interpolated linearly";
  description["field_format"] =
    "NIfTI displacement fields: intent vector, shape x, y, z, 1, 3, float32 millimetres; the vector components are "
    "in the toolkit's LPS physical frame (x towards the patient's left, y posterior, z superior), as the toolkit and "
    "elastix/transformix read them; the affine is the NIfTI RAS one of the images (to get RAS vectors, negate the "
    "first two components)";
  description["inverse_residual_mm"] = m_InverseResidual;
  Json landmarks = Json::object();
  landmarks["file"] = files[8];
  landmarks["count"] = m_Landmarks.size();
  std::size_t near = 0;
  for (const auto & l : m_Landmarks)
  {
    near += l.NearTumour ? 1 : 0;
  }
  landmarks["near_tumour"] = near;
  landmarks["near_tumour_distance_mm"] = RegistrationGroundTruth::NearTumourDistance;
  landmarks["columns"] =
    "id, near_tumour (1 within the distance of the tumour), healthy voxel index i, j, k (continuous), tumour-bearing "
    "voxel index i, j, k (voxel centres), healthy and tumour-bearing positions in RAS millimetres (the NIfTI world)";
  landmarks["placement"] = "voxel centres of the tumour-bearing image in brain tissue (not tumour) whose healthy "
                           "position lies in healthy brain tissue: a lattice over the brain, a denser one near the tumour";
  description["landmarks"] = landmarks;
  return description;
}

void
RegistrationExport::Write(const fs::path & root, const ImageWriter & writeImage) const
{
  const std::vector<std::string> files = Files();
  fs::create_directories((root / files[0]).parent_path());
  for (unsigned c = 0; c < 4; ++c)
  {
    writeImage(m_Healthy[c], m_HealthyBrain, root / files[c]);
  }
  const FieldType * fields[4] = { m_HealthyToTumour, m_TumourToHealthy, m_MassEffect, m_BodyForce };
  for (unsigned k = 0; k < 4; ++k)
  {
    RegistrationGroundTruth::WriteField(fields[k], (root / files[4 + k]).string());
  }
  std::ofstream csv(root / files[8]);
  csv << RegistrationGroundTruth::LandmarksCSV(m_Landmarks);
  csv.close();
  if (!csv)
  {
    itkGenericExceptionMacro(<< "Cannot write " << (root / files[8]).string());
  }
}
