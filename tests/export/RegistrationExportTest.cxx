// End-to-end: a run on the small phantom with its healthy twin, exported with
// the registration ground truth, and the exported fields applied by the
// toolkit's resampler, by transformix and read by nibabel, as a user would.
#include "CommandRunner.h"
#include "ResampleOnGrid.h"

#include <gtest/gtest.h>
#include <itkDisplacementFieldTransform.h>
#include <itkImageFileReader.h>
#include <itkNiftiImageIO.h>
#include <itkResampleImageFilter.h>
#include <itkVectorLinearInterpolateImageFunction.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;
using Json = nlohmann::json;
using FloatImageType = itk::Image<float, 3>;
using LabelImageType = itk::Image<unsigned char, 3>;
using ShortImageType = itk::Image<unsigned short, 3>;
using FieldType = itk::Image<itk::Vector<double, 3>, 3>;

// These macros come from the build. The tests start each program as a separate process through
// RunCommand and see only its exit status, its streams and the files it leaves behind.
const std::string Quellix = QUELLIX_EXECUTABLE;
const std::string Phantom = QUELLIX_PHANTOM_EXECUTABLE;
const std::string Export = QUELLIX_EXPORT_EXECUTABLE;
const std::string Python = QUELLIX_SYSTEM_PYTHON;
const std::string NibabelReader = QUELLIX_NIBABEL_READER;

// Update throws an itk::ExceptionObject when the file is missing or unreadable, which googletest
// reports as a failure of the running test. The reader converts stored pixels to the pixel type of
// TImage, so a field kept as float32 arrives here as double vectors. The returned smart pointer
// keeps the image alive after the reader is gone.
template<class TImage>
typename TImage::Pointer
Read(const std::string & path)
{
  auto reader = itk::ImageFileReader<TImage>::New();
  reader->SetFileName(path);
  reader->Update();
  return reader->GetOutput();
}

/** The image resampled at y + d(y) on the grid of 'reference', with the
 * toolkit's displacement-field transform and linear interpolation. */
FloatImageType::Pointer
Resample(const FloatImageType * image, const FieldType * field, const FloatImageType * reference)
{
  auto transform = itk::DisplacementFieldTransform<double, 3>::New();
  // The setter takes a non-const pointer, hence the cast. The field is only read while resampling,
  // so the caller's image stays as it was.
  transform->SetDisplacementField(const_cast<FieldType *>(field));
  auto resample = itk::ResampleImageFilter<FloatImageType, FloatImageType, double>::New();
  resample->SetInput(image);
  resample->SetTransform(transform);
  // The reference image supplies size, spacing, origin and direction only, and none of its
  // intensities. The filter ignores it until UseReferenceImageOn is called. For each point y of
  // this grid the filter asks the transform where to sample the input, so the field must hold its
  // vectors on the output's side.
  resample->SetReferenceImage(reference);
  resample->UseReferenceImageOn();
  // Points that map outside the input become 0. The tests rely on this, because their "greater
  // than 0" conditions then drop such voxels together with the stripped background.
  resample->SetDefaultPixelValue(0.0f);
  resample->Update();
  return resample->GetOutput();
}

/** Pearson correlation of two images over the voxels where 'mask' holds. */
double
Correlation(const FloatImageType * a, const FloatImageType * b, const std::vector<bool> & mask)
{
  // Both buffers are indexed by the mask's offsets, so the two images must have at least as many
  // voxels as the mask and the same voxel order. The sums are kept in double because squares of
  // intensities added over a whole volume would lose digits in float.
  double       sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, n = 0;
  const float *pa = a->GetBufferPointer(), *pb = b->GetBufferPointer();
  for (std::size_t i = 0; i < mask.size(); ++i)
  {
    if (mask[i])
    {
      sa += pa[i];
      sb += pb[i];
      saa += double(pa[i]) * pa[i];
      sbb += double(pb[i]) * pb[i];
      sab += double(pa[i]) * pb[i];
      n += 1;
    }
  }
  // This is n times the covariance; the factor n cancels against the two sums of squares below.
  // For a = 1, 2, 3 and b = 2, 4, 6 it gives 28 - 6 * 12 / 3 = 4, divided by sqrt((14 - 12) * (56
  // - 48)) = 4, hence 1. An empty mask gives 0 / 0, a NaN, and since each comparison with NaN is
  // false, the expectations on the result fail rather than pass by accident.
  const double cov = sab - sa * sb / n;
  return cov / std::sqrt((saa - sa * sa / n) * (sbb - sb * sb / n));
}

