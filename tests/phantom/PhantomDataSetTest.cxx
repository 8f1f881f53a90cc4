// The small phantom data set as the simulator reads it: files, grid, labels and
// probabilities, tensors, mesh, seed, textures, parameter file and repeatability.
#include "figures/CortexFigures.h"
#include "phantom/BrainPhantomGenerator.h"
#include "dataset/LatticeTetrahedralMeshWriter.h"
#include "dataset/TissueTextureSynthesizer.h"
#include "xmlio/ParameterFile.h"
#include "xmlio/ParameterProfile.h"

#include "itkImageFileReader.h"
#include "itkMetaImageIO.h"
#include "itkMultiThreaderBase.h"

#include <vnl/algo/vnl_symmetric_eigensystem.h>
#include <vtkSmartPointer.h>
#include <vtkTetra.h>
#include <vtkUnstructuredGrid.h>
#include <vtkUnstructuredGridReader.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
using ByteImage = itk::Image<unsigned char, 3>;
using FloatImage = itk::Image<float, 3>;

// Images that must match the label grid voxel for voxel. The tensor file dti.mha is left out
// because it stacks six blocks along z and so has six times the slices; the grid test checks its
// header separately.
const char * const ImageFiles[] = {
  "labels.mha",        "p_white.mha",        "p_gray.mha",         "p_csf.mha",         "p_vessel.mha",
  "tumor_seed.mha",    "textures/t1_1.mha",  "textures/t1_2.mha",  "textures/t1_3.mha", "textures/t1_4.mha",
  "textures/t1_5.mha", "textures/t2_1.mha",  "textures/t2_2.mha",  "textures/t2_3.mha", "textures/t2_4.mha",
  "textures/t2_5.mha", "textures/gad_6.mha", "textures/t1_bg.mha", "textures/t2_bg.mha"
};
// The complete output of one run: the nineteen images above plus mesh.vtk, dti.mha and params.xml.
// The presence, repeatability and forced-replacement tests walk this list, so an output missing
// here is not covered by them.
const char * const AllFiles[] = { "mesh.vtk",           "labels.mha",        "p_white.mha",       "p_gray.mha",
                                  "p_csf.mha",          "p_vessel.mha",      "dti.mha",           "tumor_seed.mha",
                                  "params.xml",         "textures/t1_1.mha", "textures/t1_2.mha", "textures/t1_3.mha",
                                  "textures/t1_4.mha",  "textures/t1_5.mha", "textures/t2_1.mha", "textures/t2_2.mha",
                                  "textures/t2_3.mha",  "textures/t2_4.mha", "textures/t2_5.mha", "textures/gad_6.mha",
                                  "textures/t1_bg.mha", "textures/t2_bg.mha" };

// Loads an image with its pixels converted to the type asked for, so a successful read says
// nothing about the type stored on disk; the grid test takes the component type of dti.mha from
// the header for that reason.
template<typename TImage>
typename TImage::Pointer
Read(const fs::path & file)
{
  auto reader = itk::ImageFileReader<TImage>::New();
  // Naming the MetaImage reader keeps the read independent of which image formats are registered
  // with the ITK object factory.
  reader->SetImageIO(itk::MetaImageIO::New());
  reader->SetFileName(file.string());
  reader->Update();
  // The smart pointer returned holds its own reference, so the image outlives the local reader.
  return reader->GetOutput();
}

