/*
 * Runs the quellix program end to end on a generated phantom and judges it from outside: exit
 * status, console streams, log, timings table and output images. The fixture makes one phantom and
 * one complete run, which the tests share and which serve as the reference for byte comparisons.
 * Tests that spoil an input work on a copy, so the shared data set stays as generated. They follow
 * one path: copy, damage, run, then look for the expected message in standard error. The longer
 * fault tables run side by side as futures and are read back in table order.
 */
#include "CommandRunner.h"

#include <gtest/gtest.h>
#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkImageIOBase.h>
#include <itkImageIOFactory.h>
#include <itkVector.h>
#include <vtkPoints.h>
#include <vtkSmartPointer.h>
#include <vtkUnstructuredGrid.h>
#include <vtkUnstructuredGridReader.h>
#include <vtkUnstructuredGridWriter.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <cmath>
#include <fstream>
#include <cstdio>
#include <future>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace
{

// The build supplies both paths as string macros.
const std::string Quellix = QUELLIX_EXECUTABLE;
const std::string Phantom = QUELLIX_PHANTOM_EXECUTABLE;

using LabelImageType = itk::Image<unsigned char, 3>;

template <class TImage>
typename TImage::Pointer
Read(const std::string & path)
{
  auto reader = itk::ImageFileReader<TImage>::New();
  reader->SetFileName(path);
  // Reading happens here and throws an ITK exception on failure, which ends the test that asked
  // for the image.
  reader->Update();
  // Converted to a smart pointer on return, so the image survives the reader that made it.
  return reader->GetOutput();
}

template <class TImage>
void
Write(const std::string & path, const TImage * image)
{
  auto writer = itk::ImageFileWriter<TImage>::New();
  writer->SetFileName(path);
  writer->SetInput(image);
  writer->Update();
}

/** Pixel type and grid of a file, read from its header. */
struct FileInfo
{
  itk::IOComponentEnum Component;
  unsigned             Components;
  std::vector<size_t>  Size;
  std::vector<double>  Spacing;
  std::vector<double>  Origin;
};

FileInfo
Inspect(const std::string & path)
{
  itk::ImageIOBase::Pointer io =
    itk::ImageIOFactory::CreateImageIO(path.c_str(), itk::ImageIOFactory::IOFileModeEnum::ReadMode);
  // Recorded with EXPECT because ASSERT works only in functions returning void. An unreadable file
  // then yields an empty Size, which callers have to check before indexing.
  EXPECT_TRUE(io) << path;
  FileInfo info{};
  if (!io)
  {
    return info;
  }
  io->SetFileName(path);
  // Reads the header without loading the voxels.
  io->ReadImageInformation();
  info.Component = io->GetComponentType();
  info.Components = io->GetNumberOfComponents();
  for (unsigned d = 0; d < io->GetNumberOfDimensions(); ++d)
  {
    info.Size.push_back(io->GetDimensions(d));
    info.Spacing.push_back(io->GetSpacing(d));
    info.Origin.push_back(io->GetOrigin(d));
  }
  return info;
}

/** One small phantom and one complete run on it, shared by the tests. */
class QuellixRun : public ::testing::Test
{
protected:
  // Google Test calls this once before the first test of the suite. If the phantom cannot be made,
  // s_Run keeps its default exit status of -1, so tests that start by asserting a status of 0 stop
  // there.
  static void SetUpTestSuite()
  {
    s_DataSet = FreshDirectory("run_phantom");
    const CommandResult generated = RunCommand(Phantom, { "--preset", "small", s_DataSet });
    ASSERT_EQ(generated.ExitStatus, 0) << generated.StandardError;
    s_Run = RunCommand(Quellix, { s_DataSet + "/params.xml" });
  }

  /** A copy of the phantom whose params.xml points to the copy. */
  static std::string CopyOfDataSet(const std::string & name)
  {
    // The output folder is not among the copied files, so a run on the copy starts without
    // results. The dataset name is set to "copy", which makes its files start with "copy_" instead
    // of "phantom_".
    const std::string copy = FreshDirectory(name);
    RunCommand("/bin/cp", { "-r", s_DataSet + "/textures", copy + "/" });
    for (const char * file : { "mesh.vtk", "labels.mha", "p_white.mha", "p_gray.mha", "p_csf.mha", "p_vessel.mha",
                               "dti.mha", "tumor_seed.mha" })
    {
      RunCommand("/bin/cp", { s_DataSet + "/" + file, copy + "/" });
    }
    // The stream is closed when the function returns, so the parameters are on disk before a
    // caller starts the program.
    std::ofstream params(copy + "/params.xml");
    params << "<?xml version=\"1.0\"?>\n<tumor-simulation-parameters>\n<dataset-name>copy</dataset-name>\n"
           << "<input-directory>" << copy << "</input-directory>\n<output-directory>" << copy
           << "/output</output-directory>\n<deformation-seed>" << copy
           << "/tumor_seed.mha</deformation-seed>\n</tumor-simulation-parameters>\n";
    return copy;
  }

  static std::string   s_DataSet;
  static CommandResult s_Run;
};

std::string   QuellixRun::s_DataSet;
CommandResult QuellixRun::s_Run;

TEST_F(QuellixRun, SucceedsAndLogsTheStagesInOrder)
{
  ASSERT_EQ(s_Run.ExitStatus, 0) << s_Run.StandardError;
  EXPECT_EQ(s_Run.StandardError, "");
  const std::string log = ReadTextFile(s_DataSet + "/output/quellix_phantom.log");
  const char *      messages[] = { "Quellix\n",
                                   "Tumor simulation parameters\n",
                                   "Reading VTK mesh...\n",
                                   "Reading voxel labels...\n",
                                   "Reading anatomical probabilities...\n",
                                   "Reading tumor seed image...\n",
                                   "Reading diffusion tensor image...\n",
                                   "Obtaining MD image...\n",
                                   "Scaling DT image...\n",
                                   "Reading precomputed texture images...\n",
                                   "Mass effect simulation...\n",
                                   "  * Deformation iteration 1\n",
                                   "    Computing surface forces with pressure = 2 kPa\n",
                                   "Modifying tensors in tumor seed region...\n",
                                   "Warping and destroying DTI...\n",
                                   "Estimating infiltration...\n",
                                   "  * Infiltration update at t = 0\n",
                                   "  * Infiltration update at t = 0.5\n",
                                   "  - Storing early infiltration values at t = 0.5\n",
                                   "Applying infiltration body forces...\n",
                                   "  * Deformation iteration 1\n",
                                   "    Computing body forces with lambda = 1\n",
                                   "Computing probabilities...\n",
                                   "  Applying mass effect deformation...\n",
                                   "  Applying infiltration body force deformations...\n",
                                   "Warping p(vessel)...\n",
                                   "Simulating contrast enhancement in T1...\n",
                                   "Generating multimodal MR images\n",
                                   "Inserting artificial inhomogeneity\n",
                                   "Writing final images\n",
                                   "All simulation processes took " };
  // Each search starts where the previous message was found, which is how the order is enforced.
  // "Deformation iteration 1" is listed twice, and its second entry can match only after the
  // body-force heading.
  std::size_t position = 0;
  for (const char * message : messages)
  {
    const std::size_t found = log.find(message, position);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << message << "\n" << log;
    // The position stays at the start of the match, not behind it. Two equal messages next to each
    // other in the list would therefore be satisfied by a single log line.
    position = found;
  }
  // " seconds" and its line break are 9 characters. The loop above has already proved that the log
  // is longer than that.
  EXPECT_EQ(log.substr(log.size() - 9), " seconds\n");
  EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
  const std::string banner = "Quellix\n========================================\n\nVersion 1.0\nProgram compiled on: ";
  // Searching backwards from position 0 can match nowhere but at the start, so this tests for a
  // prefix.
  EXPECT_EQ(log.rfind(banner, 0), 0U) << log;
  EXPECT_NE(log.find("\n\nUsing ITK version 5.2.1\n\nTumor simulation parameters\n///////////////////////////\n"
                     "Dataset name = phantom\n"),
            std::string::npos);
  // The phantom's parameters ask for the FLAIR image, and the listing says so.
  EXPECT_NE(log.find("Contrast enhancement type = ring\nFLAIR synthesis is enabled\n\nReading VTK mesh...\n"),
            std::string::npos);
  // The listing is printed on the console as well (it is written, not echoed, into the log).
  EXPECT_NE(s_Run.StandardOutput.find("Reading " + s_DataSet + "/params.xml...\nQuellix\n"), std::string::npos);
  EXPECT_NE(s_Run.StandardOutput.find("Contrast enhancement type = ring\n"), std::string::npos);
  // The parameter copy reads back as the record the run used.
  EXPECT_NE(ReadTextFile(s_DataSet + "/output/phantom.xml").find("<dataset-name>phantom</dataset-name>"),
            std::string::npos);
  // The console echoes the log.
  EXPECT_NE(s_Run.StandardOutput.find("Warping and destroying DTI...\n"), std::string::npos);
  EXPECT_EQ(s_Run.StandardOutput.substr(s_Run.StandardOutput.size() - 9), " seconds\n");
}

TEST_F(QuellixRun, WritesTheStageOutputsOnTheDataSetGrid)
{
  ASSERT_EQ(s_Run.ExitStatus, 0);
  // The label image sets the grid that each output is measured against.
  const FileInfo labels = Inspect(s_DataSet + "/labels.mha");
  struct Expected
  {
    const char *         suffix;
    itk::IOComponentEnum component;
    unsigned             components;
    // Slices relative to the label image. The tensor file is a scalar volume with its six
    // components stacked along z, so it has six times as many.
    size_t               zFactor;
  };
  const auto U8 = itk::IOComponentEnum::UCHAR;
  const auto U16 = itk::IOComponentEnum::USHORT;
  const auto F32 = itk::IOComponentEnum::FLOAT;
  // Every output, in the order the run writes them.
  const Expected outputs[] = {
    { "_warped_labels1.mha", U8, 1, 1 }, { "_def1.mha", F32, 3, 1 },        { "_def1_inverse.mha", F32, 3, 1 },
    { "_modified_dti.mha", F32, 1, 6 },  { "_warped_labels2.mha", U8, 1, 1 }, { "_def2.mha", F32, 3, 1 },
    { "_def2_inverse.mha", F32, 3, 1 },  { "_infil.mha", U16, 1, 1 },        { "_early_infil.mha", U16, 1, 1 },
    { "_prob1.mha", U16, 1, 1 },         { "_prob2.mha", U16, 1, 1 },        { "_prob3.mha", U16, 1, 1 },
    { "_prob4.mha", U16, 1, 1 },         { "_prob5.mha", U16, 1, 1 },        { "_enh_prob1.mha", U16, 1, 1 },
    { "_enh_prob2.mha", U16, 1, 1 },     { "_enh_prob3.mha", U16, 1, 1 },    { "_enh_prob4.mha", U16, 1, 1 },
    { "_enh_prob5.mha", U16, 1, 1 },     { "_enh_prob6.mha", U16, 1, 1 },    { "_Gad.mha", U16, 1, 1 },
    { "_T1.mha", U16, 1, 1 },            { "_T2.mha", U16, 1, 1 },           { "_FLAIR.mha", U16, 1, 1 },
  };
  long long previous = 0;
  for (const Expected & e : outputs)
  {
    const std::string path = s_DataSet + "/output/phantom" + e.suffix;
    ASSERT_TRUE(FileExists(path)) << path;
    struct stat status;
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // Whole seconds and the nanosecond part joined into one number, so two times can be compared
    // directly.
    const long long written = status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec;
    // Equal times are accepted, because two files written in quick succession may carry the same
    // timestamp.
    EXPECT_GE(written, previous) << e.suffix << " written before the output listed ahead of it";
    previous = written;
    const FileInfo info = Inspect(path);
    EXPECT_EQ(info.Component, e.component) << e.suffix;
    EXPECT_EQ(info.Components, e.components) << e.suffix;
    // Guards the indexing below, since Inspect returns an empty size for a file it cannot read.
    ASSERT_EQ(info.Size.size(), 3U);
    EXPECT_EQ(info.Size[0], labels.Size[0]) << e.suffix;
    EXPECT_EQ(info.Size[1], labels.Size[1]) << e.suffix;
    EXPECT_EQ(info.Size[2], labels.Size[2] * e.zFactor) << e.suffix;
    for (unsigned d = 0; d < 3; ++d)
    {
      EXPECT_NEAR(info.Spacing[d], labels.Spacing[d], 1e-6) << e.suffix;
      EXPECT_NEAR(info.Origin[d], labels.Origin[d], 1e-4) << e.suffix;
    }
  }
  EXPECT_TRUE(FileExists(s_DataSet + "/output/phantom.xml"));
}

TEST_F(QuellixRun, TheMassEffectActsAroundTheTumourOnly)
{
  ASSERT_EQ(s_Run.ExitStatus, 0);
  using FieldType = itk::Image<itk::Vector<float, 3>, 3>;
  const auto input = Read<LabelImageType>(s_DataSet + "/labels.mha");
  const auto seed = Read<LabelImageType>(s_DataSet + "/tumor_seed.mha");
  const auto warped = Read<LabelImageType>(s_DataSet + "/output/phantom_warped_labels1.mha");
  const auto field = Read<FieldType>(s_DataSet + "/output/phantom_def1.mha");

  const auto   size = input->GetLargestPossibleRegion().GetSize();
  // One spacing stands for all three axes, so the distances below are right for cubic voxels only.
  const double spacing = input->GetSpacing()[0];
  auto         forEachVoxel = [&](auto && visit) {
    for (itk::IndexValueType z = 0; z < static_cast<itk::IndexValueType>(size[2]); ++z)
      for (itk::IndexValueType y = 0; y < static_cast<itk::IndexValueType>(size[1]); ++y)
        for (itk::IndexValueType x = 0; x < static_cast<itk::IndexValueType>(size[0]); ++x)
          visit(itk::Index<3>{ { x, y, z } });
  };

  // Summed in voxel indices and divided by the count below; distanceToSeed multiplies by the
  // spacing to get a physical length.
  double      centre[3] = { 0, 0, 0 };
  std::size_t seedVoxels = 0;
  forEachVoxel([&](const itk::Index<3> & i) {
    if (seed->GetPixel(i) != 0)
    {
      for (unsigned d = 0; d < 3; ++d)
        centre[d] += i[d];
      ++seedVoxels;
    }
  });
  // Without a seed voxel the centre would be 0 / 0 and the distances NaN, which fall into none of
  // the ranges below.
  ASSERT_GT(seedVoxels, 0U);
  for (double & c : centre)
    c /= seedVoxels;
  auto distanceToSeed = [&](const itk::Index<3> & i) {
    double sum = 0;
    for (unsigned d = 0; d < 3; ++d)
      sum += (i[d] - centre[d]) * (i[d] - centre[d]);
    return std::sqrt(sum) * spacing;
  };

  double      nearMaximum = 0, farMaximum = 0;
  std::size_t tumour = 0, changedFar = 0;
  forEachVoxel([&](const itk::Index<3> & i) {
    const double distance = distanceToSeed(i);
    const double length = field->GetPixel(i).GetNorm();
    // Voxels between 30 and 60 count for neither maximum, which leaves a gap for the displacement
    // to fall off in.
    if (distance < 30.0)
      nearMaximum = std::max(nearMaximum, length);
    else if (distance > 60.0)
      farMaximum = std::max(farMaximum, length);
    const unsigned char after = warped->GetPixel(i);
    tumour += after == 5;
    // The label expected if nothing moved: the seed is painted over the input as tumour, label 5.
    // Comparing with the plain input would count the seed itself as a change.
    const unsigned char before = seed->GetPixel(i) ? 5 : input->GetPixel(i);
    // The condition is a bool and adds 0 or 1.
    changedFar += after != before && distance > 40.0;
  });
  EXPECT_GT(nearMaximum, 0.2) << "the tumour pushes the tissue around it";
  EXPECT_LT(farMaximum, 0.1 * nearMaximum) << "the displacement decays away from the tumour";
  EXPECT_EQ(changedFar, 0U) << "labels far from the tumour stay in place";
  // Warping and resampling may cost the tumour some voxels, so half of the seed's size is the
  // lower limit.
  EXPECT_GT(tumour, seedVoxels / 2) << "the tumour keeps its label";
}

TEST_F(QuellixRun, ProbabilitiesInfiltrationAndImagesHoldTheirInvariants)
{
  ASSERT_EQ(s_Run.ExitStatus, 0);
  using ShortImageType = itk::Image<unsigned short, 3>;
  using ByteImageType = itk::Image<unsigned char, 3>;
  using FieldType = itk::Image<itk::Vector<float, 3>, 3>;
  const std::string out = s_DataSet + "/output/phantom";

  // The five tissue classes fill exactly what white, gray and CSF filled in the atlas.
  const auto white = Read<ByteImageType>(s_DataSet + "/p_white.mha");
  const auto gray = Read<ByteImageType>(s_DataSet + "/p_gray.mha");
  const auto csf = Read<ByteImageType>(s_DataSet + "/p_csf.mha");
  std::vector<ShortImageType::Pointer> tissue;
  for (int k = 1; k <= 5; ++k)
    tissue.push_back(Read<ShortImageType>(out + "_prob" + std::to_string(k) + ".mha"));
  // The buffers below are read with this one count and the same offset, which relies on the
  // outputs sharing the grid of the atlas.
  const std::size_t count = white->GetPixelContainer()->Size();
  double            worst = 0.0;
  for (std::size_t i = 0; i < count; ++i)
  {
    // The atlas stores probabilities in 8 bits, 255 for 1.0; the outputs use 16 bits, 65535 for
    // 1.0.
    const double healthy =
      (white->GetBufferPointer()[i] + gray->GetBufferPointer()[i] + csf->GetBufferPointer()[i]) / 255.0;
    double sum = 0.0;
    for (const auto & p : tissue)
      sum += p->GetBufferPointer()[i] / 65535.0;
    worst = std::max(worst, std::abs(sum - healthy));
  }
  // A 16-bit value is off by less than 1/65535, about 1.5e-5, so five of them stay below 7.7e-5. A
  // deviation of one 8-bit step, 1/255 or 3.9e-3, fails.
  EXPECT_LT(worst, 1e-4);

  // Infiltration: 1 in the tumour core, falling off outside it.
  const auto seed = Read<ByteImageType>(s_DataSet + "/tumor_seed.mha");
  const auto infiltration = Read<ShortImageType>(out + "_infil.mha");
  const auto labels = Read<ByteImageType>(out + "_warped_labels2.mha");
  double     centre[3] = { 0, 0, 0 };
  std::size_t seedVoxels = 0;
  const auto  size = seed->GetLargestPossibleRegion().GetSize();
  for (std::size_t i = 0; i < count; ++i)
    if (seed->GetBufferPointer()[i])
    {
      // Turns a buffer offset back into x, y and z. With 10 by 20 voxels per slice, offset 431
      // gives x = 1, y = 43 % 20 = 3 and z = 431 / 200 = 2.
      centre[0] += i % size[0];
      centre[1] += (i / size[0]) % size[1];
      centre[2] += i / (size[0] * size[1]);
      ++seedVoxels;
    }
  ASSERT_GT(seedVoxels, 0U);
  double shells[4] = { 0, 0, 0, 0 };
  int    shellCounts[4] = { 0, 0, 0, 0 };
  double core = 0;
  int    coreCount = 0;
  for (std::size_t i = 0; i < count; ++i)
  {
    // The division by seedVoxels gives a double, so the unsigned index is converted before the
    // subtraction and cannot wrap below zero.
    const double dx = i % size[0] - centre[0] / seedVoxels, dy = (i / size[0]) % size[1] - centre[1] / seedVoxels,
                 dz = i / (size[0] * size[1]) - centre[2] / seedVoxels;
    const double r = std::sqrt(dx * dx + dy * dy + dz * dz) * seed->GetSpacing()[0];
    const double v = infiltration->GetBufferPointer()[i] / 65535.0;
    // The core is summed before labels are looked at, because its voxels are tumour and the test
    // below skips those.
    if (r < 4.0)
    {
      core += v;
      ++coreCount;
    }
    // Background and tumour would distort the shell averages; just the remaining tissue shows the
    // fall-off.
    if (labels->GetBufferPointer()[i] == 0 || labels->GetBufferPointer()[i] == 5)
      continue;
    // The shells are r below 14, 14 to 20, 20 to 30 and above 50. A radius of 17 goes to shell 1;
    // one of 40 gives -1 and is left out.
    const int shell = r < 14 ? 0 : r < 20 ? 1 : r < 30 ? 2 : r > 50 ? 3 : -1;
    if (shell >= 0)
    {
      shells[shell] += v;
      ++shellCounts[shell];
    }
  }
  ASSERT_GT(coreCount, 0);
  EXPECT_GT(core / coreCount, 0.95);
  // The averages below divide by these counts.
  for (int k = 0; k < 4; ++k)
    ASSERT_GT(shellCounts[k], 0) << k;
  EXPECT_GT(shells[0] / shellCounts[0], shells[1] / shellCounts[1]);
  EXPECT_GT(shells[1] / shellCounts[1], shells[2] / shellCounts[2]);
  EXPECT_LT(shells[3] / shellCounts[3], 0.02);

  // The infiltration's body forces deform the brain.
  const auto bodyForce = Read<FieldType>(out + "_def2.mha");
  double     largest = 0.0;
  for (std::size_t i = 0; i < count; ++i)
    largest = std::max(largest, static_cast<double>(bodyForce->GetBufferPointer()[i].GetNorm()));
  EXPECT_GT(largest, 0.01);

  // The MR images span 0..4096.
  for (const char * suffix : { "_Gad.mha", "_T1.mha", "_T2.mha", "_FLAIR.mha" })
  {
    const auto image = Read<ShortImageType>(out + suffix);
    // minmax_element returns a pair of pointers into the buffer, first to the smallest value and
    // second to the largest, hence the dereferencing below.
    const auto range = std::minmax_element(image->GetBufferPointer(), image->GetBufferPointer() + count);
    EXPECT_EQ(*range.first, 0) << suffix;
    EXPECT_EQ(*range.second, 4096) << suffix;
  }
}

TEST_F(QuellixRun, ASecondRunRepeatsTheImagesBitForBit)
{
  ASSERT_EQ(s_Run.ExitStatus, 0);
  const std::string   copy = CopyOfDataSet("second_run");
  // The shared run was started without this setting, so the comparison also covers independence
  // from the number of worker threads.
  const CommandResult again = RunCommand(Quellix, { copy + "/params.xml" }, { "ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=1" });
  ASSERT_EQ(again.ExitStatus, 0) << again.StandardError;
  // FLAIR is left out because the params.xml of the copy does not mention it.
  for (const char * suffix : { "_Gad.mha", "_T1.mha", "_T2.mha", "_def1.mha", "_infil.mha", "_enh_prob6.mha" })
  {
    // Compared inside EXPECT_TRUE on purpose: EXPECT_EQ would print both files in full on a
    // difference.
    EXPECT_TRUE(ReadTextFile(s_DataSet + "/output/phantom" + suffix) == ReadTextFile(copy + "/output/copy" + suffix))
      << suffix << " differs";
  }
}

TEST_F(QuellixRun, DataSetFaultsStopWithAMessageNamingTheFile)
{
  struct Case
  {
    const char * name;
    // A plain function pointer, so the lambdas in the table cannot capture anything and get the
    // directory as their argument.
    void (*spoil)(const std::string & directory);
    std::string message;
  };
  const Case cases[] = {
    { "missing_mesh", [](const std::string & d) { std::remove((d + "/mesh.vtk").c_str()); },
      "Cannot read mesh file {}/mesh.vtk: no such file" },
    { "pointless_mesh",
      [](const std::string & d) {
        std::ofstream(d + "/mesh.vtk") << "# vtk DataFile Version 3.0\nempty\nASCII\nDATASET UNSTRUCTURED_GRID\n"
                                          "POINTS 0 float\nCELLS 0 0\nCELL_TYPES 0\n";
      },
      "Cannot read mesh file {}/mesh.vtk: it holds no points" },
    { "not_a_mesh", [](const std::string & d) { std::ofstream(d + "/mesh.vtk") << "hello\n"; },
      "Cannot read mesh file {}/mesh.vtk: not a legacy VTK unstructured grid" },
    { "missing_seed", [](const std::string & d) { std::remove((d + "/tumor_seed.mha").c_str()); },
      "{}/tumor_seed.mha" },
    { "small_gray",
      [](const std::string & d) {
        auto image = itk::Image<unsigned char, 3>::New();
        // Any size other than the label image's will do; 4 x 4 x 4 is small and easy to recognise
        // in the message.
        image->SetRegions(itk::Size<3>{ { 4, 4, 4 } });
        image->Allocate();
        image->FillBuffer(0);
        Write(d + "/p_gray.mha", image.GetPointer());
      },
      "Image grid mismatch: {}/p_gray.mha has size 4 x 4 x 4" },
    { "shifted_seed",
      [](const std::string & d) {
        auto seed = Read<LabelImageType>(d + "/tumor_seed.mha");
        auto origin = seed->GetOrigin();
        // The size stays right and just the origin moves, so this case passes only if the grid
        // check looks at the origin as well.
        origin[1] += 10.0;
        seed->SetOrigin(origin);
        Write(d + "/tumor_seed.mha", seed.GetPointer());
      },
      "Image grid mismatch: {}/tumor_seed.mha has size" },
    { "zero_tensors",
      [](const std::string & d) {
        // The tensor file is read as a plain float volume, which reaches the six stacked
        // components at once.
        auto tensors = Read<itk::Image<float, 3>>(d + "/dti.mha");
        tensors->FillBuffer(0.0f);
        Write(d + "/dti.mha", tensors.GetPointer());
      },
      "The diffusion tensor image {}/dti.mha has no positive mean diffusivity" },
    { "missing_texture", [](const std::string & d) { std::remove((d + "/textures/t2_3.mha").c_str()); },
      "{}/textures/t2_3.mha" },
    { "small_texture",
      [](const std::string & d) {
        auto image = itk::Image<float, 3>::New();
        image->SetRegions(itk::Size<3>{ { 4, 4, 4 } });
        image->Allocate();
        image->FillBuffer(0.0f);
        Write(d + "/textures/gad_6.mha", image.GetPointer());
      },
      "Image grid mismatch: {}/textures/gad_6.mha has size 4 x 4 x 4" },
  };
  for (const Case & c : cases)
  {
    const std::string directory = CopyOfDataSet(c.name);
    c.spoil(directory);
    const CommandResult r = RunCommand(Quellix, { directory + "/params.xml" });
    std::string         expected = c.message;
    // Puts the directory in place of the two characters "{}". Each message in this table has to
    // contain them, because replace throws when find returns npos.
    expected.replace(expected.find("{}"), 2, directory);
    // RunCommand itself reports 127 for a program that did not start and -1 for one ended by a
    // signal, so 255 shows that the program stopped on its own.
    EXPECT_EQ(r.ExitStatus, 255) << c.name;
    EXPECT_NE(r.StandardError.find(expected), std::string::npos) << c.name << ": " << r.StandardError;
    // Nothing of the stages was written.
    EXPECT_FALSE(FileExists(directory + "/output/copy_warped_labels1.mha")) << c.name;
    // The log exists even when loading fails, since it is opened before the inputs are read.
    EXPECT_TRUE(FileExists(directory + "/output/quellix_copy.log")) << c.name;
  }
}

/** quellix on a copy of the data set, started at once, on one worker thread. */
std::future<CommandResult>
RunInBackground(const std::string & directory)
{
  // The directory is captured by value. Callers pass an element of a vector that keeps growing
  // while earlier runs are under way, and a reference into it would dangle after a reallocation.
  // The async policy forces a thread at once; the default policy could postpone the run until
  // get().
  return std::async(std::launch::async, [directory] {
    return RunCommand(Quellix, { directory + "/params.xml" }, { "ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=1" });
  });
}

/** The bytes of a file, and writing them back. */
std::string
Bytes(const std::string & path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void
SetBytes(const std::string & path, const std::string & bytes)
{
  // The temporary stream is destroyed at the end of the statement, so the file is closed before
  // the caller reads it again or starts a run.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

/** Length of a MetaImage header, up to the line that ends it. */
std::size_t
HeaderLength(const std::string & bytes)
{
  // This line closes the header when the voxels sit in the same file; the data begins with the
  // byte after its line break.
  const std::size_t line = bytes.find("ElementDataFile = LOCAL\n");
  EXPECT_NE(line, std::string::npos);
  return line + std::string("ElementDataFile = LOCAL\n").size();
}

/** The header with one key's value replaced. */
void
ReplaceHeaderValue(const std::string & path, const std::string & key, const std::string & value)
{
  // Replaces the text from the key up to, but not including, the line break, so "NDims = 3"
  // becomes "NDims = 1000000" and the lines after it keep their content. The file may change its
  // length, but the voxel bytes do not.
  std::string       bytes = Bytes(path);
  const std::size_t start = bytes.find(key + " = ");
  ASSERT_NE(start, std::string::npos) << key;
  const std::size_t end = bytes.find('\n', start);
  bytes.replace(start, end - start, key + " = " + value);
  SetBytes(path, bytes);
}

/** The voxel data of a MetaImage file damaged in one of the ways a failed
 * copy, a full disk or a hand-edited header leave behind. */
enum class Damage
{
  // Failure messages print the damage as a number, counted from 0 in this order: PayloadCutInHalf
  // is 0 and NotFinite is 9. Inserting an entry shifts the numbers after it.
  PayloadCutInHalf,
  HeaderWithoutData,
  FlippedPayloadBits,
  CompressedSizeTooSmall,
  CompressedSizeTooLarge,
  DataFileElsewhere,
  RawDataCutShort,
  HugeDimensionCount,
  WrappingSizeProduct,
  NotFinite,
};

void
DamageFile(const std::string & path, Damage damage)
{
  // Read once before the damage; the cases that edit a header value read the file again in
  // ReplaceHeaderValue.
  std::string       bytes = Bytes(path);
  const std::size_t header = HeaderLength(bytes);
  const std::size_t payload = bytes.size() - header;
  switch (damage)
  {
    case Damage::PayloadCutInHalf:
      SetBytes(path, bytes.substr(0, header + payload / 2));
      break;
    case Damage::HeaderWithoutData:
      SetBytes(path, bytes.substr(0, header));
      break;
    case Damage::FlippedPayloadBits:
      // Eight bytes a third of the way into the payload. XOR with a non-zero mask changes each of
      // them and the file keeps its length, so the size check passes and the decompression has to
      // notice.
      for (std::size_t i = header + payload / 3; i < header + payload / 3 + 8; ++i)
      {
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
      }
      SetBytes(path, bytes);
      break;
    case Damage::CompressedSizeTooSmall:
      // Half the real size makes the compressed stream end too early, although the bytes are
      // there.
      ReplaceHeaderValue(path, "CompressedDataSize", std::to_string(payload / 2));
      break;
    case Damage::CompressedSizeTooLarge:
      // Twice the real size makes the header promise more bytes than follow, just as a cut file
      // does.
      ReplaceHeaderValue(path, "CompressedDataSize", std::to_string(payload * 2));
      break;
    case Damage::DataFileElsewhere:
      // This file exists beside the image, so opening it succeeds and the fault shows up in its
      // content, which is no compressed stream.
      ReplaceHeaderValue(path, "ElementDataFile", "mesh.vtk");
      break;
    case Damage::RawDataCutShort:
    {
      // Rewritten without compression, then the last voxels cut off.
      auto image = Read<itk::Image<float, 3>>(path);
      // The image is read and written as float whatever its type was, so a byte image such as
      // p_white.mha becomes a raw float file.
      auto writer = itk::ImageFileWriter<itk::Image<float, 3>>::New();
      writer->SetFileName(path);
      writer->SetInput(image);
      writer->SetUseCompression(false);
      writer->Update();
      const std::string raw = Bytes(path);
      // 100 bytes are 25 float voxels; the header still announces the full size.
      SetBytes(path, raw.substr(0, raw.size() - 100));
      break;
    }
    case Damage::HugeDimensionCount:
      ReplaceHeaderValue(path, "NDims", "1000000");
      break;
    case Damage::WrappingSizeProduct:
      // 4294967296 is 2^32, so the product of the first two sizes is 2^64 and wraps to 0 in 64-bit
      // arithmetic. A size check that just multiplied would see an empty image.
      ReplaceHeaderValue(path, "DimSize", "4294967296 4294967296 6");
      break;
    case Damage::NotFinite:
    {
      // Read as float because a byte type has no NaN; the rewritten file is a float image.
      auto image = Read<itk::Image<float, 3>>(path);
      const auto size = image->GetLargestPossibleRegion().GetSize();
      // The middle of slice 1. The messages expected in the table name this voxel as (40, 48, 1),
      // so they depend on the size of the small phantom.
      image->SetPixel({ { static_cast<long>(size[0] / 2), static_cast<long>(size[1] / 2), 1 } },
                      std::numeric_limits<float>::quiet_NaN());
      Write(path, image.GetPointer());
      break;
    }
  }
}

TEST_F(QuellixRun, DamagedInputFilesStopWithAMessageNamingTheFile)
{
  ASSERT_EQ(s_Run.ExitStatus, 0);
  struct Case
  {
    const char * file;
    Damage       damage;
    std::string  message;
  };
  // Parts of messages shared by several cases. They hold no path, so the file name is checked
  // separately below.
  const std::string cut = "follow (the file is cut short)";
  const std::string incomplete = "before the stream is complete";
  const Case        cases[] = {
    { "labels.mha", Damage::PayloadCutInHalf, cut },
    { "dti.mha", Damage::PayloadCutInHalf, cut },
    { "p_csf.mha", Damage::PayloadCutInHalf, cut },
    { "textures/t2_4.mha", Damage::PayloadCutInHalf, cut },
    { "labels.mha", Damage::HeaderWithoutData, "its header announces CompressedDataSize = " },
    { "dti.mha", Damage::HeaderWithoutData, "its header announces CompressedDataSize = " },
    { "p_white.mha", Damage::FlippedPayloadBits, "its compressed voxel data is corrupt" },
    { "textures/gad_6.mha", Damage::FlippedPayloadBits, "its compressed voxel data is corrupt" },
    { "p_gray.mha", Damage::CompressedSizeTooSmall, incomplete },
    { "textures/t1_bg.mha", Damage::CompressedSizeTooLarge, cut },
    { "p_vessel.mha", Damage::DataFileElsewhere, "its compressed voxel data is corrupt" },
    { "p_white.mha", Damage::RawDataCutShort, cut },
    { "dti.mha", Damage::RawDataCutShort, cut },
    { "textures/t1_3.mha", Damage::RawDataCutShort, cut },
    { "p_white.mha", Damage::HugeDimensionCount, "Invalid MetaImage header in {}: NDims = \"1000000\" is not a dimension count" },
    { "dti.mha", Damage::WrappingSizeProduct, "describes more voxel data than any file can hold" },
    { "p_gray.mha", Damage::NotFinite, "Invalid voxel values in {}: voxel (40, 48, 1) holds nan" },
    { "dti.mha", Damage::NotFinite, "Invalid voxel values in {}: voxel (40, 48, 1) holds nan" },
    { "textures/t2_bg.mha", Damage::NotFinite, "Invalid voxel values in {}: voxel (40, 48, 1) holds nan" },
  };
  // The runs stop at loading: they go side by side, one worker thread each.
  std::vector<std::string>                directories;
  std::vector<std::future<CommandResult>> runs;
  for (const Case & c : cases)
  {
    // Named by index because files and kinds of damage recur in the table. FreshDirectory empties
    // a folder that already exists, so a repeated name would wipe the input of a run still going
    // on.
    directories.push_back(CopyOfDataSet("damaged_" + std::to_string(directories.size())));
    // The damage has to be complete before the run starts on the next line.
    DamageFile(directories.back() + "/" + c.file, c.damage);
    runs.push_back(RunInBackground(directories.back()));
  }
  for (std::size_t k = 0; k < runs.size(); ++k)
  {
    const Case &        c = cases[k];
    const std::string & directory = directories[k];
    const std::string   file = directory + "/" + c.file;
    // get() waits for the run and may be called once per future. The three containers share the
    // index k.
    const CommandResult r = runs[k].get();
    std::string         expected = c.message;
    // Here the placeholder stands for the whole path of the damaged file, not for the directory as
    // in the other tables, and some messages have none.
    if (expected.find("{}") != std::string::npos)
    {
      expected.replace(expected.find("{}"), 2, file);
    }
    const std::string what = std::string(c.file) + " damage " + std::to_string(static_cast<int>(c.damage));
    EXPECT_EQ(r.ExitStatus, 255) << what << ": " << r.StandardError;
    // Covers the messages without a placeholder: they too have to name the damaged file.
    EXPECT_NE(r.StandardError.find(file), std::string::npos) << what << ": " << r.StandardError;
    EXPECT_NE(r.StandardError.find(expected), std::string::npos) << what << ": " << r.StandardError;
    // One line, and none of the toolkit's complaints on the way.
    EXPECT_EQ(std::count(r.StandardError.begin(), r.StandardError.end(), '\n'), 1) << what << ": " << r.StandardError;
    // Whatever the finished stages wrote is what the intact data set gives.
    for (const char * suffix : { "_warped_labels1.mha", "_def1.mha", "_modified_dti.mha", "_infil.mha", "_prob1.mha",
                                 "_enh_prob6.mha" })
    {
      // Some faults are met only after stages have finished, so these outputs may or may not
      // exist; when they do, they must match.
      const std::string written = directory + "/output/copy" + suffix;
      if (FileExists(written))
      {
        EXPECT_TRUE(Bytes(written) == Bytes(s_DataSet + "/output/phantom" + suffix)) << what << suffix;
      }
    }
    EXPECT_FALSE(FileExists(directory + "/output/copy_T1.mha")) << what;
  }
}

/** Rewrites a mesh file in the binary legacy format with one point moved to x. */
void
SetMeshPoint(const std::string & path, vtkIdType point, double x)
{
  auto reader = vtkSmartPointer<vtkUnstructuredGridReader>::New();
  reader->SetFileName(path.c_str());
  reader->Update();
  // The reader owns this mesh, so it must live until the writer is done.
  vtkUnstructuredGrid * mesh = reader->GetOutput();
  double                p[3];
  // Fetches all three coordinates because SetPoint takes a whole point; y and z go back unchanged.
  mesh->GetPoints()->GetPoint(point, p);
  p[0] = x;
  mesh->GetPoints()->SetPoint(point, p);
  auto writer = vtkSmartPointer<vtkUnstructuredGridWriter>::New();
  writer->SetFileName(path.c_str());
  writer->SetInputData(mesh);
  // Binary is needed to carry NaN and infinity; the text format cannot hold them.
  writer->SetFileTypeToBinary();
  writer->Write();
}

TEST_F(QuellixRun, DamagedMeshesAndEmptySeedsStopWithAMessageNamingTheFile)
{
  ASSERT_EQ(s_Run.ExitStatus, 0);
  struct Case
  {
    const char * name;
    void (*spoil)(const std::string & directory);
    std::string message;
  };
  const Case cases[] = {
    { "nan_point", [](const std::string & d) { SetMeshPoint(d + "/mesh.vtk", 5, std::nan("")); },
      "Invalid mesh file {}/mesh.vtk: point 5 has the coordinates (nan, " },
    { "infinite_point",
      [](const std::string & d) { SetMeshPoint(d + "/mesh.vtk", 0, -std::numeric_limits<double>::infinity()); },
      "Invalid mesh file {}/mesh.vtk: point 0 has the coordinates (-inf, " },
    // The text format cannot spell them: the reader stops there.
    { "nan_text",
      [](const std::string & d) {
        std::string       mesh = Bytes(d + "/mesh.vtk");
        // The first character after the POINTS line. The next statement replaces everything up to
        // the following blank, which is the x coordinate of point 0.
        const std::size_t points = mesh.find('\n', mesh.find("POINTS ")) + 1;
        mesh.replace(points, mesh.find(' ', points) - points, "nan");
        SetBytes(d + "/mesh.vtk", mesh);
      },
      "Cannot read mesh file {}/mesh.vtk: Error reading ascii data" },
    { "cut_points",
      [](const std::string & d) {
        const std::string mesh = Bytes(d + "/mesh.vtk");
        // Stops 2000 characters after the POINTS keyword, in the middle of the coordinates and
        // before any cell.
        SetBytes(d + "/mesh.vtk", mesh.substr(0, mesh.find("POINTS ") + 2000));
      },
      "Cannot read mesh file {}/mesh.vtk: Error reading ascii data" },
    { "binary_garbage",
      [](const std::string & d) {
        // The header announces 2721 points of three 4-byte floats, 32652 bytes, but just 3000
        // follow.
        std::string garbage = "# vtk DataFile Version 5.1\nvtk output\nBINARY\nDATASET UNSTRUCTURED_GRID\nPOINTS 2721 float\n";
        for (int i = 0; i < 3000; ++i)
        {
          garbage += static_cast<char>((i * 7919) % 251);
        }
        SetBytes(d + "/mesh.vtk", garbage);
      },
      "Cannot read mesh file {}/mesh.vtk: Error reading binary data" },
    { "empty_seed",
      [](const std::string & d) {
        auto seed = Read<LabelImageType>(d + "/tumor_seed.mha");
        seed->FillBuffer(0);
        Write(d + "/tumor_seed.mha", seed.GetPointer());
      },
      "The tumor seed image {}/tumor_seed.mha has no non-zero voxel" },
    { "tensor_depth",
      [](const std::string & d) {
        auto image = itk::Image<float, 3>::New();
        // Seven slices cannot be divided into six equal component blocks.
        image->SetRegions(itk::Size<3>{ { 4, 4, 7 } });
        image->Allocate();
        image->FillBuffer(1.0f);
        Write(d + "/dti.mha", image.GetPointer());
      },
      "Cannot read diffusion tensor file {}/dti.mha: Z-axis dimension not a multiple of 6" },
  };
  std::vector<std::string>                directories;
  std::vector<std::future<CommandResult>> runs;
  for (const Case & c : cases)
  {
    // The case names serve as folder names here and have to differ from each other.
    directories.push_back(CopyOfDataSet(c.name));
    c.spoil(directories.back());
    runs.push_back(RunInBackground(directories.back()));
  }
  for (std::size_t k = 0; k < runs.size(); ++k)
  {
    const Case &        c = cases[k];
    const std::string & directory = directories[k];
    const CommandResult r = runs[k].get();
    std::string         expected = c.message;
    expected.replace(expected.find("{}"), 2, directory);
    EXPECT_EQ(r.ExitStatus, 255) << c.name;
    EXPECT_NE(r.StandardError.find(expected), std::string::npos) << c.name << ": " << r.StandardError;
    // Standard error holds one line, so the message is not accompanied by complaints of the VTK or
    // ITK readers.
    EXPECT_EQ(std::count(r.StandardError.begin(), r.StandardError.end(), '\n'), 1) << c.name << ": " << r.StandardError;
    EXPECT_FALSE(FileExists(directory + "/output/copy_warped_labels1.mha")) << c.name;
  }
}

TEST_F(QuellixRun, UnexpectedLabelsAreListedForTheFirstVoxelsAndThenSummed)
{
  ASSERT_EQ(s_Run.ExitStatus, 0);
  const std::string directory = CopyOfDataSet("label_255");
  auto              labels = Read<LabelImageType>(directory + "/labels.mha");
  unsigned char *   buffer = labels->GetBufferPointer();
  const std::size_t count = labels->GetPixelContainer()->Size();
  std::size_t       marked = 0;
  for (std::size_t i = 0; i < count; ++i)
  {
    if (buffer[i] == 0)
    {
      // Alternates between the two values, starting with 255, so the first two warnings are known.
      // Afterwards marked holds the number of changed voxels.
      buffer[i] = (marked++ % 2 == 0) ? 255 : 7;
    }
  }
  Write(directory + "/labels.mha", labels.GetPointer());
  // Only the label preparation is wanted: zero iterations keep the run short.
  std::string params = ReadTextFile(directory + "/params.xml");
  // Replacing zero characters inserts the text in front of the closing tag.
  params.replace(params.find("</tumor-simulation-parameters>"), 0,
                 "<deformation-iterations>0</deformation-iterations>\n<infiltration-iterations>1</infiltration-iterations>\n"
                 "<infiltration-early-time>-1</infiltration-early-time>\n<infiltration-body-force-iterations>0</infiltration-body-force-iterations>\n");
  SetBytes(directory + "/params.xml", params);
  // The exit status is not looked at; the test is about the log.
  RunCommand(Quellix, { directory + "/params.xml" });
  const std::string log = ReadTextFile(directory + "/output/quellix_copy.log");
  std::size_t       lines = 0;
  // The blank after "value" keeps the summary line, which says "values", out of the count.
  for (std::size_t at = log.find(">->->- WARNING: read label value "); at != std::string::npos;
       at = log.find(">->->- WARNING: read label value ", at + 1))
  {
    ++lines;
  }
  EXPECT_EQ(lines, 10U);
  EXPECT_NE(log.find(">->->- WARNING: read label value 255\n>->->- WARNING: read label value 7\n"), std::string::npos);
  // The ten voxels listed one by one are subtracted: 1000 marked voxels would give 990 further
  // voxels and 1000 in all.
  EXPECT_NE(log.find(">->->- WARNING: read label values of 5 or more in " + std::to_string(marked - 10) +
                     " further voxels (" + std::to_string(marked) + " in all; values seen: 7, 255)\n"),
            std::string::npos)
    << log.substr(0, 3000);
}

} // namespace

namespace
{
// Splits at line breaks and keeps empty lines; a final line break adds no extra entry. "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string>
Lines(const std::string & text)
{
  std::vector<std::string> lines;
  std::size_t              start = 0;
  while (start < text.size())
  {
    const std::size_t end = text.find('\n', start);
    // Without a further line break end is npos, and the huge count that results is cut to the rest
    // of the text by substr.
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

std::vector<std::string>
DirectoryEntries(const std::string & directory)
{
  std::vector<std::string> names;
  // The -A option lists names that begin with a dot but leaves out "." and "..". The callers look
  // for such names as the sign of a partial file.
  const CommandResult      listing = RunCommand("/bin/ls", { "-A", directory });
  for (const std::string & name : Lines(listing.StandardOutput))
  {
    names.push_back(name);
  }
  return names;
}

TEST_F(QuellixRun, WritesItsTimingsTableAndLeavesNoPartialFiles)
{
  ASSERT_EQ(s_Run.ExitStatus, 0);
  const std::vector<std::string> rows = Lines(ReadTextFile(s_DataSet + "/output/phantom_timings.tsv"));
  const char * stages[] = { "startup",      "loading",       "mass_effect",          "tensors", "infiltration",
                            "probabilities", "contrast_enhancement", "mr_synthesis", "total" };
  // One heading and nine rows; checked first because the loop below indexes rows up to 9.
  ASSERT_EQ(rows.size(), 10U);
  EXPECT_EQ(rows[0], "stage\twall_seconds\tcpu_seconds\tpeak_rss_mb");
  double previousPeak = 0.0;
  for (unsigned k = 0; k < 9; ++k)
  {
    // The format reads at most 63 characters, which leaves room for the terminating zero.
    char   name[64];
    double wall = -1, cpu = -1, peak = -1;
    int    wallDecimals = 0, cpuDecimals = 0, peakDecimals = 0;
    // The number of digits after each point: 3, 3 and 1.
    const std::string & row = rows[k + 1];
    // The name pattern stops at a tab, and the result 4 proves that all the columns were
    // converted.
    ASSERT_EQ(std::sscanf(row.c_str(), "%63[^\t]\t%lf\t%lf\t%lf", name, &wall, &cpu, &peak), 4) << row;
    EXPECT_EQ(std::string(name), stages[k]);
    // Walks from tab to tab through the three numeric columns. The last one has no tab behind it,
    // so next is npos and the value reaches to the end of the row; "0.125" has 5 - 1 - 1 = 3
    // decimals.
    std::size_t field = row.find('\t');
    for (int * decimals : { &wallDecimals, &cpuDecimals, &peakDecimals })
    {
      const std::size_t next = row.find('\t', field + 1);
      const std::string value = row.substr(field + 1, next == std::string::npos ? next : next - field - 1);
      *decimals = static_cast<int>(value.size() - value.find('.') - 1);
      field = next;
    }
    EXPECT_EQ(wallDecimals, 3) << row;
    EXPECT_EQ(cpuDecimals, 3) << row;
    EXPECT_EQ(peakDecimals, 1) << row;
    EXPECT_GE(wall, 0.0) << row;
    EXPECT_GE(cpu, 0.0) << row;
    EXPECT_GE(peak, previousPeak) << "the peak so far cannot fall: " << row;
    previousPeak = peak;
  }
  for (const std::string & name : DirectoryEntries(s_DataSet + "/output"))
  {
    EXPECT_NE(name[0], '.') << "partial file left behind: " << name;
  }
}

/** A small file system for the outputs: mounting needs root, so the test is
 * skipped elsewhere. */
class SmallFileSystem
{
public:
  // Mounts a tmpfs of the given size over the directory, which therefore must exist. A failure is
  // kept instead of reported, so that the test can decide to skip.
  SmallFileSystem(const std::string & directory, const std::string & size)
    : m_Directory(directory)
  {
    const CommandResult mount = RunCommand("/bin/mount", { "-t", "tmpfs", "-o", "size=" + size, "tmpfs", directory });
    m_Mounted = mount.ExitStatus == 0;
    m_Error = mount.StandardError;
  }
  // Unmounting in the destructor also covers an early return from the test. It happens at the end
  // of each loop pass, before FreshDirectory's folders are removed when the program ends, since a
  // mount point cannot be deleted.
  ~SmallFileSystem()
  {
    if (m_Mounted)
    {
      RunCommand("/bin/umount", { m_Directory });
    }
  }
  bool                Mounted() const { return m_Mounted; }
  const std::string & Error() const { return m_Error; }

private:
  std::string m_Directory;
  bool        m_Mounted{ false };
  std::string m_Error;
};

TEST_F(QuellixRun, AFullDiskFailsTheRunAndLeavesNoCutShortOutput)
{
  ASSERT_EQ(s_Run.ExitStatus, 0);
  if (::geteuid() != 0)
  {
    GTEST_SKIP() << "mounting a small file system needs root";
  }
  // 5 MB fill up at the first displacement field, 12 MB at the tensor file,
  // which is written while the infiltration runs.
  for (const char * size : { "5m", "12m" })
  {
    const std::string     directory = FreshDirectory(std::string("full_disk_") + size);
    const SmallFileSystem disk(directory, size);
    if (!disk.Mounted())
    {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.Error();
    }
    {
      // The block closes the stream, so the parameters are written out before the program reads
      // them. Input and seed come from the shared data set, which leaves the small file system to
      // this file and the outputs. The dataset name is the shared run's, so equal file names can
      // be compared.
      std::ofstream params(directory + "/params.xml");
      params << "<?xml version=\"1.0\"?>\n<tumor-simulation-parameters>\n<dataset-name>phantom</dataset-name>\n"
             << "<input-directory>" << s_DataSet << "</input-directory>\n<output-directory>" << directory
             << "/output</output-directory>\n<deformation-seed>" << s_DataSet
             << "/tumor_seed.mha</deformation-seed>\n</tumor-simulation-parameters>\n";
    }
    const CommandResult r = RunCommand(Quellix, { directory + "/params.xml" });
    EXPECT_EQ(r.ExitStatus, 255) << size;
    // Ends before the suffix, because which output meets the full disk depends on the size.
    const std::string failure = "Exception: Cannot write " + directory + "/output/phantom_";
    EXPECT_NE(r.StandardError.find(failure), std::string::npos) << size << ": " << r.StandardError;
    EXPECT_NE(r.StandardError.find(": No space left on device ("), std::string::npos) << r.StandardError;
    EXPECT_EQ(ReadTextFile(directory + "/output/quellix_phantom.log").find("All simulation processes took"),
              std::string::npos)
      << size;
    EXPECT_FALSE(FileExists(directory + "/output/phantom_timings.tsv")) << size;
    // Whatever carries an output's name is the complete file of the normal run.
    unsigned images = 0;
    for (const std::string & name : DirectoryEntries(directory + "/output"))
    {
      // Output is written under a name starting with a dot until it is complete, so such a name
      // would be the rest of an interrupted write.
      EXPECT_NE(name[0], '.') << "partial file left behind: " << name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".mha") == 0)
      {
        ++images;
        EXPECT_TRUE(ReadTextFile(directory + "/output/" + name) == ReadTextFile(s_DataSet + "/output/" + name))
          << name << " differs from the complete run's";
      }
    }
    // At least one image must have been finished, otherwise the comparison above would have had
    // nothing to check.
    EXPECT_GE(images, 1U) << size;
    // The list of stage outputs has 24 images. One is FLAIR, which this params.xml does not
    // mention, so 23 would mean that nothing was stopped.
    EXPECT_LT(images, 23U) << size;
  }
}
} // namespace