std::size_t
Count(const std::vector<bool> & mask)
{
  return static_cast<std::size_t>(std::count(mask.begin(), mask.end(), true));
}

// The two parameter files differ only in the output directory and in the synthesize-healthy
// element. The comparison of the plain run with the twin run depends on this, so any new setting
// has to go into both.
void
WriteParameters(const std::string & path, const std::string & dataSet, const std::string & output, bool healthy)
{
  // The stream is closed when the function returns, so the file is complete on disk before a run
  // is started on it.
  std::ofstream params(path);
  // A strong push and strong body forces, so that the tissue round the tumour
  // moves by several millimetres.
  params
    << "<?xml version=\"1.0\"?>\n<tumor-simulation-parameters>\n<dataset-name>case1</dataset-name>\n"
    << "<input-directory>" << dataSet << "</input-directory>\n<output-directory>" << output
    << "</output-directory>\n<deformation-seed>" << dataSet << "/tumor_seed.mha</deformation-seed>\n"
    << "<deformation-initial-pressure>10</deformation-initial-pressure>\n"
    << "<infiltration-iterations>12</infiltration-iterations>\n<infiltration-time-step>1</infiltration-time-step>\n"
    << "<infiltration-body-force-coefficient>5</infiltration-body-force-coefficient>\n<synthesize-flair/>\n"
    << (healthy ? "<synthesize-healthy/>\n" : "") << "</tumor-simulation-parameters>\n";
}

// The phantom, both simulation runs and the export are made once for the whole suite and shared
// through the static members. The tests treat those results as read-only, so they can run in any
// order or alone; what a test writes goes into a directory of its own.
class RegistrationExport : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    s_DataSet = FreshDirectory("registration_phantom");
    const CommandResult generated = RunCommand(Phantom, { "--preset", "small", s_DataSet });
    ASSERT_EQ(generated.ExitStatus, 0) << generated.StandardError;
    s_Run = s_DataSet + "/twin";
    s_PlainRun = s_DataSet + "/plain";
    WriteParameters(s_DataSet + "/twin.xml", s_DataSet, s_Run, true);
    WriteParameters(s_DataSet + "/plain.xml", s_DataSet, s_PlainRun, false);
    CommandResult twin, plain;
    // The two runs go side by side to save time. They read the same data set but write to separate
    // output directories, and the result of the second is looked at only after join, so the
    // threads share nothing that changes.
    std::thread   other([&]() { plain = RunCommand(Quellix, { s_DataSet + "/plain.xml" }); });
    twin = RunCommand(Quellix, { s_DataSet + "/twin.xml" });
    other.join();
    ASSERT_EQ(twin.ExitStatus, 0) << twin.StandardError;
    ASSERT_EQ(plain.ExitStatus, 0) << plain.StandardError;
    s_Export = FreshDirectory("registration_export");
    // The export's status is not checked here but in SetUp, so that each test reports the failure
    // with the program's error text.
    s_Result = RunCommand(Export, { "--registration", s_Run, s_Export });
  }

  static void TearDownTestSuite()
  {
    // The error_code overload does not throw, so a directory that cannot be removed does not fail
    // a suite whose tests have passed.
    std::error_code error;
    fs::remove_all(s_DataSet, error);
    fs::remove_all(s_Export, error);
  }

  // A fatal failure in SetUp makes googletest skip the test body, so the bodies can assume that
  // the export has succeeded.
  void SetUp() override { ASSERT_EQ(s_Result.ExitStatus, 0) << s_Result.StandardError; }

  static std::string Metadata(const std::string & name) { return s_Export + "/metadata/case1_" + name; }
  static std::string RunFile(const std::string & suffix) { return s_Run + "/case1" + suffix; }
  /** A run image on the exported case's grid. */
  template<class TImage>
  static typename TImage::Pointer ReadRunFile(const std::string & suffix)
  {
    // The exported T1 defines the grid. The tests combine run images and exported images by plain
    // buffer offset, which is right only if offset i means the same place in both; reading a run
    // file directly would not ensure that.
    const auto exported = Read<FloatImageType>(s_Export + "/case1/case1_t1.nii.gz");
    return OnGridOf<TImage>(Read<TImage>(RunFile(suffix)).GetPointer(), exported.GetPointer());
  }

  /** Brain tissue of the tumour image outside tumour and edema (their
   * probabilities together below 1 %), where both brains hold the same tissue. */
  static std::vector<bool> OutsideTumourAndEdema()
  {
    const auto        labels = ReadRunFile<LabelImageType>("_warped_labels2.mha");
    const auto        edema = ReadRunFile<ShortImageType>("_prob4.mha");
    const auto        tumour = ReadRunFile<ShortImageType>("_prob5.mha");
    const std::size_t n = labels->GetPixelContainer()->Size();
    std::vector<bool> mask(n);
    for (std::size_t i = 0; i < n; ++i)
    {
      const unsigned char l = labels->GetBufferPointer()[i];
      // The probabilities are stored as 16-bit integers with 65535 standing for 1, so the limit is
      // 655.35. Edema 400 with tumour 200 gives 600 and the voxel is kept; 400 with 300 gives 700
      // and it is dropped. Labels outside 1 to 4, among them the tumour's 5, are excluded whatever
      // the probabilities say.
      mask[i] =
        l >= 1 && l <= 4 && double(edema->GetBufferPointer()[i]) + tumour->GetBufferPointer()[i] < 0.01 * 65535.0;
    }
    return mask;
  }

  static std::string   s_DataSet, s_Run, s_PlainRun, s_Export;
  static CommandResult s_Result;
};

