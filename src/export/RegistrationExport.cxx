// RegistrationExport: reads a run's fields and healthy twin, computes the
// correspondence and writes the registration files of a case.
#include "export/RegistrationExport.h"

#include "export/BrainMask.h"
#include "export/ExportLayout.h"
#include "export/ReadImageFile.h"
#include "export/VerifiedNiftiWriter.h"

#include <itkImageFileReader.h>
#include <itkImageRegionIteratorWithIndex.h>
#include <itkMacro.h>
#include <itkVectorLinearInterpolateImageFunction.h>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace fs = std::filesystem;

namespace
{
using PointType = RegistrationGroundTruth::PointType;

/** Field files, in the order of Files(): total, inverse, mass effect, body force. */
const char * const FieldNames[4] = { "_displacement_healthy_to_tumour.nii.gz",
                                     "_displacement_tumour_to_healthy.nii.gz",
                                     "_displacement_mass_effect.nii.gz",
                                     "_displacement_body_force.nii.gz" };
// Same channel order as HealthySuffixes, since image c of the run is written under name c.
const char * const HealthyNames[4] = { "_healthy_t1.nii.gz",
                                       "_healthy_t1c.nii.gz",
                                       "_healthy_t2.nii.gz",
                                       "_healthy_flair.nii.gz" };
const char * const HealthyMaskName = "_healthy_brainmask.nii.gz";
const char * const LandmarkName = "_landmarks.csv";
} // namespace

// The run's healthy images in the order T1, T1 with contrast, T2, FLAIR; Compute reads them in
// this order, and Write and Description rely on it by index.
const char * const RegistrationExport::HealthySuffixes[4] = { "_healthy_T1.mha",
                                                              "_healthy_Gad.mha",
                                                              "_healthy_T2.mha",
                                                              "_healthy_FLAIR.mha" };