std::string
Contents(const fs::path & file)
{
  // Binary mode passes line ends through unchanged, which a byte-for-byte comparison of two runs
  // needs.
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Yields a path at which nothing exists: leftovers are deleted and the directory is not created.
// The generator refuses an occupied directory unless forced, so a stale one would make Generate
// throw. The process id keeps test processes running at the same time apart.
fs::path
FreshDirectory(const std::string & name)
{
  const fs::path path = fs::temp_directory_path() / ("quellix-phantom-" + name + "-" + std::to_string(getpid()));
  fs::remove_all(path);
  return path;
}

// Runs the generator on the small preset. Force stays unset, so the directory has to be absent or
// empty.
void
Generate(const fs::path & directory, uint32_t seed, const std::string & profile = "spec")
{
  auto generator = BrainPhantomGenerator::New();
  generator->SetPreset("small");
  generator->SetSeed(seed);
  generator->SetProfile(profile);
  generator->SetOutputDirectory(directory.string());
  generator->Update();
}

// Fractional anisotropy and mean diffusivity of a stacked tensor at a voxel.
void
TensorShape(const float * stacked, std::size_t voxel, std::size_t block, double & fa, double & md, double & smallest)
{
  // The six distinct components lie one whole volume apart, in the order xx, xy, xz, yy, yz, zz.
  // With block = 614400, the yy value of voxel 10 is at 10 + 3 * 614400 = 1843210.
  const double                   c[6] = { stacked[voxel],
                                          stacked[voxel + block],
                                          stacked[voxel + 2 * block],
                                          stacked[voxel + 3 * block],
                                          stacked[voxel + 4 * block],
                                          stacked[voxel + 5 * block] };
  vnl_matrix_fixed<double, 3, 3> m;
  m(0, 0) = c[0];
  m(0, 1) = m(1, 0) = c[1];
  m(0, 2) = m(2, 0) = c[2];
  m(1, 1) = c[3];
  m(1, 2) = m(2, 1) = c[4];
  m(2, 2) = c[5];
  // The eigenvalues come in ascending order, so l1 is the smallest and l1 > 0 is enough to show
  // that the tensor is positive definite.
  const vnl_symmetric_eigensystem<double> eigen(m.as_ref());
  const double l1 = eigen.get_eigenvalue(0), l2 = eigen.get_eigenvalue(1), l3 = eigen.get_eigenvalue(2);
  md = (l1 + l2 + l3) / 3.0;
  const double deviation = (l1 - md) * (l1 - md) + (l2 - md) * (l2 - md) + (l3 - md) * (l3 - md);
  // Eigenvalues 1, 1, 4 give md = 2, deviation = 1 + 1 + 4 = 6 and fa = sqrt(9 / 18) = 0.71; three
  // equal ones give 0. A zero tensor would give 0 / 0, so the caller checks the smallest
  // eigenvalue before it uses fa.
  fa = std::sqrt(1.5 * deviation / (l1 * l1 + l2 * l2 + l3 * l3));
  smallest = l1;
}
} // namespace

// Generates one data set with seed 7 for the whole suite, as a run is costly compared with the
// checks. The tests share it and must leave its files and the label image unchanged; those that
// need another run write to a directory of their own.
class PhantomDataSetTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    s_Directory = FreshDirectory("small");
    Generate(s_Directory, 7);
    s_Labels = Read<ByteImage>(s_Directory / "labels.mha");
  }
  static void TearDownTestSuite()
  {
    // Releases the image here instead of during the destruction of static objects at program exit.
    s_Labels = nullptr;
    fs::remove_all(s_Directory);
  }

  static fs::path           s_Directory;
  // Reference for the grid and the tissue classes: 0 outside the intracranial volume, 1 white
  // matter, 2 gray matter, 3 CSF, 4 falx.
  static ByteImage::Pointer s_Labels;
};

fs::path           PhantomDataSetTest::s_Directory;
ByteImage::Pointer PhantomDataSetTest::s_Labels;