std::string RegistrationExport::s_DataSet, RegistrationExport::s_Run, RegistrationExport::s_PlainRun,
  RegistrationExport::s_Export;
CommandResult RegistrationExport::s_Result;

TEST_F(RegistrationExport, TheTwinAddsItsImagesAndAListingLineAndChangesNoOtherOutput)
{
  std::size_t compared = 0;
  // The loop goes over the plain run's directory, so files that only the twin run has are not
  // compared here; they are checked by name below.
  for (const fs::directory_entry & entry : fs::directory_iterator(s_PlainRun))
  {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".mha")
    {
      // The files are compared byte for byte, headers included. EXPECT_TRUE is used on the
      // comparison because EXPECT_EQ would print both binary contents on a mismatch.
      EXPECT_TRUE(ReadTextFile(entry.path().string()) == ReadTextFile(s_Run + "/" + name)) << name << " differs";
      ++compared;
    }
  }
  // The exact count keeps the loop from passing on an empty or incomplete directory. It has to be
  // changed when the simulation writes more or fewer .mha files.
  EXPECT_EQ(compared, 24U);
  for (const char * image : { "_healthy_T1.mha", "_healthy_Gad.mha", "_healthy_T2.mha", "_healthy_FLAIR.mha" })
  {
    EXPECT_TRUE(FileExists(RunFile(image))) << image;
    EXPECT_FALSE(FileExists(s_PlainRun + "/case1" + image)) << image;
  }
  // The logs differ in the output directory, the listing's line and the timing only.
  auto lines = [](const std::string & path, const std::string & drop)
  {
    std::istringstream in(ReadTextFile(path));
    std::string        line, kept;
    while (std::getline(in, line))
    {
      // rfind with position 0 can match only at the start of the line, so it is a prefix test that
      // does not search the rest. The line to drop must match as a whole.
      if (line.rfind("Output directory = ", 0) != 0 && line.rfind("All simulation processes took", 0) != 0 &&
          line != drop)
      {
        kept += line + "\n";
      }
    }
    return kept;
  };
  const std::string twinLog = ReadTextFile(s_Run + "/quellix_case1.log");
  // Searching for both lines as one string also checks that the healthy line comes directly after
  // the FLAIR line.
  EXPECT_NE(twinLog.find("FLAIR synthesis is enabled\nHealthy image synthesis is enabled\n"), std::string::npos);
  // The text given for the plain log matches no line there. Were the healthy line to turn up in
  // the plain log, it would be kept and the comparison would fail.
  EXPECT_EQ(lines(s_Run + "/quellix_case1.log", "Healthy image synthesis is enabled"),
            lines(s_PlainRun + "/quellix_case1.log", "(no line to drop)"));
}

TEST_F(RegistrationExport, WithoutTheTwinTheExportIsRefusedWithTheElementToAdd)
{
  const std::string   destination = FreshDirectory("registration_refused");
  const CommandResult refused = RunCommand(Export, { "--registration", s_PlainRun, destination });
  EXPECT_EQ(refused.ExitStatus, 255);
  EXPECT_NE(refused.StandardError.find("add an empty <synthesize-healthy/> element"), std::string::npos)
    << refused.StandardError;
  // The refusal may leave the destination empty or put something else in it, but there must be no
  // case directory that could be taken for a finished export.
  EXPECT_TRUE(fs::is_empty(destination) || !fs::exists(destination + "/case1"));
  fs::remove_all(destination);
}