// Works in four stages: check that the input files exist, read them and compare their grids,
// compute on the run's grid, and last move the results to the source grid. Without a source grid
// the results stay on the run's grid. Nothing is written here, so a failure leaves no output
// behind.
RegistrationExport
RegistrationExport::Compute(const RunOutputs & run, const std::string & caseId, const SourceGrid * sourceGrid)
{
  RegistrationExport result;
  result.m_CaseId = caseId;
  std::error_code error;
  for (const char * suffix : HealthySuffixes)
  {
    // The parameter is tested along with the file, so healthy images lying in the folder are not
    // accepted when the run's parameters do not ask for them.
    if (!run.GetParameters()->GetSynthesizeHealthy() || !fs::is_regular_file(run.File(suffix), error))
    {
      itkGenericExceptionMacro(<< "The run in " << run.GetDirectory() << " has no healthy image " << run.File(suffix)
                               << ": add an empty <synthesize-healthy/> element to its parameter file and run "
                                  "quellix again");
    }
  }
  for (const char * suffix : { "_def1.mha", "_def2.mha" })
  {
    if (!fs::is_regular_file(run.File(suffix), error))
    {
      itkGenericExceptionMacro(<< "The run in " << run.GetDirectory() << " lacks its output " << run.File(suffix));
    }
  }
  // The healthy labels and tissue probabilities come from the run's input data set, not from its
  // outputs.
  const fs::path dataSet(run.GetParameters()->GetInputDirectory());
  for (const char * name : { "labels.mha", "p_white.mha", "p_gray.mha", "p_csf.mha" })
  {
    if (!fs::is_regular_file(dataSet / name, error))
    {
      itkGenericExceptionMacro(<< "Cannot read the data set's " << (dataSet / name).string() << ": no such file");
    }
  }

  // These labels are the reference grid: the fields, the healthy labels and the probabilities are
  // all checked against them.
  const auto tumourLabels = run.ReadLabels(RunOutputs::WarpedLabelsSuffix, nullptr);
  for (const char * suffix : HealthySuffixes)
  {
    result.m_Healthy.push_back(run.ReadIntensity(suffix, tumourLabels));
  }
  result.m_MassEffect = ReadImageFile<FieldType>(run.File("_def1.mha"));
  result.m_BodyForce = ReadImageFile<FieldType>(run.File("_def2.mha"));
  for (const auto & field : { std::make_pair(result.m_MassEffect.GetPointer(), "_def1.mha"),
                              std::make_pair(result.m_BodyForce.GetPointer(), "_def2.mha") })
  {
    if (!RunOutputs::SameGrid(field.first, tumourLabels))
    {
      itkGenericExceptionMacro(<< run.File(field.second) << " does not lie on the grid of "
                               << run.File(RunOutputs::WarpedLabelsSuffix));
    }
  }
  const auto healthyLabels = RunOutputs::ReadChecked<LabelImageType>((dataSet / "labels.mha").string(), tumourLabels);
  std::vector<BrainMask::ProbabilityImageType::Pointer> healthyTissue;
  for (const char * name : { "p_white.mha", "p_gray.mha", "p_csf.mha" })
  {
    // The data set stores its probabilities as 0..255 (of whatever pixel type);
    // the mask's rule reads 65535 as 1.
    auto probability = ReadImageFile<IntensityImageType>((dataSet / name).string());
    if (!RunOutputs::SameGrid(probability, tumourLabels))
    {
      itkGenericExceptionMacro(<< (dataSet / name).string() << " does not lie on the grid of "
                               << run.File(RunOutputs::WarpedLabelsSuffix));
    }
    for (std::size_t i = 0; i < probability->GetPixelContainer()->Size(); ++i)
    {
      auto & v = probability->GetBufferPointer()[i];
      // 257 maps the ends exactly: 255 * 257 = 65535. A value of 128 becomes 32896, just above
      // half, and 127 becomes 32639, just below. The product is computed as unsigned int, so it
      // cannot wrap, and a value above 255, such as 300, is capped at 65535.
      v = static_cast<unsigned short>(std::min(65535u, v * 257u));
    }
    healthyTissue.push_back(probability);
  }
  result.m_HealthyBrain = BrainMask::Compute(healthyLabels, healthyTissue);
  // Gives up the references to the three probability images before the work on the fields starts.
  healthyTissue.clear();

  // The order is fixed by the data: the total field is composed first, its inverse is derived from
  // it, and the residual compares the two within the healthy brain. The mass effect is the first
  // argument because it is applied first.
  result.m_HealthyToTumour = RegistrationGroundTruth::Compose(result.m_MassEffect, result.m_BodyForce);
  result.m_TumourToHealthy = RegistrationGroundTruth::Invert(result.m_HealthyToTumour);
  result.m_InverseResidual =
    RegistrationGroundTruth::InverseResidual(result.m_HealthyToTumour, result.m_TumourToHealthy, result.m_HealthyBrain);
  // Landmarks are placed while the total field and both label images still share the run's grid;
  // the block below replaces the field.
  result.m_Landmarks = RegistrationGroundTruth::PlaceLandmarks(result.m_HealthyToTumour, tumourLabels, healthyLabels);

  if (sourceGrid)
  {
    // Confirms that the run's output lies on the grid the import wrote, without which the mapping
    // back to the source would not apply.
    sourceGrid->CheckOnWrittenGrid(tumourLabels, "The run's output (" + run.File(RunOutputs::WarpedLabelsSuffix) + ")");
    for (auto & image : result.m_Healthy)
    {
      image = sourceGrid->ToSource(image.GetPointer());
    }
    // The mask moves along with the images, as Write uses it to strip them.
    result.m_HealthyBrain = sourceGrid->ToSource(result.m_HealthyBrain.GetPointer());
    for (FieldType::Pointer * field :
         { &result.m_MassEffect, &result.m_BodyForce, &result.m_HealthyToTumour, &result.m_TumourToHealthy })
    {
      *field = FieldToSource(*sourceGrid, *field);
    }
    for (auto & landmark : result.m_Landmarks)
    {
      landmark = LandmarkToSource(*sourceGrid, landmark);
    }
  }
  return result;
}

