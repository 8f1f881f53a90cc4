// Shared building blocks of data sets on small fixtures: the tissue tensor mixture,
// the seed placer's midline and given centre, and the layout writer's parameter file.
#include "dataset/DataSetWriter.h"
#include "dataset/PhantomGrid.h"
#include "dataset/TissueTensorMixture.h"
#include "dataset/TumorSeedPlacer.h"
#include "xmlio/ParameterFile.h"

#include <vnl/algo/vnl_symmetric_eigensystem.h>
#include <vnl/vnl_matrix_fixed.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
// Builds a pure white-matter tensor and takes it apart again through its eigenvalues, comparing
// mean diffusivity, anisotropy and main axis with what went in.
TEST(DataSetTissueTensorMixture, WhiteMatterIsProlateAlongItsFibreWithTheGivenAnisotropy)
{
  const Vec3 fibre = Vec3(1.0, 2.0, -0.5).Normalized();
  for (const double fa : { 0.54, 0.64, 0.74 })
  {
    double tensor[6];
    // The array starts uninitialised, so Isotropic must come first, here with zero weights, to
    // give AddWhite something to add to.
    TissueTensorMixture::Isotropic(0.0, 0.0, 0.0, tensor);
    TissueTensorMixture::AddWhite(1.0, 0.0, fibre, fa, tensor);
    vnl_matrix_fixed<double, 3, 3> m;
    // The six values are the upper triangle row by row: xx, xy, xz, yy, yz, zz.
    m(0, 0) = tensor[0];
    m(0, 1) = m(1, 0) = tensor[1];
    m(0, 2) = m(2, 0) = tensor[2];
    m(1, 1) = tensor[3];
    m(1, 2) = m(2, 1) = tensor[4];
    m(2, 2) = tensor[5];
    const vnl_symmetric_eigensystem<double> eigen(m.as_ref());
    // The eigenvalues come in ascending order, so index 2 is the largest and column 2 of V is its
    // direction.
    const double                            l1 = eigen.D(2, 2), l2 = eigen.D(1, 1), l3 = eigen.D(0, 0);
    const double                            md = (l1 + l2 + l3) / 3.0;
    // The usual fractional anisotropy. Eigenvalues 2, 1 and 1 have the mean 4/3 and squared
    // deviations summing to 2/3, which gives sqrt(1.5 * (2/3) / 6), about 0.41.
    const double computedFa = std::sqrt(1.5 * ((l1 - md) * (l1 - md) + (l2 - md) * (l2 - md) + (l3 - md) * (l3 - md)) /
                                        (l1 * l1 + l2 * l2 + l3 * l3));
    EXPECT_NEAR(md, TissueTensorMixture::WhiteDiffusivity, 1e-12);
    EXPECT_NEAR(computedFa, fa, 1e-9);
    // Two equal smaller eigenvalues make the tensor prolate.
    EXPECT_NEAR(l2, l3, 1e-12);
    const Vec3 axis(eigen.V(0, 2), eigen.V(1, 2), eigen.V(2, 2));
    // An eigenvector may point either way along its axis, so the sign of the product is dropped.
    EXPECT_NEAR(std::fabs(axis.Dot(fibre)), 1.0, 1e-9);
  }
  // Half gray matter, half CSF: isotropic at the mean of the two diffusivities.
  double tensor[6];
  TissueTensorMixture::Isotropic(0.5, 0.5, 0.0, tensor);
  EXPECT_DOUBLE_EQ(tensor[0], 0.5 * (TissueTensorMixture::GrayDiffusivity + TissueTensorMixture::CsfDiffusivity));
  EXPECT_EQ(tensor[1], 0.0);
  EXPECT_EQ(tensor[5], tensor[0]);
}