TEST_F(PhantomDataSetTest, EveryFileIsPresentAndAllImagesShareOneGrid)
{
  for (const char * file : AllFiles)
  {
    EXPECT_TRUE(fs::is_regular_file(s_Directory / file)) << file;
  }
  const auto size = s_Labels->GetLargestPossibleRegion().GetSize();
  // The product is 614400 voxels. It fixes the total but not which axis has 96, so the other files
  // are compared with the size read from the labels, axis by axis.
  EXPECT_EQ(size[0] * size[1] * size[2], 80u * 96u * 80u);
  EXPECT_LT(size[0] * size[1] * size[2], 700000u);
  EXPECT_DOUBLE_EQ(s_Labels->GetSpacing()[0], 2.0);
  for (const char * file : ImageFiles)
  {
    auto io = itk::MetaImageIO::New();
    io->SetFileName((s_Directory / file).string());
    // Reads the header alone, which is enough for size, spacing and origin and avoids loading the
    // pixels of each file.
    io->ReadImageInformation();
    for (unsigned a = 0; a < 3; ++a)
    {
      EXPECT_EQ(io->GetDimensions(a), size[a]) << file;
      EXPECT_DOUBLE_EQ(io->GetSpacing(a), s_Labels->GetSpacing()[a]) << file;
      EXPECT_DOUBLE_EQ(io->GetOrigin(a), s_Labels->GetOrigin()[a]) << file;
    }
  }
  // The stacked tensor file holds six blocks of slices on the same in-plane grid.
  auto io = itk::MetaImageIO::New();
  io->SetFileName((s_Directory / "dti.mha").string());
  io->ReadImageInformation();
  EXPECT_EQ(io->GetComponentType(), itk::IOComponentEnum::FLOAT);
  EXPECT_EQ(io->GetDimensions(0), size[0]);
  EXPECT_EQ(io->GetDimensions(1), size[1]);
  EXPECT_EQ(io->GetDimensions(2), 6 * size[2]);
  // The first block starts at the same slice position as the labels, so the plain voxel offset of
  // a label is also the offset of its first tensor component.
  EXPECT_DOUBLE_EQ(io->GetOrigin(2), s_Labels->GetOrigin()[2]);
}

TEST_F(PhantomDataSetTest, ProbabilitiesFillTheIntracranialVolumeAndLabelsFollowThem)
{
  const auto        white = Read<ByteImage>(s_Directory / "p_white.mha");
  const auto        gray = Read<ByteImage>(s_Directory / "p_gray.mha");
  const auto        csf = Read<ByteImage>(s_Directory / "p_csf.mha");
  const auto        vessel = Read<ByteImage>(s_Directory / "p_vessel.mha");
  const std::size_t n = s_Labels->GetLargestPossibleRegion().GetNumberOfPixels();
  std::size_t       count[6] = { 0, 0, 0, 0, 0, 0 };
  std::size_t       vesselVoxels = 0;
  for (std::size_t i = 0; i < n; ++i)
  {
    const int label = s_Labels->GetBufferPointer()[i];
    // Has to stop the test on failure, because the label is used as an index into count on the
    // next line.
    ASSERT_LE(label, 4) << "voxel " << i;
    ++count[label];
    const int p[3] = { white->GetBufferPointer()[i], gray->GetBufferPointer()[i], csf->GetBufferPointer()[i] };
    if (label == 0)
    {
      // Outside the intracranial volume the probabilities are exactly zero. The sum of 255 is
      // required inside it, falx voxels included.
      ASSERT_EQ(p[0] + p[1] + p[2], 0) << "voxel " << i;
      ASSERT_EQ(vessel->GetBufferPointer()[i], 0) << "voxel " << i;
      continue;
    }
    ASSERT_EQ(p[0] + p[1] + p[2], 255) << "voxel " << i;
    // Vessel probability is a separate map and takes no part in the sum of 255. A voxel counts as
    // vessel from 128 up, a little over half.
    vesselVoxels += vessel->GetBufferPointer()[i] > 127 ? 1 : 0;
    // Falx voxels (label 4) are exempt, since their label does not come from the three
    // probabilities.
    if (label < 4)
    {
      // The most probable class, ties going to the earlier class.
      int best = 0;
      for (int k = 1; k < 3; ++k)
      {
        // The strict comparison keeps the earlier class on a tie: 100, 100, 55 leaves best at 0
        // and so expects label 1, white matter.
        best = p[k] > p[best] ? k : best;
      }
      ASSERT_EQ(label, best + 1) << "voxel " << i;
    }
  }
  // A head-sized intracranial volume (1.2 to 1.8 litres) with plausible shares:
  // white matter and gray matter in similar amounts, less CSF, a thin falx.
  const double litres = (n - count[0]) * 8.0 / 1e6;
  // A voxel of 2 mm edge holds 8 mm^3, so 1.2 litres are 150000 voxels and 1.8 litres are 225000,
  // out of the 614400 in the grid.
  EXPECT_GT(litres, 1.2);
  EXPECT_LT(litres, 1.8);
  // The denominator is every labelled voxel, CSF and falx included, so the shares below are of the
  // intracranial volume and not of brain tissue alone.
  const double brain = static_cast<double>(n - count[0]);
  EXPECT_GT(count[1] / brain, 0.25);
  EXPECT_GT(count[2] / brain, 0.25);
  EXPECT_GT(count[3] / brain, 0.08);
  EXPECT_LT(count[3] / brain, 0.30);
  EXPECT_GT(count[4], 100u);
  EXPECT_LT(count[4] / brain, 0.02);
  EXPECT_GT(vesselVoxels, 50u);
}