// Moves a displacement field to the source grid in one of two ways. After a resampling import the
// vectors keep their components and are interpolated at the new positions. After a pure reordering
// of axes each voxel is copied exactly, but its vector must be turned too, because the source's
// physical frame can differ from the written one.
RegistrationExport::FieldType::Pointer
RegistrationExport::FieldToSource(const SourceGrid & grid, const FieldType * field)
{
  // The reordering below reads the buffer with the written grid's sizes, so a field on another
  // grid must be refused first.
  grid.CheckOnWrittenGrid(field, "The displacement field");
  const SourceGrid::Grid & source = grid.GetSource();
  auto                     output = FieldType::New();
  output->SetRegions(FieldType::SizeType { { source.Size[0], source.Size[1], source.Size[2] } });
  grid.SetSourceGeometry(output);
  output->Allocate();
  if (grid.GetResampled())
  {
    // The import resampled in physical space: the frames agree, and each
    // source voxel takes the displacement at its own position.
    auto interpolator = itk::VectorLinearInterpolateImageFunction<FieldType, double>::New();
    interpolator->SetInputImage(field);
    itk::ImageRegionIteratorWithIndex<FieldType> it(output, output->GetLargestPossibleRegion());
    for (; !it.IsAtEnd(); ++it)
    {
      PointType point;
      output->TransformIndexToPhysicalPoint(it.GetIndex(), point);
      // A source voxel outside the field's grid keeps a displacement of zero.
      FieldType::PixelType d(0.0f);
      if (interpolator->IsInsideBuffer(point))
      {
        const auto value = interpolator->Evaluate(point);
        for (unsigned j = 0; j < 3; ++j)
        {
          d[j] = static_cast<float>(value[j]);
        }
      }
      it.Set(d);
    }
    return output;
  }

  // Exact reordering. A displacement along written axis i (mm) is a step of
  // d_i / h_w[i] source voxels along axis p[i] (reversed where flipped), which
  // the source's direction and spacing turn into millimetres:
  //   L = D_s diag(h_s) P diag(1 / h_w).
  const auto & permutation = grid.GetPermutation();
  const auto & flip = grid.GetFlip();
  const auto & written = grid.GetWritten();
  double       L[3][3] = { { 0, 0, 0 }, { 0, 0, 0 }, { 0, 0, 0 } };
  for (unsigned r = 0; r < 3; ++r)
  {
    for (unsigned i = 0; i < 3; ++i)
    {
      const int c = permutation[i];
      // Column i is the source-frame movement, in millimetres, for one millimetre along written
      // axis i. With an identity direction, equal spacings, permutation[0] = 1 and flip[0] set,
      // column 0 is (0, -1, 0), so a displacement (2, 0, 0) becomes (0, -2, 0).
      L[r][i] = source.Direction[3 * r + c] * source.Spacing[c] * (flip[i] ? -1.0 : 1.0) / written.Spacing[i];
    }
  }
  // n holds the sizes of the source grid and m those of the written grid; with permuted axes they
  // differ in order, so the two must not be mixed in the offsets below.
  const auto &       n = source.Size;
  const auto &       m = written.Size;
  const auto *       in = field->GetBufferPointer();
  auto *             out = output->GetBufferPointer();
  itk::SizeValueType si[3];
  for (si[2] = 0; si[2] < n[2]; ++si[2])
    for (si[1] = 0; si[1] < n[1]; ++si[1])
      for (si[0] = 0; si[0] < n[0]; ++si[0])
      {
        itk::SizeValueType w[3];
        for (unsigned i = 0; i < 3; ++i)
        {
          const int p = permutation[i];
          // Finds the written voxel for a source voxel. On a flipped axis of 10 voxels, source
          // index 0 reads written index 9.
          w[i] = flip[i] ? n[p] - 1 - si[p] : si[p];
        }
        // The first axis runs fastest in the buffer: with m = (4, 5, ...) the voxel (1, 2, 3) is
        // at 1 + 4 * (2 + 5 * 3) = 69.
        const auto &         d = in[w[0] + m[0] * (w[1] + m[1] * w[2])];
        FieldType::PixelType v;
        for (unsigned r = 0; r < 3; ++r)
        {
          v[r] = static_cast<float>(L[r][0] * d[0] + L[r][1] * d[1] + L[r][2] * d[2]);
        }
        out[si[0] + n[0] * (si[1] + n[1] * si[2])] = v;
      }
  return output;
}