/** The healthy T1 resampled through the exported field is the tumour T1 where
 * both hold the same tissue, far more so than the healthy T1 as it is; and the
 * inverse field brings the tumour T1 back onto the healthy one. */
TEST_F(RegistrationExport, TheToolkitsResamplerMapsEachBrainOntoTheOther)
{
  const auto healthy = Read<FloatImageType>(Metadata("healthy_t1.nii.gz"));
  const auto tumour = Read<FloatImageType>(s_Export + "/case1/case1_t1.nii.gz");
  // The name tells which way the image is carried, while the vectors point the other way: the
  // field lies on the tumour image's grid and leads from a tumour point to the healthy point whose
  // intensity belongs there. The inverse field lies on the healthy grid in the same manner.
  const auto forward = Read<FieldType>(Metadata("displacement_healthy_to_tumour.nii.gz"));
  const auto inverse = Read<FieldType>(Metadata("displacement_tumour_to_healthy.nii.gz"));
  // Both are skull-stripped, each to its own brain: compare where both hold brain.
  std::vector<bool> outside = OutsideTumourAndEdema();
  const auto        warped = Resample(healthy, forward, tumour);
  std::vector<bool> moved(outside.size());
  for (std::size_t i = 0; i < outside.size(); ++i)
  {
    outside[i] = outside[i] && warped->GetBufferPointer()[i] > 0 && healthy->GetBufferPointer()[i] > 0;
    // Vector lengths are in millimetres. Tissue that hardly moved correlates well even without
    // warping, so the voxels displaced by more than 1 mm are judged separately, where a wrong
    // field shows.
    moved[i] = outside[i] && forward->GetBufferPointer()[i].GetNorm() > 1.0;
  }
  // A correlation over a handful of voxels would say little, so the test stops here if the
  // deformation was too weak to move enough tissue.
  ASSERT_GT(Count(moved), 200U);
  const double matched = Correlation(warped, tumour, outside);
  const double unwarped = Correlation(healthy, tumour, outside);
  const double matchedMoved = Correlation(warped, tumour, moved);
  const double unwarpedMoved = Correlation(healthy, tumour, moved);
  std::cout << "healthy->tumour over " << Count(outside) << " voxels: " << matched << " (unwarped " << unwarped
            << "); where the tissue moved > 1 mm (" << Count(moved) << " voxels): " << matchedMoved << " (unwarped "
            << unwarpedMoved << ")\n";
  EXPECT_GE(matched, 0.95);
  EXPECT_GT(matched, unwarped);
  EXPECT_GE(matchedMoved, 0.95);
  // The warped image must be better by a clear margin, not only good: with 0.93 unwarped, a
  // matched value of 0.95 passes the absolute limit but fails here, as more than 0.96 is needed.
  EXPECT_GT(matchedMoved, unwarpedMoved + 0.03);

  // Back: the tumour T1 at x + e(x) is the healthy T1, away from the tumour's
  // pre-image (tumour and edema pulled back with the same field).
  auto edemaAndTumour = FloatImageType::New();
  // CopyInformation brings over spacing, origin and direction, without which the field, given in
  // physical space, would sample this image in the wrong place. The regions and Allocate must come
  // before the buffer is written.
  edemaAndTumour->CopyInformation(tumour);
  edemaAndTumour->SetRegions(tumour->GetLargestPossibleRegion());
  edemaAndTumour->Allocate();
  const auto edema = ReadRunFile<ShortImageType>("_prob4.mha");
  const auto core = ReadRunFile<ShortImageType>("_prob5.mha");
  for (std::size_t i = 0; i < outside.size(); ++i)
  {
    // Dividing by 65535 turns the summed integers into a fraction from 0 to 1, so the limit of
    // 0.01 below is the same 1 % as in OutsideTumourAndEdema.
    edemaAndTumour->GetBufferPointer()[i] =
      (float(edema->GetBufferPointer()[i]) + core->GetBufferPointer()[i]) / 65535.0f;
  }
  const auto        back = Resample(tumour, inverse, healthy);
  const auto        pulledBack = Resample(edemaAndTumour, inverse, healthy);
  std::vector<bool> healthyTissue(outside.size()), healthyMoved(outside.size());
  for (std::size_t i = 0; i < outside.size(); ++i)
  {
    // The mask built earlier lies on the tumour side and cannot be used on the healthy grid, so
    // the pulled-back probabilities take its place. Points that map outside the tumour image get
    // probability 0 and would count as tissue, but 'back' is 0 there too and excludes them.
    healthyTissue[i] = healthy->GetBufferPointer()[i] > 0 && back->GetBufferPointer()[i] > 0 &&
                       pulledBack->GetBufferPointer()[i] < 0.01f;
    healthyMoved[i] = healthyTissue[i] && inverse->GetBufferPointer()[i].GetNorm() > 1.0;
  }
  const double restored = Correlation(back, healthy, healthyTissue);
  const double restoredMoved = Correlation(back, healthy, healthyMoved);
  const double asItIsMoved = Correlation(tumour, healthy, healthyMoved);
  std::cout << "tumour->healthy over " << Count(healthyTissue) << " voxels: " << restored << "; where moved ("
            << Count(healthyMoved) << " voxels): " << restoredMoved << " (unwarped " << asItIsMoved << ")\n";
  // Where the tissue moved, the tumour image's interpolation (the run's warps)
  // and the second one of the way back blur the edges the healthy image keeps.
  EXPECT_GE(restored, 0.95);
  EXPECT_GE(restoredMoved, 0.93);
  EXPECT_GT(restoredMoved, asItIsMoved + 0.03);
}