// As in an adult brain: a continuous cortex over the white matter, which meets the
// CSF only at the ventricles, and more gray than white matter.
TEST_F(PhantomDataSetTest, CortexCoversTheWhiteMatterEverywhereButAtTheVentricles)
{
  // The measured figures are printed to text once, and each check appends them, so a single
  // failure shows the whole set.
  const CortexFigures cortex = CortexFigures::Measure(s_Labels);
  std::ostringstream  figures;
  cortex.Print(figures);
  EXPECT_LE(cortex.exposedWhiteFraction, 0.005) << figures.str();
  EXPECT_GE(cortex.grayOuterSurfaceFraction, 0.99) << figures.str();
  EXPECT_GE(cortex.grayWhiteRatio, 1.2) << figures.str();
  EXPECT_LE(cortex.grayWhiteRatio, 1.5) << figures.str();
  // The lateral ventricles stay closed: periventricular white matter is not exposed,
  // so a white volume of adult size remains.
  EXPECT_GT(cortex.whiteVolume, 350.0) << figures.str();
}

TEST_F(PhantomDataSetTest, TensorsArePositiveDefiniteWithTissueDiffusivities)
{
  const auto   stacked = Read<FloatImage>(s_Directory / "dti.mha");
  const auto   white = Read<ByteImage>(s_Directory / "p_white.mha");
  const auto   gray = Read<ByteImage>(s_Directory / "p_gray.mha");
  const auto   csf = Read<ByteImage>(s_Directory / "p_csf.mha");
  // Voxels in one tensor component, taken from the labels because the stacked image itself holds
  // six times as many.
  const size_t block = s_Labels->GetLargestPossibleRegion().GetNumberOfPixels();
  double       faMin = 1.0, faMax = 0.0, faSum = 0.0;
  std::size_t  pureWhite = 0;
  for (std::size_t i = 0; i < block; ++i)
  {
    double fa, md, smallest;
    TensorShape(stacked->GetBufferPointer(), i, block, fa, md, smallest);
    // Applies to each voxel of the grid, those outside the head too, so the background has to hold
    // a valid tensor instead of zeros.
    ASSERT_GT(smallest, 0.0) << "voxel " << i;
    // The tissue ranges are tested on pure voxels alone; a mixed voxel may lie between the values
    // of its classes.
    if (white->GetBufferPointer()[i] == 255)
    {
      ++pureWhite;
      faMin = std::min(faMin, fa);
      faMax = std::max(faMax, fa);
      faSum += fa;
      ASSERT_GT(md, 0.6e-3) << "voxel " << i;
      ASSERT_LT(md, 0.8e-3) << "voxel " << i;
    }
    if (gray->GetBufferPointer()[i] == 255)
    {
      ASSERT_LT(fa, 0.01) << "voxel " << i;
      ASSERT_GT(md, 0.7e-3) << "voxel " << i;
      ASSERT_LT(md, 0.9e-3) << "voxel " << i;
    }
    if (csf->GetBufferPointer()[i] == 255)
    {
      ASSERT_LT(fa, 0.01) << "voxel " << i;
      ASSERT_GT(md, 2.7e-3) << "voxel " << i;
      ASSERT_LT(md, 3.3e-3) << "voxel " << i;
    }
  }
  // Guards the mean below against division by zero. Without pure voxels faMin would still be 1 and
  // faMax 0, and both range checks would pass without testing anything.
  ASSERT_GT(pureWhite, 1000u);
  EXPECT_GE(faMin, 0.5);
  EXPECT_LE(faMax, 0.8);
  EXPECT_NEAR(faSum / pureWhite, 0.65, 0.07);
}