// Converts a landmark in the same two cases as FieldToSource, so that points, indices and fields
// stay in one frame. After resampling the physical points hold and the indices are recomputed;
// after reordering the indices are mapped and the points follow from them.
RegistrationGroundTruth::Landmark
RegistrationExport::LandmarkToSource(const SourceGrid & grid, const RegistrationGroundTruth::Landmark & landmark)
{
  // Starting from a copy carries over what is not set below, such as NearTumour.
  RegistrationGroundTruth::Landmark moved = landmark;
  if (grid.GetResampled())
  {
    // Same physical points; their indices on the source grid.
    auto         reference = LabelImageType::New();
    const auto & source = grid.GetSource();
    // This image is never allocated; it serves only to turn points into indices.
    reference->SetRegions(LabelImageType::SizeType { { source.Size[0], source.Size[1], source.Size[2] } });
    grid.SetSourceGeometry(reference);
    itk::ContinuousIndex<double, 3> healthy, tumour;
    reference->TransformPhysicalPointToContinuousIndex(landmark.Healthy, healthy);
    reference->TransformPhysicalPointToContinuousIndex(landmark.Tumour, tumour);
    for (unsigned j = 0; j < 3; ++j)
    {
      // Continuous indices, since a point need not fall on a voxel centre of the source grid.
      moved.HealthyIndex[j] = healthy[j];
      moved.TumourIndex[j] = tumour[j];
    }
    return moved;
  }
  moved.HealthyIndex = grid.SourceIndex(landmark.HealthyIndex);
  moved.TumourIndex = grid.SourceIndex(landmark.TumourIndex);
  // Uses the indices just moved, not those of the original landmark, so the mapping above must
  // come first.
  const auto healthy = grid.SourcePoint(moved.HealthyIndex);
  const auto tumour = grid.SourcePoint(moved.TumourIndex);
  for (unsigned j = 0; j < 3; ++j)
  {
    moved.Healthy[j] = healthy[j];
    moved.Tumour[j] = tumour[j];
  }
  return moved;
}

// The positions are a contract with Description and Write, which use them as numbers: 0 to 3
// healthy images, 4 the healthy brain mask, 5 to 8 the fields, 9 the landmarks. A name added
// anywhere but at the end shifts the others.
std::vector<std::string>
RegistrationExport::Files() const
{
  std::vector<std::string> files;
  const fs::path           folder(ExportLayout::MetadataFolder());
  for (const char * name : HealthyNames)
  {
    files.push_back((folder / (m_CaseId + name)).string());
  }
  files.push_back((folder / (m_CaseId + HealthyMaskName)).string());
  for (const char * name : FieldNames)
  {
    files.push_back((folder / (m_CaseId + name)).string());
  }
  files.push_back((folder / (m_CaseId + LandmarkName)).string());
  return files;
}