/** transformix reads the exported field as a displacement-field transform and
 * resamples the healthy T1 as the toolkit does, to within interpolation. */
TEST_F(RegistrationExport, TransformixAppliesTheExportedFieldAsTheToolkitDoes)
{
  // An unset PATH is treated as empty, which yields no directories and so leads to the skip below.
  const char *      path = std::getenv("PATH");
  std::string       transformix;
  std::stringstream dirs(path ? path : "");
  // The directories are tried in the order of PATH and the search ends at the first executable
  // match, as a shell would do it.
  for (std::string dir; transformix.empty() && std::getline(dirs, dir, ':');)
  {
    if (::access((dir + "/transformix").c_str(), X_OK) == 0)
    {
      transformix = dir + "/transformix";
    }
  }
  if (transformix.empty())
  {
    GTEST_SKIP() << "transformix is not installed (Debian package elastix)";
  }
  const auto        tumour = Read<FloatImageType>(s_Export + "/case1/case1_t1.nii.gz");
  const std::string work = s_DataSet + "/transformix"; // removed with the data set
  fs::create_directories(work);
  const auto    size = tumour->GetLargestPossibleRegion().GetSize();
  std::ofstream parameters(work + "/transform.txt");
  // The grid written here is that of the exported tumour T1, so the result can be compared voxel
  // by voxel with what Resample gives on the same grid. The field's interpolation order of 1
  // matches the linear interpolation of the toolkit's transform.
  parameters << "(Transform \"DeformationFieldTransform\")\n"
             << "(DeformationFieldFileName \"" << Metadata("displacement_healthy_to_tumour.nii.gz") << "\")\n"
             << "(DeformationFieldInterpolationOrder 1)\n(NumberOfParameters 0)\n"
             << "(InitialTransformParametersFileName \"NoInitialTransform\")\n(HowToCombineTransforms \"Compose\")\n"
             << "(FixedImageDimension 3)\n(MovingImageDimension 3)\n"
             << "(FixedInternalImagePixelType \"float\")\n(MovingInternalImagePixelType \"float\")\n"
             << "(Size " << size[0] << " " << size[1] << " " << size[2] << ")\n(Index 0 0 0)\n"
             << "(Spacing " << tumour->GetSpacing()[0] << " " << tumour->GetSpacing()[1] << " "
             << tumour->GetSpacing()[2] << ")\n"
             << "(Origin " << tumour->GetOrigin()[0] << " " << tumour->GetOrigin()[1] << " " << tumour->GetOrigin()[2]
             << ")\n(Direction";
  // The column is the outer loop: elastix lists the direction matrix column by column, as (0,0),
  // (1,0), (2,0), (0,1) and so on. Swapping the loops would write the transpose, which goes
  // unnoticed as long as the matrix is symmetric.
  for (unsigned c = 0; c < 3; ++c)
  {
    for (unsigned r = 0; r < 3; ++r)
    {
      parameters << " " << tumour->GetDirection()(r, c);
    }
  }
  // A B-spline of order 1 is linear interpolation, and the default value 0 is the one Resample
  // uses. A higher order would make the two results differ at edges even with a correct field.
  parameters << ")\n(UseDirectionCosines \"true\")\n(ResampleInterpolator \"FinalBSplineInterpolator\")\n"
             << "(FinalBSplineInterpolationOrder 1)\n(Resampler \"DefaultResampler\")\n(DefaultPixelValue 0)\n"
             << "(ResultImageFormat \"nii.gz\")\n(ResultImagePixelType \"float\")\n(CompressResultImage \"true\")\n";
  // The file must be closed, and so flushed, before transformix reads it.
  parameters.close();
  const CommandResult run =
    RunCommand(transformix,
               { "-in", Metadata("healthy_t1.nii.gz"), "-out", work, "-tp", work + "/transform.txt", "-threads", "2" });
  ASSERT_EQ(run.ExitStatus, 0) << run.StandardOutput << run.StandardError;
  const auto tool = Read<FloatImageType>(work + "/result.nii.gz");
  const auto ours = Resample(Read<FloatImageType>(Metadata("healthy_t1.nii.gz")),
                             Read<FieldType>(Metadata("displacement_healthy_to_tumour.nii.gz")),
                             tumour);
  // The loop below indexes both buffers with one offset, so a difference in size has to end the
  // test here.
  ASSERT_EQ(tool->GetLargestPossibleRegion(), ours->GetLargestPossibleRegion());
  std::vector<bool> brain(tool->GetPixelContainer()->Size());
  double            largest = 0.0, sum = 0.0, range = 0.0;
  for (std::size_t i = 0; i < brain.size(); ++i)
  {
    brain[i] = ours->GetBufferPointer()[i] > 0;
    if (brain[i])
    {
      const double difference = std::abs(double(tool->GetBufferPointer()[i]) - ours->GetBufferPointer()[i]);
      largest = std::max(largest, difference);
      sum += difference;
      range = std::max(range, double(ours->GetBufferPointer()[i]));
    }
  }
  const double correlation = Correlation(tool, ours, brain);
  std::cout << "transformix against the toolkit over " << Count(brain) << " voxels: correlation " << correlation
            << ", mean difference " << sum / Count(brain) << ", largest " << largest << " of " << range << "\n";
  // Both interpolate linearly at the same points: a sign, axis or origin
  // mismatch would leave differences of hundreds where the tissue moved.
  EXPECT_GE(correlation, 0.999);
  EXPECT_LT(largest, 1.0);
  const auto        tumourMask = OutsideTumourAndEdema();
  std::vector<bool> both(brain.size());
  for (std::size_t i = 0; i < brain.size(); ++i)
  {
    both[i] = brain[i] && tumourMask[i];
  }
  // This compares transformix with the tumour image itself. Agreement with Resample alone would
  // not show a field that both tools apply alike but that is wrong.
  EXPECT_GE(Correlation(tool, tumour, both), 0.95);
}

