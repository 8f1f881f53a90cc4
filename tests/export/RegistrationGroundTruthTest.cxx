// Composition, inversion and landmarks of the registration ground truth, on
// small analytic fields.
#include "export/RegistrationGroundTruth.h"
#include "simulation/ImageWarping.h"

#include <gtest/gtest.h>
#include <itkImageFileReader.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <sstream>

namespace
{
using FieldType = RegistrationGroundTruth::FieldType;
using LabelImageType = RegistrationGroundTruth::LabelImageType;
using ImageType = itk::Image<float, 3>;

// Images from here share one geometry, so a voxel index made for one is valid in another of the
// same n. The unequal spacings and off-zero origin expose code that mixes voxels with millimetres
// or drops the origin. With n = 24 the voxel centres span x -12 to 11, y 4 to 38.5 and z -20 to
// 26.
template<class TImage>
typename TImage::Pointer
OnGrid(unsigned n = 24)
{
  auto image = TImage::New();
  image->SetRegions(typename TImage::SizeType { { n, n, n } });
  const double spacing[3] = { 1.0, 1.5, 2.0 };
  const double origin[3] = { -12.0, 4.0, -20.0 };
  image->SetSpacing(spacing);
  image->SetOrigin(origin);
  // Allocate leaves the buffer uninitialised, so a caller has to write each voxel before reading
  // it.
  image->Allocate();
  return image;
}

/** A smooth field of a physical point, filled on the grid. */
template<class F>
FieldType::Pointer
Field(F f)
{
  auto field = OnGrid<FieldType>();
  for (itk::ImageRegionIteratorWithIndex<FieldType> it(field, field->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
  {
    // f receives the physical point in millimetres, not the index, so a field's shape does not
    // depend on the voxel spacing.
    itk::Point<double, 3> p;
    field->TransformIndexToPhysicalPoint(it.GetIndex(), p);
    it.Set(f(p));
  }
  return field;
}

/** A bump of up to 'amplitude' mm along 'axis' centred at the grid's centre. */
FieldType::Pointer
Bump(unsigned axis, double amplitude)
{
  return Field(
    [=](const itk::Point<double, 3> & p)
    {
      // Index 11.5 on each axis, halfway between voxels: -12 + 11.5 * 1.0 = -0.5, 4 + 11.5 * 1.5 =
      // 21.25, -20 + 11.5 * 2.0 = 3. No voxel sits on the peak; the nearest have r2 = 0.25 +
      // 0.5625 + 1 = 1.8125 and reach about 97% of the amplitude.
      const double c[3] = { -0.5, 21.25, 3.0 };
      double       r2 = 0.0;
      for (unsigned j = 0; j < 3; ++j)
      {
        r2 += (p[j] - c[j]) * (p[j] - c[j]);
      }
      itk::Vector<float, 3> v;
      v.Fill(0.0f);
      v[axis] = static_cast<float>(amplitude * std::exp(-r2 / 60.0));
      return v;
    });
}

/** Warping twice, as the run does, equals warping once by the composed field;
 * the other order of composition would not (the fields do not commute). */
TEST(RegistrationGroundTruth, WarpingByTheComposedFieldEqualsWarpingByOneFieldThenTheOther)
{
  const auto first = Bump(0, 3.0);
  const auto second = Bump(1, -4.0);
  auto       image = OnGrid<ImageType>();
  for (itk::ImageRegionIteratorWithIndex<ImageType> it(image, image->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
  {
    itk::Point<double, 3> p;
    image->TransformIndexToPhysicalPoint(it.GetIndex(), p);
    // The intensity varies along all three axes, so a displacement error on any of them changes
    // the warped value.
    it.Set(static_cast<float>(100.0 + 3.0 * p[0] + 2.0 * p[1] - p[2] + 0.05 * p[0] * p[1]));
  }
  const auto twice = WarpLinear<ImageType>(WarpLinear<ImageType>(image, first), second);
  const auto once = WarpLinear<ImageType>(image, RegistrationGroundTruth::Compose(first, second));
  const auto swapped = WarpLinear<ImageType>(image, RegistrationGroundTruth::Compose(second, first));

  double largest = 0.0, largestSwapped = 0.0;
  for (itk::ImageRegionConstIteratorWithIndex<ImageType> it(twice, twice->GetLargestPossibleRegion()); !it.IsAtEnd();
       ++it)
  {
    const auto i = it.GetIndex();
    // Only indices 4 to 19 are compared. The bumps move a point by at most 3 mm in x, which is 3
    // voxels, and 4 mm in y, about 2.7 voxels, so samples taken from these voxels stay on the grid
    // and border handling does not enter the result.
    if (i[0] < 4 || i[1] < 4 || i[2] < 4 || i[0] > 19 || i[1] > 19 || i[2] > 19)
    {
      continue;
    }
    largest = std::max(largest, std::abs(double(it.Get()) - once->GetPixel(i)));
    largestSwapped = std::max(largestSwapped, std::abs(double(it.Get()) - swapped->GetPixel(i)));
  }
  // A linear image is interpolated exactly; the product term leaves a trace.
  EXPECT_LT(largest, 0.05);
  // This is the control: were the swapped order to match as well, the small difference above would
  // not show that the order of Compose's arguments matters.
  EXPECT_GT(largestSwapped, 1.0);
}

TEST(RegistrationGroundTruth, TheInverseUndoesTheFieldAndAZeroFieldIsItsOwnInverse)
{
  const auto field = RegistrationGroundTruth::Compose(Bump(0, 3.0), Bump(2, 2.5));
  // The bumps are perpendicular, so their sum cannot exceed sqrt(3² + 2.5²), about 3.9 mm.
  // Off-centre voxels and the shift between the composed bumps lower that, hence the range 3.0 to
  // 4.0.
  EXPECT_NEAR(RegistrationGroundTruth::LargestDisplacement(field), 3.5, 0.5);
  const auto inverse = RegistrationGroundTruth::Invert(field);
  EXPECT_LT(RegistrationGroundTruth::InverseResidual(field, inverse), 0.01);
  // The negated field is no inverse of a non-uniform field.
  const auto negated = Field(
    [&](const itk::Point<double, 3> & p)
    {
      itk::Index<3> i;
      field->TransformPhysicalPointToIndex(p, i);
      return -field->GetPixel(i);
    });
  // Shows that the residual can tell a wrong inverse from a right one, which gives the 0.01 bound
  // above its meaning.
  EXPECT_GT(RegistrationGroundTruth::InverseResidual(field, negated), 0.2);

  auto zero = OnGrid<FieldType>();
  // Needed because OnGrid leaves the vectors unset.
  zero->FillBuffer(itk::Vector<float, 3>(0.0f));
  EXPECT_EQ(RegistrationGroundTruth::LargestDisplacement(RegistrationGroundTruth::Invert(zero)), 0.0);
}

/** Brain: a block of tissue; tumour: a ball in it (label 5). */
class Landmarks : public ::testing::Test
{
protected:
  void SetUp() override
  {
    healthy = OnGrid<LabelImageType>();
    tumour = OnGrid<LabelImageType>();
    for (itk::ImageRegionIteratorWithIndex<LabelImageType> it(healthy, healthy->GetLargestPossibleRegion());
         !it.IsAtEnd();
         ++it)
    {
      const auto          i = it.GetIndex();
      // Indices 2 to 21 are tissue, which leaves a rim of background two voxels wide on every
      // side.
      const bool          brain = i[0] >= 2 && i[1] >= 2 && i[2] >= 2 && i[0] <= 21 && i[1] <= 21 && i[2] <= 21;
      // Labels 1 to 3 alternate in diagonal stripes; at i = j = 12, 1 + 24 % 3 gives 1.
      const unsigned char tissue = brain ? static_cast<unsigned char>(1 + (i[0] + i[1]) % 3) : 0;
      it.Set(tissue);
      // Squared distance in mm² from voxel (12, 12, 12): 2.25 and 4.0 are the squared y and z
      // spacings. The strict limit of 16 below makes a 4 mm ball reaching 3 voxels in x, 2 in y
      // and 1 in z.
      const double r2 =
        (i[0] - 12.0) * (i[0] - 12.0) + (i[1] - 12.0) * (i[1] - 12.0) * 2.25 + (i[2] - 12.0) * (i[2] - 12.0) * 4.0;
      // Outside the ball both label images agree; inside it the healthy one keeps its tissue
      // label.
      tumour->SetPixel(i, r2 < 16.0 ? 5 : tissue);
    }
    total = Bump(0, 2.0);
  }

  // total is sampled at tumour-image points and leads to the matching healthy-image points.
  LabelImageType::Pointer healthy, tumour;
  FieldType::Pointer      total;
};

TEST_F(Landmarks, LieInTissueOfBothImagesMoreDenselyNearTheTumourAndRepeat)
{
  const auto landmarks = RegistrationGroundTruth::PlaceLandmarks(total, tumour, healthy, 30, 20);
  // Up to 30 spread and 20 near landmarks are requested, and each set may fall short by five: 25 +
  // 15 = 40.
  ASSERT_GE(landmarks.size(), 40U);
  EXPECT_LE(landmarks.size(), 50U);
  unsigned near = 0;
  for (const auto & l : landmarks)
  {
    SCOPED_TRACE(l.Id);
    itk::Index<3> t, h;
    // Both conversions must succeed before the labels are read, since GetPixel does not check
    // bounds.
    ASSERT_TRUE(tumour->TransformPhysicalPointToIndex(l.Tumour, t));
    ASSERT_TRUE(healthy->TransformPhysicalPointToIndex(l.Healthy, h));
    // The range shuts out background 0 and tumour 5.
    EXPECT_TRUE(tumour->GetPixel(t) >= 1 && tumour->GetPixel(t) <= 4);
    EXPECT_TRUE(healthy->GetPixel(h) >= 1 && healthy->GetPixel(h) <= 4);
    // The pair is the field's correspondence: healthy = tumour + d(tumour).
    for (unsigned j = 0; j < 3; ++j)
    {
      EXPECT_NEAR(l.Healthy[j], l.Tumour[j] + total->GetPixel(t)[j], 1e-6);
      // Tumour landmarks have whole-number indices, so the field can be read at the voxel without
      // interpolation. The healthy partner generally falls between voxels.
      EXPECT_DOUBLE_EQ(l.TumourIndex[j], t[j]);
    }
    near += l.NearTumour;
  }
  EXPECT_GE(near, 15U);
  // The near set packs about as many points into the shell round the tumour as
  // the spread set puts over the whole block: far denser.
  EXPECT_GE(landmarks.size() - near, 25U);

  // The same inputs must give the same points in the same order, so placement may not depend on a
  // varying seed.
  const auto again = RegistrationGroundTruth::PlaceLandmarks(total, tumour, healthy, 30, 20);
  ASSERT_EQ(again.size(), landmarks.size());
  for (std::size_t k = 0; k < landmarks.size(); ++k)
  {
    EXPECT_EQ(again[k].Tumour, landmarks[k].Tumour);
  }
}

TEST_F(Landmarks, TableGivesIndicesAndRASMillimetres)
{
  const auto         landmarks = RegistrationGroundTruth::PlaceLandmarks(total, tumour, healthy, 30, 20);
  std::istringstream csv(RegistrationGroundTruth::LandmarksCSV(landmarks));
  std::string        line;
  std::getline(csv, line);
  EXPECT_EQ(line,
            "id,near_tumour,healthy_i,healthy_j,healthy_k,tumour_i,tumour_j,tumour_k,"
            "healthy_x_ras,healthy_y_ras,healthy_z_ras,tumour_x_ras,tumour_y_ras,tumour_z_ras");
  std::size_t rows = 0;
  while (std::getline(csv, line))
  {
    std::vector<double> v;
    std::stringstream   fields(line);
    std::string         field;
    while (std::getline(fields, field, ','))
    {
      // std::stod throws on text that is not a number, so the near_tumour flag must also be
      // written as one.
      v.push_back(std::stod(field));
    }
    ASSERT_EQ(v.size(), 14U) << line;
    // Rows are expected in the order of the landmark vector.
    const auto & l = landmarks[rows++];
    EXPECT_EQ(v[0], l.Id);
    // RAS: the toolkit's x and y negated; indices through the grid.
    const double spacing[3] = { 1.0, 1.5, 2.0 }, origin[3] = { -12.0, 4.0, -20.0 }, sign[3] = { -1, -1, 1 };
    for (unsigned j = 0; j < 3; ++j)
    {
      // Columns 5 to 7 hold the tumour index and 11 to 13 its position: index (12, 12, 12) lies at
      // (0, 22, 4) and must be written as (0, -22, 4). The healthy columns get a looser tolerance
      // because their indices are fractional and rounding in the text is scaled by the spacing.
      EXPECT_NEAR(v[11 + j], sign[j] * (origin[j] + spacing[j] * v[5 + j]), 1e-4);
      EXPECT_NEAR(v[8 + j], sign[j] * (origin[j] + spacing[j] * v[2 + j]), 1e-3);
    }
  }
  EXPECT_EQ(rows, landmarks.size());
}

TEST(RegistrationGroundTruth, FieldFilesReadBackWithTheirGridAndVectors)
{
  const auto        field = Bump(1, 2.0);
  const std::string path = ::testing::TempDir() + "registration_field.nii.gz";
  RegistrationGroundTruth::WriteField(field, path);
  auto reader = itk::ImageFileReader<FieldType>::New();
  reader->SetFileName(path);
  reader->Update();
  // A plain pointer into the reader's output; the reader has to stay alive while it is used.
  const auto back = reader->GetOutput();
  EXPECT_EQ(back->GetLargestPossibleRegion(), field->GetLargestPossibleRegion());
  for (unsigned j = 0; j < 3; ++j)
  {
    // NIfTI headers hold the geometry in single precision, so it is compared with a tolerance,
    // whereas the float vectors must return unchanged.
    EXPECT_NEAR(back->GetOrigin()[j], field->GetOrigin()[j], 1e-4);
    EXPECT_NEAR(back->GetSpacing()[j], field->GetSpacing()[j], 1e-6);
  }
  for (std::size_t i = 0; i < field->GetPixelContainer()->Size(); ++i)
  {
    ASSERT_EQ(back->GetBufferPointer()[i], field->GetBufferPointer()[i]) << i;
  }
  std::filesystem::remove(path);
  // A failed write has to reach the caller as an exception; here the target directory does not
  // exist.
  EXPECT_THROW(RegistrationGroundTruth::WriteField(field, "/nonexistent/dir/field.nii.gz"), itk::ExceptionObject);
}
} // namespace