TEST_F(PhantomDataSetTest, FibresRunLeftRightInTheCallosumAndUpDownInTheBrainstem)
{
  const auto   stacked = Read<FloatImage>(s_Directory / "dti.mha");
  const auto   white = Read<ByteImage>(s_Directory / "p_white.mha");
  const size_t block = s_Labels->GetLargestPossibleRegion().GetNumberOfPixels();
  // Principal direction at a point, as the largest diagonal share after
  // projecting on the axes: enough to tell the three axes apart here.
  const auto dominantAxis = [&](double x, double y, double z)
  {
    ByteImage::PointType point;
    point[0] = x;
    point[1] = y;
    point[2] = z;
    ByteImage::IndexType index;
    // A fatal assertion returns without a value and cannot be used in a lambda that returns an
    // axis, so these checks are non-fatal.
    EXPECT_TRUE(s_Labels->TransformPhysicalPointToIndex(point, index));
    const std::size_t voxel = s_Labels->ComputeOffset(index);
    EXPECT_GT(white->GetBufferPointer()[voxel], 200) << "white matter at " << x << " " << y << " " << z;
    const float *      c = stacked->GetBufferPointer();
    vnl_matrix<double> m(3, 3);
    m(0, 0) = c[voxel];
    m(0, 1) = m(1, 0) = c[voxel + block];
    m(0, 2) = m(2, 0) = c[voxel + 2 * block];
    m(1, 1) = c[voxel + 3 * block];
    m(1, 2) = m(2, 1) = c[voxel + 4 * block];
    m(2, 2) = c[voxel + 5 * block];
    vnl_symmetric_eigensystem<double> eigen(m);
    // Index 2 belongs to the largest eigenvalue, the direction of fastest diffusion. The sign of
    // an eigenvector is arbitrary, hence the absolute values in the loop.
    const vnl_vector<double>          e = eigen.get_eigenvector(2);
    int                               axis = 0;
    for (int a = 1; a < 3; ++a)
    {
      axis = std::fabs(e[a]) > std::fabs(e[axis]) ? a : axis;
    }
    return axis;
  };
  // The result is 0 for x (left-right), 1 for y and 2 for z (up-down); the arguments are physical
  // positions in mm.
  EXPECT_EQ(dominantAxis(0.0, 0.0, 12.0), 0);   // body of the corpus callosum
  EXPECT_EQ(dominantAxis(0.0, 10.0, -50.0), 2); // medulla
  EXPECT_EQ(dominantAxis(-18.0, 4.0, 0.0), 2);  // internal capsule
}

TEST_F(PhantomDataSetTest, EveryMeshNodeLiesInsideTheBrain)
{
  auto reader = vtkSmartPointer<vtkUnstructuredGridReader>::New();
  reader->SetFileName((s_Directory / "mesh.vtk").string().c_str());
  reader->Update();
  // The reader owns this mesh, so it has to stay alive as long as the pointer is used.
  vtkUnstructuredGrid * mesh = reader->GetOutput();
  ASSERT_GT(mesh->GetNumberOfPoints(), 1000);
  // With six tetrahedra to a lattice cube, a large block approaches six cells per node, and nodes
  // on the surface lower the ratio. Requiring more than 2.5 rules out a mesh that is mostly
  // surface or loose fragments.
  ASSERT_GT(mesh->GetNumberOfCells(), 5 * mesh->GetNumberOfPoints() / 2);
  for (vtkIdType i = 0; i < mesh->GetNumberOfPoints(); ++i)
  {
    double p[3];
    mesh->GetPoint(i, p);
    ASSERT_TRUE(LatticeTetrahedralMeshWriter::IsInside(s_Labels, p))
      << "node " << i << " at " << p[0] << " " << p[1] << " " << p[2];
  }
  // Node spacing of about four voxels (8 mm): tetrahedra of a sixth of a cube.
  double volume = 0.0;
  for (vtkIdType c = 0; c < mesh->GetNumberOfCells(); ++c)
  {
    ASSERT_EQ(mesh->GetCellType(c), VTK_TETRA);
    double p[4][3];
    for (int k = 0; k < 4; ++k)
    {
      mesh->GetPoint(mesh->GetCell(c)->GetPointId(k), p[k]);
    }
    const double v = vtkTetra::ComputeVolume(p[0], p[1], p[2], p[3]);
    // The volume is signed, so this checks the vertex order of the cell as well as that it is not
    // flat.
    ASSERT_GT(v, 0.0) << "cell " << c;
    volume += v;
  }
  // A cube of 8 mm edge holds 512 mm^3, so a cell averages about 85.3 mm^3.
  EXPECT_NEAR(volume / mesh->GetNumberOfCells(), 512.0 / 6.0, 10.0);
}