/** Every landmark pair maps through the exported fields, read back from the
 * files and with the RAS coordinates of the table, to within 0.5 mm. */
TEST_F(RegistrationExport, EveryLandmarkPairMapsThroughTheFieldsWithinHalfAMillimetre)
{
  using InterpolatorType = itk::VectorLinearInterpolateImageFunction<FieldType, double>;
  auto       forward = InterpolatorType::New();
  auto       inverse = InterpolatorType::New();
  const auto forwardField = Read<FieldType>(Metadata("displacement_healthy_to_tumour.nii.gz"));
  const auto inverseField = Read<FieldType>(Metadata("displacement_tumour_to_healthy.nii.gz"));
  forward->SetInputImage(forwardField);
  inverse->SetInputImage(inverseField);
  // This label image is read on its own grid without ReadRunFile, because it is looked up by
  // physical point and not by buffer offset.
  const auto labels = Read<LabelImageType>(RunFile("_warped_labels2.mha"));

  std::istringstream csv(ReadTextFile(Metadata("landmarks.csv")));
  std::string        line;
  // The first line is the header and is dropped, since its names would make std::stod throw.
  std::getline(csv, line);
  std::size_t rows = 0, near = 0;
  double      worstForward = 0.0, worstInverse = 0.0, largestShift = 0.0;
  while (std::getline(csv, line))
  {
    std::vector<double> v;
    std::stringstream   fields(line);
    for (std::string field; std::getline(fields, field, ',');)
    {
      v.push_back(std::stod(field));
    }
    // Of the 14 columns, counted from 0, the test uses 1 as the flag for a landmark near the
    // tumour, 8 to 10 as the healthy point and 11 to 13 as the tumour point.
    ASSERT_EQ(v.size(), 14U) << line;
    ++rows;
    near += v[1] == 1.0;
    // RAS millimetres to the toolkit's LPS.
    itk::Point<double, 3> h, t;
    for (unsigned j = 0; j < 3; ++j)
    {
      // RAS and LPS differ in the sign of x and y only, so (10, -20, 30) in the table becomes
      // (-10, 20, 30) here.
      const double sign = j < 2 ? -1.0 : 1.0;
      h[j] = sign * v[8 + j];
      t[j] = sign * v[11 + j];
    }
    itk::Index<3> voxel;
    // GetPixel does not check its index, so a point outside the image must end the test before the
    // label is read.
    ASSERT_TRUE(labels->TransformPhysicalPointToIndex(t, voxel));
    EXPECT_TRUE(labels->GetPixel(voxel) >= 1 && labels->GetPixel(voxel) <= 4) << line;
    // Each field is evaluated at the point of its own side: the forward one at the tumour point,
    // the inverse one at the healthy point. Landmarks need not lie on voxel centres, hence the
    // interpolators.
    const auto d = forward->Evaluate(t);
    const auto e = inverse->Evaluate(h);
    double     forwardError = 0.0, inverseError = 0.0, shift = 0.0;
    for (unsigned j = 0; j < 3; ++j)
    {
      // The squared components are summed here and the root is taken after the loop. A miss of 0.3
      // mm in x and 0.4 mm in y counts as 0.5 mm, which is just allowed.
      forwardError += std::pow(t[j] + d[j] - h[j], 2);
      inverseError += std::pow(h[j] + e[j] - t[j], 2);
      shift += std::pow(h[j] - t[j], 2);
    }
    worstForward = std::max(worstForward, std::sqrt(forwardError));
    worstInverse = std::max(worstInverse, std::sqrt(inverseError));
    largestShift = std::max(largestShift, std::sqrt(shift));
  }
  std::cout << rows << " landmarks (" << near << " near the tumour), largest shift " << largestShift
            << " mm; worst error through the field " << worstForward << " mm, through the inverse " << worstInverse
            << " mm\n";
  // The worst errors start at 0, so an empty table would satisfy the upper limits. The minimum
  // counts and the minimum shift make sure that there are landmarks and that they have really
  // moved.
  EXPECT_GE(rows, 40U);
  EXPECT_GE(near, 15U);
  EXPECT_GT(largestShift, 1.0);
  EXPECT_LE(worstForward, 0.5);
  EXPECT_LE(worstInverse, 0.5);
}

