// The infiltration generator on a small phantom: the order of its checks, the
// tumour nodes, the time loop and its early snapshot, the rasteriser against
// a direct evaluation, and the body forces.

#include "InfiltrationTestHelpers.h"

#include "common/Log.h"
#include "common/MersenneTwister.h"

#include <itkImageRegionConstIteratorWithIndex.h>
#include <vtkIdList.h>
#include <vtkPoints.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace quellix_test;

namespace
{

/** Everything the log receives while it lives. */
class LogCapture
{
public:
  // The process id in the file name keeps test processes that run side by side from reading or
  // deleting each other's log.
  LogCapture()
    : m_Path(::testing::TempDir() + "infiltration_generator_test_" + std::to_string(::getpid()) + ".log")
  {
    // The log is one shared instance, so this redirects what all code in the process logs through
    // it, not just one generator's messages.
    Log::GetInstance()->SetOutputFileName(m_Path.c_str());
  }
  ~LogCapture() { std::remove(m_Path.c_str()); }
  // Reads the file back through a stream of its own. Call it while the capture lives, because the
  // destructor deletes the file; the tests copy the text out before their scope closes.
  std::string Text() const
  {
    std::ifstream     in(m_Path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

private:
  std::string m_Path;
};

/** Every line of the text that starts with the prefix. */
std::vector<std::string>
LinesStartingWith(const std::string & text, const std::string & prefix)
{
  // A line shorter than the prefix simply compares unequal, so no length check is needed. The
  // matches keep the order of the text, which lets callers compare whole sequences of messages.
  std::vector<std::string> lines;
  std::istringstream       in(text);
  std::string              line;
  while (std::getline(in, line))
    if (line.compare(0, prefix.size(), prefix) == 0)
      lines.push_back(line);
  return lines;
}

constexpr unsigned PhantomSize = 22;
// The midpoint of the indices 0..21, so the phantom is symmetric. No voxel sits on it: the nearest
// eight are sqrt(3 * 0.5 * 0.5), about 0.87, away.
constexpr double   PhantomCentre = 10.5;

// Works in index units, which equal millimetres here because the phantom has spacing 1 and origin
// 0.
double
DistanceToCentre(const LabelImage::IndexType & i)
{
  const double x = i[0] - PhantomCentre, y = i[1] - PhantomCentre, z = i[2] - PhantomCentre;
  return std::sqrt(x * x + y * y + z * z);
}

/** A ball of brain (white matter inside, a gray rim) with a tumour at its centre. */
LabelImage::Pointer
MakePhantomLabels(bool withTumour = true)
{
  return MakeImage<LabelImage>({ PhantomSize, PhantomSize, PhantomSize },
                               { 1, 1, 1 },
                               { 0, 0, 0 },
                               [withTumour](const LabelImage::IndexType & i)
                               {
                                 // The tests run from the outside in and the first match decides.
                                 // Along z from (10, 10, z): z = 21 gives r = 10.52 and label 0, z
                                 // = 19 gives 8.53 and label 2, z = 15 gives 4.56 and label 1, z =
                                 // 10 gives 0.87 and label 5.
                                 const double r = DistanceToCentre(i);
                                 if (r > 9.5)
                                   return (unsigned char)0;
                                 if (r > 7.5)
                                   return (unsigned char)2;
                                 return (unsigned char)(withTumour && r < 3.5 ? 5 : 1);
                               });
}

/** Points of a 2 mm grid over the ball: the mesh of the healthy brain (only its points count). */
vtkSmartPointer<vtkUnstructuredGrid>
MakePhantomMesh()
{
  // Coordinates run 0.5, 2.5, ... 20.5 on each axis, while voxel centres are whole numbers. A grid
  // point is therefore at least 0.87 mm from any voxel centre, which the point count in
  // DeformationLoopRunsWithBodyForces relies on.
  auto points = vtkSmartPointer<vtkPoints>::New();
  for (double z = 0.5; z < PhantomSize; z += 2.0)
    for (double y = 0.5; y < PhantomSize; y += 2.0)
      for (double x = 0.5; x < PhantomSize; x += 2.0)
      {
        const double dx = x - PhantomCentre, dy = y - PhantomCentre, dz = z - PhantomCentre;
        // The radius reaches 1 mm past the labelled ball of 9.5, so the outermost points lie in
        // the background. On an axis the last point, 10 mm from the centre, is still in.
        if (std::sqrt(dx * dx + dy * dy + dz * dz) < 10.5)
          points->InsertNextPoint(x, y, z);
      }
  auto grid = vtkSmartPointer<vtkUnstructuredGrid>::New();
  grid->SetPoints(points);
  return grid;
}

/** A generator set up on the phantom as the driver sets it up. */
void
SetUpPhantom(InfiltrationHarness & generator, bool withTumour = true)
{
  generator.SetLabelImage(MakePhantomLabels(withTumour));
  generator.SetInitialMesh(MakePhantomMesh());
  // The arguments are xx, xy, xz, yy, yz, zz: diffusion along x is four times that along y or z,
  // with a slight xy coupling, and is the same in all voxels.
  generator.SetDTImage(
    MakeConstantTensorImage({ PhantomSize, PhantomSize, PhantomSize }, MakeTensor(0.6, 0.05, 0, 0.15, 0, 0.15)));
}

} // namespace

TEST(InfiltrationGenerator, ChecksItsInputsInOrder)
{
  InfiltrationHarness generator;
  // All three inputs are absent here, so the message also shows that the labels are checked first.
  EXPECT_EQ(ExceptionMessage([&] { generator.ComputeInfiltration(); }), "No label image specified");
  generator.SetLabelImage(MakePhantomLabels());
  generator.SetInitialMesh(MakePhantomMesh());
  EXPECT_EQ(ExceptionMessage([&] { generator.ComputeInfiltration(); }), "No DT image specified");
  generator.SetInitialMesh(nullptr);
  // The 2 x 2 x 2 size does not fit the phantom, but that plays no part: the call must already
  // fail on the absent mesh.
  generator.SetDTImage(MakeConstantTensorImage({ 2, 2, 2 }, DiffusionTensor::Isotropic(0.1)));
  EXPECT_EQ(ExceptionMessage([&] { generator.ComputeInfiltration(); }), "Initial mesh not specified");
  // A run refused for its inputs must not leave a working mesh behind.
  EXPECT_EQ(generator.m_Mesh, nullptr);

  // A rejected value must leave the setting as it was, here the default of 10.
  EXPECT_THROW(generator.SetInfiltrationIterations(-1), zel::Exception);
  EXPECT_EQ(generator.GetInfiltrationIterations(), 10);
}

TEST(InfiltrationGenerator, WithoutTumourTheInitialValuesAreAllZero)
{
  InfiltrationHarness generator;
  SetUpPhantom(generator, false);
  EXPECT_EQ(ExceptionMessage([&] { generator.ComputeInfiltration(); }), "Initial infiltration values all zero");
  // The working mesh exists by now, so this failure comes after meshing, unlike the input checks,
  // which fail before it. No label 5 means no fixed nodes, and hence no node that starts above
  // zero.
  ASSERT_NE(generator.m_Mesh, nullptr);
  EXPECT_EQ(generator.m_FixedNodes.GetSize(), 0u);
}

TEST(InfiltrationGenerator, TumourNodesSampleTheTumourEveryFourVoxels)
{
  // A tumour block over indices 8..14: samples at 8 and 12 on each axis. One
  // healthy point lies 0.2 mm from the sample (12, 8, 8) and stands in for it.
  auto labels = MakeImage<LabelImage>({ 24, 24, 24 },
                                      { 1, 1, 1 },
                                      { 0, 0, 0 },
                                      [](const LabelImage::IndexType & i)
                                      {
                                        bool tumour = true;
                                        for (unsigned d = 0; d < 3; ++d)
                                          tumour = tumour && i[d] >= 8 && i[d] <= 14;
                                        return (unsigned char)(tumour ? 5 : 1);
                                      });
  // Eight points per axis at 1.5, 4.5, ... 22.5, 512 in all. The one nearest to sample (8, 8, 8)
  // is (7.5, 7.5, 7.5), 0.87 mm away, which must be too far to stand in for it.
  auto points = vtkSmartPointer<vtkPoints>::New();
  for (double z = 1; z < 23; z += 3)
    for (double y = 1; y < 23; y += 3)
      for (double x = 1; x < 23; x += 3)
        points->InsertNextPoint(x + 0.5, y + 0.5, z + 0.5);
  // Gets id 512, the last of the initial points, so m0 below is 513 and counts it too.
  const vtkIdType standIn = points->InsertNextPoint(12.2, 8, 8);
  auto            initial = vtkSmartPointer<vtkUnstructuredGrid>::New();
  initial->SetPoints(points);

  InfiltrationHarness generator;
  generator.SetLabelImage(labels);
  generator.SetInitialMesh(initial);
  generator.GenerateMesh();

  // Two sample positions on each of three axes give 2 * 2 * 2 nodes.
  ASSERT_EQ(generator.m_FixedNodes.GetSize(), 8u);
  const vtkIdType        m0 = points->GetNumberOfPoints();
  std::vector<vtkIdType> ids;
  for (unsigned k = 0; k < 8; ++k)
    ids.push_back(generator.m_FixedNodes[k]);
  // Storage order: x fastest; (12, 8, 8) is the second sample.
  EXPECT_EQ(ids[1], standIn);
  for (unsigned k = 0; k < 8; ++k)
  {
    if (k != 1)
    {
      EXPECT_GE(ids[k], m0) << k;
    }
  }
  // New samples sit at their voxel positions, up to the 0.1 mm jitter of the mesh.
  EXPECT_EQ(generator.Points(), static_cast<unsigned>(m0) + 7);
  // The last of the eight in storage order is the sample (12, 12, 12).
  const double * p = generator.Mesh().GetPointCoordinates(ids[7]);
  EXPECT_NEAR(p[0], 12.0, 0.1);
  EXPECT_NEAR(p[1], 12.0, 0.1);
  EXPECT_NEAR(p[2], 12.0, 0.1);

  // The merged points are kept for the next mesh of the same inputs and made
  // again when the labels (edited in place) or the initial points change:
  // each time the nodes of a fresh generator.
  const auto nodesOfAFreshGenerator = [&]()
  {
    // A new generator has no merged points from an earlier call, so its nodes show what the
    // current inputs give by themselves.
    InfiltrationHarness fresh;
    fresh.SetLabelImage(labels);
    fresh.SetInitialMesh(initial);
    fresh.GenerateMesh();
    // Taking the address of element 0 requires at least one fixed node; the labels used here
    // always contain tumour samples.
    return std::make_pair(fresh.Points(), std::vector<int32_t>(&fresh.m_FixedNodes[0],
                                                               &fresh.m_FixedNodes[0] + fresh.m_FixedNodes.GetSize()));
  };
  const auto nodesOf = [](InfiltrationHarness & g)
  {
    return std::make_pair(g.Points(),
                          std::vector<int32_t>(&g.m_FixedNodes[0], &g.m_FixedNodes[0] + g.m_FixedNodes.GetSize()));
  };
  generator.GenerateMesh();
  EXPECT_EQ(nodesOf(generator), nodesOfAFreshGenerator()) << "same inputs";
  // SetPixel writes to the buffer without raising the image's time stamp, and the pointer handed
  // over next is the same one. Neither reveals the edit, so the generator has to notice the
  // changed labels by their content. Index 16 is the next sample position after 12, hence the
  // ninth node.
  labels->SetPixel({ { 16, 16, 16 } }, 5);
  generator.SetLabelImage(labels);
  generator.GenerateMesh();
  EXPECT_EQ(generator.m_FixedNodes.GetSize(), 9u) << "a new tumour sample";
  EXPECT_EQ(nodesOf(generator), nodesOfAFreshGenerator()) << "labels edited in place";
  // The point moves from 0.2 mm to 0.9 mm from its sample, so the sample needs a node of its own
  // again.
  points->SetPoint(standIn, 12.9, 8, 8);
  // SetPoint does not raise the time stamp by itself, so without this call the points would not be
  // marked as changed.
  points->Modified();
  generator.GenerateMesh();
  EXPECT_NE(generator.m_FixedNodes[1], standIn) << "the stand-in moved away from its sample";
  EXPECT_EQ(nodesOf(generator), nodesOfAFreshGenerator()) << "an initial point moved";
}

TEST(InfiltrationGenerator, TimeLoopAccumulatesTimeAndTakesTheEarlySnapshot)
{
  struct Case
  {
    int                      Iterations;
    double                   TimeStep;
    double                   EarlyTime;
    std::vector<std::string> Times;  // printed step start times
    std::string              Stored; // printed snapshot time, empty for none
  };
  // The snapshot belongs to the first step whose start time is at or past the early time. Steps of
  // 0.5 add up exactly in binary, so 0.5 is met at 0.5. With no steps there is no snapshot, even
  // for an early time of 0.
  const std::vector<Case> cases = {
    // Ten additions of 0.1 stay just below 1: an early time of 1 is met at 1.1.
    { 12, 0.1, 1.0, { "0", "0.1", "0.2", "0.3", "0.4", "0.5", "0.6", "0.7", "0.8", "0.9", "1", "1.1" }, "1.1" },
    { 2, 0.5, 0.5, { "0", "0.5" }, "0.5" },
    { 2, 0.5, 0.0, { "0", "0.5" }, "0" },
    { 0, 0.5, 0.0, {}, "" },
  };
  for (const Case & c : cases)
  {
    InfiltrationHarness generator;
    SetUpPhantom(generator);
    generator.SetInfiltrationIterations(c.Iterations);
    generator.SetTimeStep(c.TimeStep);
    generator.SetEarlyTime(c.EarlyTime);
    FloatImageType::Pointer result;
    std::string             log;
    {
      LogCapture capture;
      result = generator.ComputeInfiltration();
      log = capture.Text();
    }
    const std::string label = std::to_string(c.Iterations) + " steps of " + std::to_string(c.TimeStep);

    std::vector<std::string> expected;
    for (const std::string & t : c.Times)
    {
      expected.push_back("  * Infiltration update at t = " + t);
      // An empty Stored equals none of the printed times, so no snapshot line is expected for that
      // case.
      if (t == c.Stored)
        expected.push_back("  - Storing early infiltration values at t = " + t);
    }
    // The whole list is compared, so an extra, absent or reordered line with two leading blanks
    // fails as well.
    EXPECT_EQ(LinesStartingWith(log, "  "), expected) << label;
    EXPECT_EQ(generator.GetEarlyInfiltrationImage().IsNull(), c.Stored.empty()) << label;

    ASSERT_TRUE(result) << label;
    // Compares pointers: the caller gets the very image the generator holds, not a copy.
    EXPECT_EQ(result, generator.m_InfiltrationImage);
    EXPECT_EQ(result->GetLargestPossibleRegion(), generator.GetLabelImage()->GetLargestPossibleRegion());
    // A completed run lets go of the working mesh, also when it made no steps.
    EXPECT_EQ(generator.m_Mesh, nullptr) << label;
    // Every step ends with the tumour nodes at 1.
    ASSERT_GT(generator.m_FixedNodes.GetSize(), 0u);
    // Without iterations no step has set the nodes, so the loop condition skips the check for that
    // case.
    for (unsigned k = 0; k < generator.m_FixedNodes.GetSize() && c.Iterations > 0; ++k)
      EXPECT_EQ(generator.m_Infiltration[generator.m_FixedNodes[k]], 1.0f);
  }
}

TEST(InfiltrationGenerator, InfiltrationIsOneInTheTumourAndFallsOffOutside)
{
  InfiltrationHarness generator;
  SetUpPhantom(generator);
  // The steps start at 0, 0.5, 1 and 1.5. The snapshot falls on the third, which leaves one more
  // step to raise the total above it.
  generator.SetInfiltrationIterations(4);
  generator.SetTimeStep(0.5);
  generator.SetEarlyTime(1.0);
  const FloatImageType::Pointer result = generator.ComputeInfiltration();
  const FloatImageType::Pointer early = generator.GetEarlyInfiltrationImage();
  ASSERT_TRUE(early);

  // Before smoothing: tumour voxels exactly 1, background voxels 0.
  itk::ImageRegionConstIteratorWithIndex<LabelImage> it(generator.GetLabelImage(),
                                                        generator.GetLabelImage()->GetLargestPossibleRegion());
  // One bin per millimetre of distance, rounded down. Labelled voxels reach at most 9.5, so bins 0
  // to 9 are used and 12 are enough.
  std::vector<double>                                shellSum(12, 0.0), shellCount(12, 0.0);
  double                                             earlyTotal = 0.0, finalTotal = 0.0;
  for (; !it.IsAtEnd(); ++it)
  {
    // The raster image holds the values before smoothing, which is why exact comparison is
    // possible here but not for the result.
    const float raw = generator.m_RasterValueImage->GetPixel(it.GetIndex());
    if (it.Get() == 5)
    {
      EXPECT_EQ(raw, 1.0f);
    }
    if (it.Get() == 0)
    {
      EXPECT_EQ(raw, 0.0f);
    }
    const float value = result->GetPixel(it.GetIndex());
    // The upper bound leaves room for rounding in the smoothing. A value that is not a number
    // fails too, since both comparisons are then false.
    ASSERT_TRUE(value >= 0.0f && value <= 1.0f + 1e-6f);
    earlyTotal += early->GetPixel(it.GetIndex());
    finalTotal += value;
    // Background voxels are zero by rule and would pull down the means of the outer shells.
    if (it.Get() != 0)
    {
      const auto shell = static_cast<std::size_t>(DistanceToCentre(it.GetIndex()));
      shellSum[shell] += generator.m_RasterValueImage->GetPixel(it.GetIndex());
      shellCount[shell] += 1.0;
    }
  }
  // Mean over shells around the tumour: 1 inside, lower with every 2 mm outward.
  EXPECT_DOUBLE_EQ(shellSum[0] / shellCount[0], 1.0);
  // Compares shell 4 with 6 and 6 with 8. Shell 3 is left out because the tumour's edge at 3.5
  // runs through it.
  for (std::size_t r = 4; r + 2 < 10; r += 2)
    EXPECT_GT(shellSum[r] / shellCount[r], shellSum[r + 2] / shellCount[r + 2]) << r;
  EXPECT_LT(shellSum[8] / shellCount[8], 0.5);
  // Growth and spread raise the total infiltration after the snapshot.
  EXPECT_GT(finalTotal, earlyTotal);
}

namespace
{

/** The rasteriser in its plain form: every cell's full box, the
 * mesh's own barycentric coordinates, cells in ascending order. Returns S
 * after both passes and W. */
void
ReferenceRaster(InfiltrationHarness & h, std::vector<float> & s, std::vector<float> & w)
{
  const LabelImage *            labels = h.GetLabelImage();
  const auto                    region = labels->GetLargestPossibleRegion();
  const auto                    size = region.GetSize();
  const auto                    spacing = labels->GetSpacing();
  const auto                    origin = labels->GetOrigin();
  const LinearTetrahedralMesh & mesh = h.Mesh();
  s.assign(region.GetNumberOfPixels(), 0.0f);
  w.assign(region.GetNumberOfPixels(), 0.0f);
  // Position in the buffer with x fastest: in a 14 x 13 x 12 image, voxel (2, 1, 0) is at 2 + 14 *
  // 1 = 16.
  auto voxel = [&](long x, long y, long z) { return static_cast<std::size_t>(x + size[0] * (y + size[1] * z)); };
  for (unsigned c = 0; c < mesh.GetNumberOfCells(); ++c)
  {
    const vtkIdType * ids = mesh.GetCellPointIds(c);
    long              lo[3], hi[3];
    for (unsigned d = 0; d < 3; ++d)
    {
      // The bounds start inverted, so the first vertex narrows both. They also make a cell beyond
      // the grid give a valid range: with size 14 and all vertices at index 20, lo is 13 and hi
      // 20, which become 10 and 13 below. The barycentric test then rejects those voxels.
      lo[d] = long(size[d]) - 1;
      hi[d] = 0;
      for (unsigned k = 0; k < 4; ++k)
      {
        // The cast cuts toward zero instead of rounding down: -1.3 with origin 0.3 and spacing 0.9
        // gives -1.78 and so -1. The margin of three voxels on both sides more than covers this.
        const long index = static_cast<long>((mesh.GetPointCoordinates(ids[k])[d] - origin[d]) / spacing[d]);
        lo[d] = std::min(lo[d], index);
        hi[d] = std::max(hi[d], index);
      }
      lo[d] = std::max(0L, lo[d] - 3);
      hi[d] = std::min(long(size[d]) - 1, hi[d] + 3);
    }
    float a[4];
    // Node values are limited to 0..1 before they are interpolated, not after. The argument order
    // also turns a value that is not a number into 0, because max keeps its first argument when
    // the comparison is false.
    for (unsigned k = 0; k < 4; ++k)
      a[k] = std::min(1.0f, std::max(0.0f, h.m_Infiltration[ids[k]]));
    for (long z = lo[2]; z <= hi[2]; ++z)
      for (long y = lo[1]; y <= hi[1]; ++y)
        for (long x = lo[0]; x <= hi[0]; ++x)
        {
          // Skipped voxels keep S = 0 and W = 0, which the comparison of the weight image checks
          // as well.
          if (labels->GetPixel({ { x, y, z } }) == 0)
            continue;
          vnl_vector<float> p(3);
          // The position is computed in double and rounded to float once. Another order of
          // rounding could change the last bits, and the comparison is bit for bit.
          p[0] = static_cast<float>(x * spacing[0] + origin[0]);
          p[1] = static_cast<float>(y * spacing[1] + origin[1]);
          p[2] = static_cast<float>(z * spacing[2] + origin[2]);
          const vnl_vector<float> b = mesh.ComputeBarycentricCoordinates(c, p);
          // The small tolerance lets a voxel on a shared face count for the cells on both sides,
          // so rounding cannot open gaps between them. The weight sum below makes up for the
          // double count.
          if (b.min_value() < -0.01)
            continue;
          // Coordinates within one cell sum to about 1, so W is roughly the number of cells that
          // took the voxel. Both sums are in float and depend on the ascending cell order.
          w[voxel(x, y, z)] += b[0] + b[1] + b[2] + b[3];
          s[voxel(x, y, z)] += b[0] * a[0] + b[1] * a[1] + b[2] * a[2] + b[3] * a[3];
        }
  }
  // First pass: S becomes the weighted mean where a cell covered the voxel, and the largest mean
  // is noted. Tumour voxels count towards it too, although their own value is replaced afterwards.
  float largest = 0.0f;
  for (std::size_t v = 0; v < s.size(); ++v)
    if (w[v] >= 1e-10)
    {
      s[v] = std::max(0.0f, static_cast<float>(static_cast<double>(s[v]) / w[v]));
      largest = std::max(largest, s[v]);
    }
  const unsigned char * l = labels->GetBufferPointer();
  // Second pass: tumour voxels become exactly 1 and the others are scaled by the largest mean, so
  // 0.3 with a largest of 0.6 becomes 0.5. A largest of 0 yields 0 instead of a division by zero.
  for (std::size_t v = 0; v < s.size(); ++v)
    s[v] = l[v] == 5 ? 1.0f : (largest > 0.0f ? static_cast<float>(static_cast<double>(s[v]) / largest) : 0.0f);
}

bool
SameImageBits(const FloatImageType * image, const std::vector<float> & values)
{
  // The sizes are compared first so that memcmp stays inside both buffers. Comparing bytes also
  // tells -0.0 from +0.0, which == would not.
  return image->GetLargestPossibleRegion().GetNumberOfPixels() == values.size() &&
         std::memcmp(image->GetBufferPointer(), values.data(), values.size() * sizeof(float)) == 0;
}

} // namespace

TEST(InfiltrationGenerator, RasteriserMatchesTheFullBoxEvaluationBitForBit)
{
  // A lattice that sticks out of an anisotropic, shifted grid with mixed labels.
  InfiltrationHarness h;
  // In x the lattice spans -1.3 to 12.3 while voxel centres run from 0.3 to 12.0, and in z 0.2 to
  // 15.5 against 0.5 to 14.8. Cells stick out at both ends of these axes, so the clamping of the
  // boxes is exercised.
  h.SetWorkingMesh(MakeTetrahedralLattice(8, 7, 9, 1.7, { -1.3, 0.4, 0.2 }));
  h.SetLabelsOnly(MakeImage<LabelImage>({ 14, 13, 12 },
                                        { 0.9, 1.1, 1.3 },
                                        { 0.3, -0.2, 0.5 },
                                        [](const LabelImage::IndexType & i)
                                        {
                                          const unsigned char labels[] = { 1, 0, 2, 5, 1, 3, 1, 4, 2, 0, 1 };
                                          return labels[(i[0] + 3 * i[1] + 5 * i[2]) % 11];
                                        }));
  // Values below 0 and above 1 make the clamp of the node values matter.
  h.m_Infiltration = RandomVector(h.Points(), 4, -0.2f, 1.2f);

  std::vector<float> s, w;
  ReferenceRaster(h, s, w);
  const FloatImageType::Pointer reference = WithThreads(1, [&] { return h.RasterizeInfiltration(); });
  EXPECT_TRUE(SameImageBits(h.m_RasterValueImage, s));
  EXPECT_TRUE(SameImageBits(h.m_RasterWeightImage, w));
  // The plain form covers only the value and weight images, so the returned image is checked
  // against the one-thread run. Copying its values keeps them independent of what later calls do
  // with their images.
  const std::vector<float> referenceValues(reference->GetBufferPointer(), reference->GetBufferPointer() + s.size());
  for (unsigned threads : { 2u, 8u, 16u })
  {
    const FloatImageType::Pointer image = WithThreads(threads, [&] { return h.RasterizeInfiltration(); });
    EXPECT_TRUE(SameImageBits(image, referenceValues)) << threads << " threads";
    EXPECT_TRUE(SameImageBits(h.m_RasterValueImage, s)) << threads << " threads";
  }

  // No infiltration at all: zero outside the tumour, not 0/0.
  h.m_Infiltration.fill(0.0f);
  h.RasterizeInfiltration();
  const unsigned char * labels = h.GetLabelImage()->GetBufferPointer();
  for (std::size_t v = 0; v < s.size(); ++v)
    EXPECT_EQ(h.m_RasterValueImage->GetBufferPointer()[v], labels[v] == 5 ? 1.0f : 0.0f);
}

TEST(InfiltrationGenerator, BodyForcesPushDownTheInfiltrationGradient)
{
  // A ramp of slope 0.1 per mm along x: inside, each node gets -lambda 0.1 times its volume share.
  InfiltrationHarness h;
  // The lattice spans 3 to 9 mm inside an image from 0 to 13, so the gradient at its nodes is not
  // affected by the image border.
  h.SetWorkingMesh(MakeTetrahedralLattice(6, 6, 6, 1.0, { 3, 3, 3 }));
  h.m_InfiltrationImage =
    MakeFloatImage({ 14, 14, 14 }, 1.0, { 0, 0, 0 }, [](double x, double, double) { return 0.1 * x; });
  h.SetLambda(0.002);
  vnl_matrix<float> first, second;
  std::string       log;
  {
    LogCapture capture;
    h.ComputeForces(first);
    h.ComputeForces(second);
    log = capture.Text();
  }
  // The log shows lambda times 1000. Each call uses the current lambda and then multiplies it by
  // 0.95, so the second call prints 1.9 and two calls leave 0.002 * 0.95 * 0.95.
  EXPECT_EQ(log, "    Computing body forces with lambda = 2\n    Computing body forces with lambda = 1.9\n");
  EXPECT_DOUBLE_EQ(h.GetLambda(), 0.002 * 0.95 * 0.95);
  ASSERT_EQ(first.rows(), h.Points());

  // Each cell hands a quarter of its volume to each of its four vertices. The force on a node is
  // -lambda times the gradient times this share, -0.0002 per cubic millimetre for the first call.
  std::vector<double> share(h.Points(), 0.0);
  for (unsigned c = 0; c < h.Mesh().GetNumberOfCells(); ++c)
    for (unsigned k = 0; k < 4; ++k)
      share[h.Mesh().GetCellPointIds(c)[k]] += h.Mesh().GetVolume(c) / 4.0;
  // Node (3, 3, 3) of the lattice, far from the image border.
  const unsigned centre = 3 + 7 * (3 + 7 * 3);
  EXPECT_NEAR(first(centre, 0), -0.002 * 0.1 * share[centre], 1e-3 * 0.002 * 0.1 * share[centre]);
  EXPECT_NEAR(first(centre, 1), 0.0, 1e-6 * 0.002);
  EXPECT_NEAR(first(centre, 2), 0.0, 1e-6 * 0.002);
  // The tolerance is relative to the largest force, because components near zero carry only
  // rounding noise and have no useful scale of their own.
  const float largest = first.absolute_value_max();
  for (unsigned p = 0; p < h.Points(); ++p)
    for (unsigned d = 0; d < 3; ++d)
      EXPECT_NEAR(second(p, d), 0.95f * first(p, d), 1e-6f * largest);
}

TEST(InfiltrationGenerator, DeformationLoopRunsWithBodyForces)
{
  InfiltrationHarness generator;
  SetUpPhantom(generator);
  generator.SetInfiltrationIterations(2);
  generator.SetTimeStep(0.5);
  generator.SetEarlyTime(0.5);
  // Has to come before Update: the body forces are taken from the gradient of the infiltration
  // image this call produces.
  generator.ComputeInfiltration();
  generator.SetLambda(0.001);
  generator.SetNumberOfIterations(2);
  generator.SetBrainElasticity(0.000694, 0.4);
  generator.SetStiffTissueElasticity(0.2, 0.4);
  std::string log;
  {
    LogCapture capture;
    generator.Update();
    log = capture.Text();
  }
  // One line per iteration, with lambda already reduced for the second: 0.001 prints as 1, then
  // 0.95.
  EXPECT_EQ(LinesStartingWith(log, "    Computing body forces"),
            (std::vector<std::string> { "    Computing body forces with lambda = 1",
                                        "    Computing body forces with lambda = 0.95" }));
  // This generator drives the deformation by body forces alone, so the surface-force message must
  // not appear.
  EXPECT_TRUE(LinesStartingWith(log, "    Computing surface forces").empty());

  const auto field = generator.GetDeformationField();
  ASSERT_TRUE(field);
  double largest = 0.0;
  for (std::size_t v = 0; v < field->GetLargestPossibleRegion().GetNumberOfPixels(); ++v)
  {
    const auto & d = field->GetBufferPointer()[v];
    ASSERT_TRUE(std::isfinite(d[0]) && std::isfinite(d[1]) && std::isfinite(d[2]));
    largest = std::max(largest, static_cast<double>(d.GetNorm()));
  }
  // Guards against a field that is finite but zero, which would pass the loop above.
  EXPECT_GT(largest, 1e-3);
  EXPECT_TRUE(generator.GetInverseDeformationField());
  // The initial points and the fixed nodes simply add up because no phantom point is close enough
  // to a tumour sample to stand in for it. A merged sample would be counted on both sides of the
  // sum.
  EXPECT_EQ(generator.GetDeformedMesh()->GetNumberOfPoints(),
            MakePhantomMesh()->GetNumberOfPoints() + static_cast<vtkIdType>(generator.m_FixedNodes.GetSize()));
}

// The body-force mesh tetrahedralised beside the time steps (on its own thread,
// or deferred with one toolkit thread) gives the run of the plain order: the
// same deformed mesh and fields, and the random stream left where it was. So
// does a run that lets go of the tensors once it has read them, as the
// simulation runs it; it no longer holds them afterwards.
TEST(InfiltrationGenerator, PreparedDeformationMeshGivesTheSameRun)
{
  struct Run
  {
    std::vector<double>    Points;
    std::vector<vtkIdType> Cells;
    std::vector<float>     Field;
    double                 NextDraw;
  };
  const auto run = [](bool prepare, bool release = false)
  {
    // The runs share one global random stream, so each starts from the same seed; otherwise the
    // second would continue where the first stopped and could not match.
    MersenneTwister::GetGlobalInstance()->Seed(4711U);
    InfiltrationHarness generator;
    SetUpPhantom(generator);
    // Replaces the tensors set by SetUpPhantom with an image this function also holds, so that its
    // reference count can be read later.
    const TensorImage::Pointer tensors =
      MakeConstantTensorImage({ PhantomSize, PhantomSize, PhantomSize }, MakeTensor(0.6, 0.05, 0, 0.15, 0, 0.15));
    generator.SetDTImage(tensors);
    generator.SetReleaseDTImage(release);
    generator.SetInfiltrationIterations(2);
    generator.SetTimeStep(0.5);
    generator.SetEarlyTime(0.5);
    // Must be set before ComputeInfiltration, since the mesh is prepared during that call's time
    // steps.
    generator.SetPrepareDeformationMesh(prepare);
    generator.ComputeInfiltration();
    // One reference is the local pointer and the other the generator's. After a releasing run only
    // the local one is left.
    EXPECT_EQ(tensors->GetReferenceCount(), release ? 1 : 2);
    generator.SetLambda(0.001);
    generator.SetNumberOfIterations(1);
    generator.SetBrainElasticity(0.000694, 0.4);
    {
      LogCapture capture;
      generator.Update();
    }
    Run result;
    vtkUnstructuredGrid * mesh = generator.GetDeformedMesh();
    for (vtkIdType p = 0; p < mesh->GetNumberOfPoints(); ++p)
    {
      const double * x = mesh->GetPoint(p);
      // Points are flattened to x, y, z triples and cells to runs of point ids, so that plain
      // vector comparison checks exact values and order.
      result.Points.insert(result.Points.end(), x, x + 3);
    }
    auto ids = vtkSmartPointer<vtkIdList>::New();
    for (vtkIdType c = 0; c < mesh->GetNumberOfCells(); ++c)
    {
      mesh->GetCellPoints(c, ids);
      result.Cells.insert(result.Cells.end(), ids->begin(), ids->end());
    }
    const auto         field = generator.GetDeformationField();
    // The pixels are vectors of three floats lying one after another, so the data of the first one
    // can be read as 3 * pixels consecutive floats.
    const float *      values = field->GetBufferPointer()->GetDataPointer();
    const std::size_t  count = 3 * field->GetLargestPossibleRegion().GetNumberOfPixels();
    result.Field.assign(values, values + count);
    // Drawn after the run: it agrees between two runs only if both left the random stream at the
    // same place.
    result.NextDraw = MersenneTwister::GetGlobalInstance()->RandomUniformOpen();
    return result;
  };
  // The thread count is global to the process, so it is put back at the end for the tests that
  // follow. The checks between are EXPECTs, which do not return early and skip that.
  const unsigned saved = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  for (unsigned threads : { 1U, 2U })
  {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
    const Run plain = run(false);
    // Two empty meshes would compare equal, so the plain run must have produced cells for the
    // comparisons to mean anything.
    EXPECT_FALSE(plain.Cells.empty());
    for (const Run & prepared : { run(true), run(true, true) })
    {
      EXPECT_EQ(prepared.Points, plain.Points) << threads << " threads";
      EXPECT_EQ(prepared.Cells, plain.Cells) << threads << " threads";
      EXPECT_EQ(prepared.Field, plain.Field) << threads << " threads";
      EXPECT_EQ(prepared.NextDraw, plain.NextDraw) << threads << " threads";
    }
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(saved);
}