TEST_F(PhantomDataSetTest, TumourSeedIsATenMillimetreBallInWhiteMatter)
{
  const auto  seed = Read<ByteImage>(s_Directory / "tumor_seed.mha");
  const auto  size = seed->GetLargestPossibleRegion().GetSize();
  double      centre[3] = { 0, 0, 0 };
  std::size_t voxels = 0;
  for (std::size_t z = 0; z < size[2]; ++z)
  {
    for (std::size_t y = 0; y < size[1]; ++y)
    {
      for (std::size_t x = 0; x < size[0]; ++x)
      {
        const std::size_t i = x + size[0] * (y + size[1] * z);
        if (seed->GetBufferPointer()[i] == 0)
        {
          continue;
        }
        ASSERT_EQ(seed->GetBufferPointer()[i], 1);
        ASSERT_EQ(s_Labels->GetBufferPointer()[i], 1) << "seed voxel " << x << " " << y << " " << z;
        // Clear of gray matter, CSF and falx: the six neighbours are white matter too.
        for (int a = 0; a < 3; ++a)
        {
          for (int s : { -1, 1 })
          {
            std::size_t q[3] = { x, y, z };
            // The step of -1 is converted to unsigned and wraps, so 40 becomes 39 as intended. An
            // index of 0 would wrap to a huge value, so the seed has to keep off the faces of the
            // grid.
            q[a] += s;
            ASSERT_EQ(s_Labels->GetBufferPointer()[q[0] + size[0] * (q[1] + size[1] * q[2])], 1);
          }
        }
        centre[0] += x;
        centre[1] += y;
        centre[2] += z;
        ++voxels;
      }
    }
  }
  // A 10 mm ball holds 4189 mm^3, 524 voxels of 8 mm^3.
  EXPECT_NEAR(static_cast<double>(voxels), 524.0, 40.0);
  const double spacing = seed->GetSpacing()[0];
  // Turns the mean voxel index into mm: a mean of 30 at 2 mm spacing from an origin of -79 gives
  // -19. An empty seed gives NaN, which fails the comparison below.
  const double x = seed->GetOrigin()[0] + spacing * centre[0] / voxels;
  // Ten millimetres is the radius of the ball, so a centre farther than that from x = 0 keeps the
  // whole ball on one side of the midline.
  EXPECT_GT(std::fabs(x), 10.0) << "the seed lies in one hemisphere";
}