/** nibabel sees what the toolkit sees: the shape x, y, z, 1, 3 with vector
 * intent, the RAS affine of the toolkit's LPS geometry, the same vectors. */
TEST_F(RegistrationExport, NibabelAndTheToolkitReadEveryFieldAlike)
{
  const Json               description = Json::parse(ReadTextFile(Metadata("case.json")));
  const Json &             fields = description["registration"]["fields"];
  std::vector<std::string> files;
  for (const auto & field : fields.items())
  {
    // The description gives paths relative to the export directory.
    files.push_back(s_Export + "/" + field.value()["file"].get<std::string>());
  }
  ASSERT_EQ(files.size(), 4U);
  // The same list goes to the Python reader and is parsed again below, so both sides look at the
  // same voxels. The last index needs a grid of at least 80 by 96 by 80 voxels, as GetPixel does
  // not check bounds.
  const std::string        voxels = "0,0,0;40,48,40;30,40,45;79,95,79";
  std::vector<std::string> arguments { NibabelReader, voxels };
  arguments.insert(arguments.end(), files.begin(), files.end());
  const CommandResult read = RunCommand(Python, arguments);
  ASSERT_EQ(read.ExitStatus, 0) << read.StandardError;
  const Json seen = Json::parse(read.StandardOutput);
  for (const auto & field : fields.items())
  {
    const std::string file = s_Export + "/" + field.value()["file"].get<std::string>();
    SCOPED_TRACE(file);
    // The reader's answer is keyed by file path, so the path must be built exactly as it was for
    // the argument list.
    const Json & nib = seen[file];
    const auto   itk = Read<FieldType>(file);
    const auto   size = itk->GetLargestPossibleRegion().GetSize();
    // NIfTI keeps vector components in the fifth dimension; the fourth is time and has length 1.
    EXPECT_EQ(nib["shape"], Json::array({ size[0], size[1], size[2], 1, 3 }));
    EXPECT_EQ(nib["intent"], "vector");
    EXPECT_EQ(nib["units"], "mm");
    EXPECT_EQ(nib["dtype"], "float32");
    for (unsigned r = 0; r < 3; ++r)
    {
      // Column c of the affine is the direction column times the spacing along that axis. Going
      // from LPS to RAS negates the first two rows, the offset included: an identity direction
      // with 1 mm spacing gives the diagonal -1, -1, 1.
      const double sign = r < 2 ? -1.0 : 1.0;
      for (unsigned c = 0; c < 3; ++c)
      {
        EXPECT_NEAR(nib["affine"][r][c].get<double>(), sign * itk->GetDirection()(r, c) * itk->GetSpacing()[c], 1e-6);
      }
      EXPECT_NEAR(nib["affine"][r][3].get<double>(), sign * itk->GetOrigin()[r], 1e-4);
    }
    // The sums cover every voxel, beyond the four compared one by one, and would reveal swapped or
    // negated components. The tolerance grows with the sum: for 5000 it is about 0.005.
    double sums[3] = { 0, 0, 0 }, largest = 0.0;
    for (std::size_t i = 0; i < itk->GetPixelContainer()->Size(); ++i)
    {
      for (unsigned j = 0; j < 3; ++j)
      {
        sums[j] += itk->GetBufferPointer()[i][j];
      }
      largest = std::max(largest, itk->GetBufferPointer()[i].GetNorm());
    }
    for (unsigned j = 0; j < 3; ++j)
    {
      EXPECT_NEAR(nib["sums"][j].get<double>(), sums[j], 1e-6 * (1.0 + std::abs(sums[j])));
    }
    std::stringstream list(voxels);
    for (unsigned k = 0; k < 4; ++k)
    {
      std::string item;
      // The stream hands out the items in order, so item k belongs to entry k of the reader's
      // vectors.
      std::getline(list, item, ';');
      itk::Index<3> index;
      std::sscanf(item.c_str(), "%ld,%ld,%ld", &index[0], &index[1], &index[2]);
      for (unsigned j = 0; j < 3; ++j)
      {
        // No sign is flipped here, unlike for the affine: both readers must report the same stored
        // components. Equality can be exact because float32 values widen to double without loss.
        EXPECT_EQ(nib["vectors"][k][j].get<double>(), itk->GetPixel(index)[j]) << item;
      }
    }
    // The description's largest displacement is the file's.
    EXPECT_NEAR(field.value()["largest_displacement_mm"].get<double>(), largest, 1e-5);
  }
  // A field of nearly zero vectors could pass the checks above, so this one demands a real
  // displacement.
  EXPECT_GT(fields["healthy_to_tumour"]["largest_displacement_mm"].get<double>(), 2.0);
  // Every file the description names exists.
  for (const auto & file : description["registration"]["healthy_images"].items())
  {
    EXPECT_TRUE(FileExists(s_Export + "/" + file.value().get<std::string>())) << file.value();
  }
  EXPECT_TRUE(FileExists(s_Export + "/" + description["registration"]["landmarks"]["file"].get<std::string>()));
}