// Describes the results as Compute left them, with file names relative to the destination. It
// needs no files on disk, so it can be called before or after Write.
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
  auto field = [&](unsigned k, const FieldType * f, const char * grid, const char * meaning)
  {
    Json entry = Json::object();
    // The fields start at position 5, so k = 1 names file 6, the inverse; k must follow the order
    // of FieldNames.
    entry["file"] = files[5 + k];
    entry["defined_on"] = grid;
    entry["meaning"] = meaning;
    entry["largest_displacement_mm"] = RegistrationGroundTruth::LargestDisplacement(f);
    return entry;
  };
  Json fields = Json::object();
  fields["healthy_to_tumour"] =
    field(0,
          m_HealthyToTumour,
          "the tumour-bearing images' grid",
          "d(y): the tumour-bearing point y corresponds to the healthy point y + d(y); resampling a healthy image at "
          "y + d(y) (the toolkit's warp filter, or a displacement-field transform in elastix/transformix with the "
          "tumour image as fixed image) gives the tumour-bearing image");
  fields["tumour_to_healthy"] =
    field(1,
          m_TumourToHealthy,
          "the healthy images' grid",
          "e(x), the inverse: the healthy point x corresponds to the tumour-bearing point x + e(x); resampling a "
          "tumour-bearing image at x + e(x) gives the healthy image");
  fields["mass_effect"] = field(2,
                                m_MassEffect,
                                "the images' grid",
                                "d1, the tumour's mass effect, applied first: pull-back, the image after it is "
                                "I1(z) = I(z + d1(z))");
  fields["body_force"] = field(3,
                               m_BodyForce,
                               "the images' grid",
                               "d2, the body forces of the infiltrated tissue, applied second: the tumour-bearing "
                               "image is J(y) = I1(y + d2(y))");

  Json description = Json::object();
  description["healthy_images"] = healthy;
  description["healthy_brain_mask"] = files[4];
  description["healthy_brain_mask_rule"] =
    "the case's rule on the data set: labels 1 to 5, or white, gray and CSF holding at least half the voxel";
  description["fields"] = fields;
  description["composition"] = "d(y) = d2(y) + d1(y + d2(y)), d1 interpolated linearly";
  description["field_format"] =
    "NIfTI displacement fields: intent vector, shape x, y, z, 1, 3, float32 millimetres; the vector components are "
    "in the toolkit's LPS physical frame (x towards the patient's left, y posterior, z superior), as the toolkit and "
    "elastix/transformix read them; the affine is the NIfTI RAS one of the images (to get RAS vectors, negate the "
    "first two components)";
  // Measured on the run's grid before any move to the source grid.
  description["inverse_residual_mm"] = m_InverseResidual;
  Json landmarks = Json::object();
  landmarks["file"] = files[9];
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
  landmarks["placement"] =
    "voxel centres of the tumour-bearing image in brain tissue (not tumour) whose healthy "
    "position lies in healthy brain tissue: a lattice over the brain, a denser one near the tumour";
  description["landmarks"] = landmarks;
  return description;
}

// Writes the files of Files() below a root folder, which may be a staging folder because the names
// are relative. A failure raises an exception and may leave earlier files in that folder.
void
RegistrationExport::Write(const fs::path & root, bool keepHead) const
{
  const std::vector<std::string> files = Files();
  // One call is enough, as all the files share the metadata folder.
  fs::create_directories((root / files[0]).parent_path());
  for (unsigned c = 0; c < 4; ++c)
  {
    // The healthy images are stripped with the healthy brain's own mask; with keepHead no mask is
    // passed.
    VerifiedNiftiWriter::Write(
      BrainMask::Strip(m_Healthy[c], keepHead ? nullptr : m_HealthyBrain.GetPointer()).GetPointer(),
      (root / files[c]).string());
  }
  // Written with keepHead as well, so the list of files does not depend on that option.
  VerifiedNiftiWriter::Write(m_HealthyBrain.GetPointer(), (root / files[4]).string());
  // Same order as FieldNames, with the total field and its inverse before the two parts; another
  // order would store a field under the wrong name.
  const FieldType * fields[4] = { m_HealthyToTumour, m_TumourToHealthy, m_MassEffect, m_BodyForce };
  for (unsigned k = 0; k < 4; ++k)
  {
    RegistrationGroundTruth::WriteField(fields[k], (root / files[5 + k]).string());
  }
  std::ofstream csv(root / files[9]);
  csv << RegistrationGroundTruth::LandmarksCSV(m_Landmarks);
  // Closing flushes the buffered text, so a write that fails only at that point, for example on a
  // full disk, still shows in the test below.
  csv.close();
  if (!csv)
  {
    itkGenericExceptionMacro(<< "Cannot write " << (root / files[9]).string());
  }
}