TEST_F(PhantomDataSetTest, TexturesVarySmoothlyWithTheClassContrastsOfRealScans)
{
  using T = TissueTextureSynthesizer;
  const auto mean = [](const FloatImage * image)
  {
    const std::size_t n = image->GetLargestPossibleRegion().GetNumberOfPixels();
    double            sum = 0.0;
    for (std::size_t i = 0; i < n; ++i)
    {
      sum += image->GetBufferPointer()[i];
    }
    return sum / n;
  };
  double t1[6], t2[5];
  for (int k = 0; k < 5; ++k)
  {
    // File numbers start at 1 and tissue values at 0. The image returned by Read lives until the
    // end of the statement, long enough for mean to use the bare pointer.
    t1[k] = mean(Read<FloatImage>(s_Directory / ("textures/t1_" + std::to_string(k + 1) + ".mha")));
    t2[k] = mean(Read<FloatImage>(s_Directory / ("textures/t2_" + std::to_string(k + 1) + ".mha")));
    // T1 means must lie within 3 percent of the synthesizer's own intensities; T2 is checked by
    // order alone.
    EXPECT_NEAR(t1[k], T::T1Intensity(static_cast<T::Tissue>(k)), 0.03 * t1[k]);
  }
  const auto gad = Read<FloatImage>(s_Directory / "textures/gad_6.mha");
  // The contrast-enhanced texture has no T2 counterpart, so it fills the sixth T1 entry.
  t1[5] = mean(gad);
  // T1: white > gray > edema, tumour > CSF; T2: CSF > edema > tumour > gray > white.
  EXPECT_GT(t1[T::White], t1[T::Gray]);
  EXPECT_GT(t1[T::Gray], std::max(t1[T::Edema], t1[T::Tumour]));
  EXPECT_GT(std::min(t1[T::Edema], t1[T::Tumour]), t1[T::Csf]);
  EXPECT_GT(t2[T::Csf], t2[T::Edema]);
  EXPECT_GT(t2[T::Edema], t2[T::Tumour]);
  EXPECT_GT(t2[T::Tumour], t2[T::Gray]);
  EXPECT_GT(t2[T::Gray], t2[T::White]);
  for (int k = 0; k < 5; ++k)
  {
    EXPECT_GT(t1[T::Enhancement], t1[k]);
  }

  // A few percent of variation, smooth from voxel to voxel: neighbours differ by
  // much less than the spread (white noise would differ by about 1.4 times it).
  const auto    white = Read<FloatImage>(s_Directory / "textures/t1_1.mha");
  const float * v = white->GetBufferPointer();
  const size_t  n = white->GetLargestPossibleRegion().GetNumberOfPixels();
  double        variance = 0.0, step = 0.0;
  for (std::size_t i = 0; i + 1 < n; ++i)
  {
    variance += (v[i] - t1[0]) * (v[i] - t1[0]);
    step += (v[i + 1] - v[i]) * (v[i + 1] - v[i]);
  }
  const double spread = std::sqrt(variance / n);
  EXPECT_GT(spread / t1[0], 0.01);
  EXPECT_LT(spread / t1[0], 0.08);
  // For a correlation r between neighbours, the root mean square step is spread * sqrt(2 * (1 -
  // r)). A limit of 0.6 therefore asks for r above 0.82.
  EXPECT_LT(std::sqrt(step / n), 0.6 * spread);

  // Backgrounds: nothing inside the intracranial volume, bright fat in the scalp.
  for (const char * name : { "textures/t1_bg.mha", "textures/t2_bg.mha" })
  {
    const auto bg = Read<FloatImage>(s_Directory / name);
    float      brightest = 0.0f;
    for (std::size_t i = 0; i < n; ++i)
    {
      if (s_Labels->GetBufferPointer()[i] != 0)
      {
        // Exactly zero, not merely small. The maximum taken below therefore comes from outside the
        // intracranial volume.
        ASSERT_EQ(bg->GetBufferPointer()[i], 0.0f) << name << " voxel " << i;
      }
      brightest = std::max(brightest, bg->GetBufferPointer()[i]);
    }
    EXPECT_GT(brightest, 1500.0f) << name;
  }
}

TEST_F(PhantomDataSetTest, ParameterFileNamesTheDataSetWithAbsolutePaths)
{
  // Brings the directory to an absolute path without redundant parts, since the paths in the
  // parameter file are compared as text.
  const std::string root = fs::absolute(s_Directory).lexically_normal().string();
  const auto        parameters = ReadParameterFile((s_Directory / "params.xml").c_str());
  // Stops here on a failed read, as the checks below dereference the result.
  ASSERT_TRUE(parameters);
  EXPECT_TRUE(parameters->CheckValues());
  EXPECT_EQ(parameters->GetDatasetName(), "phantom");
  EXPECT_EQ(parameters->GetInputDirectory(), root);
  EXPECT_EQ(parameters->GetOutputDirectory(), root + "/output");
  EXPECT_EQ(parameters->GetDeformationSeedFileName(), root + "/tumor_seed.mha");
  // Everything else at its default.
  EXPECT_EQ(parameters->GetDeformationIterations(), 1);
  EXPECT_EQ(parameters->GetContrastEnhancementType(), "ring");
  EXPECT_TRUE(parameters->GetUseQHull());
}