TEST(DataSetTumorSeedPlacer, HemispheresSplitAtTheMidlineAndAGivenCentreMustBeInTheBrain)
{
  // White matter within 26 mm of the plane x = 30, the midline of the fixture, gray
  // matter elsewhere, on a 2 mm grid: only the midline keeps seeds off x = 30.
  const PhantomGrid grid(PhantomGrid::SizeType { { 64, 32, 32 } }, 2.0);
  auto              labels = grid.CreateImage<unsigned char>(2);
  for (unsigned z = 0; z < 32; ++z)
    for (unsigned y = 0; y < 32; ++y)
      for (unsigned x = 0; x < 64; ++x)
      {
        const Vec3   p = grid.GetPoint(x, y, z);
        const double side = std::fabs(p.x - 30.0);
        // Label 1 is white matter and 2 is gray matter.
        labels->GetBufferPointer()[grid.GetOffset(x, y, z)] =
          side < 26.0 && std::fabs(p.y) < 20.0 && std::fabs(p.z) < 20.0 ? 1 : 2;
      }
  // Several seeds are tried because a single random position could keep clear of the midline by
  // luck.
  for (const uint32_t seed : { 1u, 2u, 3u, 4u })
  {
    auto placer = TumorSeedPlacer::New();
    placer->SetLabelImage(labels);
    placer->SetRadius(6.0);
    placer->SetMidline(30.0);
    placer->SetRandomSeed(seed);
    placer->Update();
    // A radius of 6 mm plus 2 mm of clearance keeps the centre at least 8 mm from the midline. The
    // same margin from the edge of the white matter, 26 mm out, leaves at most 18 mm.
    const double offset = std::fabs(placer->GetCentre().x - 30.0);
    EXPECT_GE(offset, 8.0); // the ball and its clearance stay in one hemisphere
    EXPECT_LE(offset, 26.0 - 8.0);
  }
  // No midline or random seed is set here. The centre lies 16 mm from x = 30, inside the white
  // matter, and must be kept exactly as given.
  auto given = TumorSeedPlacer::New();
  given->SetLabelImage(labels);
  given->SetRadius(4.0);
  given->SetCentre(Vec3(46.0, 2.0, -2.0));
  given->Update();
  EXPECT_EQ(given->GetCentre().x, 46.0);
  // The temporary array lives until the end of the whole expression, long enough for the point to
  // copy its three numbers.
  EXPECT_EQ(given->GetOutput()->GetPixel(labels->TransformPhysicalPointToIndex(
              itk::Point<double, 3>(std::array<double, 3> { { 46.0, 2.0, -2.0 } }.data()))),
            1);
  auto outside = TumorSeedPlacer::New();
  outside->SetLabelImage(labels);
  outside->SetCentre(Vec3(500.0, 0.0, 0.0));
  try
  {
    outside->Update();
    FAIL() << "a centre outside the image was accepted";
  }
  catch (const itk::ExceptionObject & e)
  {
    // Looks for the part of the description that holds both the refused position and the reason.
    EXPECT_NE(std::string(e.GetDescription()).find("(500, 0, 0) mm is outside the brain (outside the image"),
              std::string::npos)
      << e.GetDescription();
  }
}

TEST(DataSetWriter, ParameterFileNamesTheFinalPlaceWhileFilesGoIntoTheFolder)
{
  // The process id keeps test runs going on at the same time out of each other's folder.
  const fs::path folder = fs::temp_directory_path() / ("quellix-dataset-writer-" + std::to_string(getpid()));
  fs::remove_all(folder);
  auto writer = DataSetWriter::New();
  writer->SetFolder(folder.string());
  // The root is just text for the parameter file and need not exist on this machine. Its closing
  // slash must not lead to doubled ones: the paths below read /data/case7 and /data/case7/output.
  writer->SetRoot("/data/case7/");
  writer->CreateFolders();
  EXPECT_TRUE(fs::is_directory(folder / "textures"));
  writer->WriteParameterFile("case7", DuzidIdeulationParameters::New());
  // Reads the file back through the parser, so the test covers the stored values and not their XML
  // layout.
  const auto parameters = ReadParameterFile((folder / "params.xml").string().c_str());
  ASSERT_TRUE(parameters);
  EXPECT_EQ(parameters->GetDatasetName(), "case7");
  EXPECT_EQ(parameters->GetInputDirectory(), "/data/case7");
  EXPECT_EQ(parameters->GetOutputDirectory(), "/data/case7/output");
  EXPECT_EQ(parameters->GetDeformationSeedFileName(), "/data/case7/tumor_seed.mha");

  // A failed write names the file.
  const PhantomGrid grid(PhantomGrid::SizeType { { 4, 4, 4 } }, 1.0);
  const auto        image = grid.CreateImage<unsigned char>(1);
  try
  {
    writer->Write({ writer->MakeJob(image.GetPointer(), "missing-folder/labels.mha") });
    // Unlike FAIL, this does not leave the test, so the folder is still removed at the end.
    ADD_FAILURE() << "writing into a missing folder succeeded";
  }
  catch (const itk::ExceptionObject & e)
  {
    EXPECT_NE(std::string(e.GetDescription()).find("Cannot write " + (folder / "missing-folder/labels.mha").string()),
              std::string::npos);
  }
  fs::remove_all(folder);
}
} // namespace