/** The healthy twin has tissue where the tumour image has tumour. */
TEST_F(RegistrationExport, TheHealthyTwinHasNoTumour)
{
  const auto healthy = Read<FloatImageType>(Metadata("healthy_t1.nii.gz"));
  const auto tumour = Read<FloatImageType>(s_Export + "/case1/case1_t1.nii.gz");
  const auto labels = ReadRunFile<LabelImageType>("_warped_labels2.mha");
  double     inHealthy = 0, inTumour = 0, n = 0;
  for (std::size_t i = 0; i < labels->GetPixelContainer()->Size(); ++i)
  {
    // Label 5 marks the tumour in the tumour image, and both T1 images are averaged over just
    // these voxels.
    if (labels->GetBufferPointer()[i] == 5)
    {
      inHealthy += healthy->GetBufferPointer()[i];
      inTumour += tumour->GetBufferPointer()[i];
      n += 1;
    }
  }
  // This keeps the division below meaningful. The factor 1.3 leaves room on both sides: two images
  // that both hold tumour give a ratio near 1, while gray matter against tumour gives 1.0 / 0.6,
  // about 1.67, and white matter gives 2.
  ASSERT_GT(n, 50);
  // T1 weights: tumour 0.6 against white matter 1.2 and gray matter 1.0.
  EXPECT_GT(inHealthy / n, 1.3 * inTumour / n);
}
} // namespace