TEST_F(PhantomDataSetTest, SameSeedGivesIdenticalFilesForAnyThreadCountOtherSeedsDiffer)
{
  const fs::path again = FreshDirectory("again");
  const auto     threads = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  // The shared data set was generated with the default thread count, so one thread here tests
  // independence from it. The setting is global to the process and is put back straight after the
  // run for the tests that follow.
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(1);
  Generate(again, 7);
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
  for (const char * file : AllFiles)
  {
    // Converted to a string so that the text is compared and not two pointers.
    if (std::string(file) == "params.xml")
    {
      continue; // names its own directory
    }
    // Compared inside EXPECT_TRUE so that a mismatch prints the file name and not the contents of
    // two large binary files.
    EXPECT_TRUE(Contents(s_Directory / file) == Contents(again / file)) << file << " differs";
  }
  fs::remove_all(again);

  // The profile changes the coefficients of params.xml and nothing else.
  const fs::path other = FreshDirectory("other");
  Generate(other, 8, "visible");
  EXPECT_FALSE(Contents(s_Directory / "labels.mha") == Contents(other / "labels.mha"));
  EXPECT_FALSE(Contents(s_Directory / "tumor_seed.mha") == Contents(other / "tumor_seed.mha"));
  const auto written = ReadParameterFile((other / "params.xml").c_str());
  ASSERT_TRUE(written);
  auto visible = DuzidIdeulationParameters::New();
  // Builds the expected values by applying the profile to fresh default parameters, so the test
  // follows the profile when its numbers change.
  ApplyParameterProfile("visible", visible);
  EXPECT_EQ(written->GetDeformationIterations(), visible->GetDeformationIterations());
  EXPECT_EQ(written->GetDeformationInitialPressure(), visible->GetDeformationInitialPressure());
  EXPECT_EQ(written->GetInfiltrationIterations(), visible->GetInfiltrationIterations());
  EXPECT_EQ(written->GetInfiltrationTimeStep(), visible->GetInfiltrationTimeStep());
  EXPECT_EQ(written->GetInfiltrationEarlyTime(), visible->GetInfiltrationEarlyTime());
  EXPECT_EQ(written->GetInfiltrationBodyForceIterations(), visible->GetInfiltrationBodyForceIterations());
  EXPECT_EQ(written->GetOutputDirectory(), fs::absolute(other).lexically_normal().string() + "/output");
  fs::remove_all(other);
}

// A data set is never written over another: the old files and the run outputs made
// from them would stay beside the new ones. Refused by default, replaced as a whole
// with Force; an empty directory is taken as it is.
TEST_F(PhantomDataSetTest, OccupiedDirectoriesAreRefusedUnlessForced)
{
  const fs::path directory = FreshDirectory("occupied");
  fs::create_directories(directory / "output");
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the generator looks at the directory.
  std::ofstream(directory / "output" / "old_T1.mha") << "stale";
  auto generator = BrainPhantomGenerator::New();
  generator->SetPreset("small");
  generator->SetOutputDirectory(directory.string());
  // Caught by hand because the message matters too: it has to tell the user about --force.
  try
  {
    generator->Update();
    ADD_FAILURE() << "an occupied directory was written over";
  }
  catch (const itk::ExceptionObject & e)
  {
    EXPECT_NE(std::string(e.GetDescription()).find("already exists and is not empty; give --force"), std::string::npos)
      << e.GetDescription();
  }
  // The refusal has to come before anything is written or deleted: no new labels, and the old
  // result still in place.
  EXPECT_FALSE(fs::exists(directory / "labels.mha"));
  EXPECT_TRUE(fs::exists(directory / "output" / "old_T1.mha"));

  // The same generator runs again, so a refused Update must leave it usable.
  generator->SetForce(true);
  generator->Update();
  // The old output directory has to be gone, which shows that the directory was replaced and not
  // merged with the new files.
  EXPECT_FALSE(fs::exists(directory / "output"));
  for (const char * file : AllFiles)
  {
    EXPECT_TRUE(fs::exists(directory / file)) << file;
  }
  fs::remove_all(directory);
}
