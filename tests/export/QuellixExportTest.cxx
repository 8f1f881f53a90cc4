// End-to-end: a FLAIR run on the small phantom, exported in every layout, read
// back as a user's tools would read it.
#include "CommandRunner.h"
#include "LabelFigures.h"

#include <gtest/gtest.h>
#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkNiftiImageIO.h>
#include <itkResampleImageFilter.h>
#include <itkShiftScaleImageFilter.h>
#include <itkTranslationTransform.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace
{
namespace fs = std::filesystem;
using Json = nlohmann::json;
using ShortImageType = itk::Image<unsigned short, 3>;
using SignedImageType = itk::Image<short, 3>;
using LabelImageType = itk::Image<unsigned char, 3>;

// The build passes these paths in as macros. The tests start the programs as separate processes
// through RunCommand and judge them by exit status, output and files.
const std::string Quellix = QUELLIX_EXECUTABLE;
const std::string Phantom = QUELLIX_PHANTOM_EXECUTABLE;
const std::string Export = QUELLIX_EXPORT_EXECUTABLE;
const std::string Import = QUELLIX_IMPORT_EXECUTABLE;

// Without the nifti flag ITK picks the reader from the file, which serves the run's .mha images.
// The reader converts stored voxels to TImage's type, so a wrong stored type does not show here;
// the Datatype field of ReadNiftiHeader is what reveals it. An unreadable file throws
// itk::ExceptionObject.
template<class TImage>
typename TImage::Pointer
Read(const std::string & path, bool nifti = false)
{
  auto reader = itk::ImageFileReader<TImage>::New();
  if (nifti)
  {
    reader->SetImageIO(itk::NiftiImageIO::New());
  }
  reader->SetFileName(path);
  reader->Update();
  return reader->GetOutput();
}

// A missing or malformed file makes parse throw, which GoogleTest reports as a failure of the
// running test.
Json
ReadJson(const std::string & path)
{
  std::ifstream in(path);
  return Json::parse(in);
}

/** The fields of a NIfTI-1 header that carry the voxel-to-world transforms. */
struct NiftiHeader
{
  int   SizeOfHeader { 0 };
  // Dim[0] is the number of dimensions and the sizes follow from Dim[1], so a volume of 240 x 240
  // x 155 starts 3, 240, 240, 155.
  short Dim[8] {};
  short Datatype { 0 };
  // Pixdim[1] to Pixdim[3] are the voxel spacings; the sign of Pixdim[0] tells QFormAffine whether
  // the third axis is reversed.
  float Pixdim[8] {};
  short QFormCode { 0 };
  short SFormCode { 0 };
  // Holds b, c and d of a unit quaternion; the first component a is not stored and has to be
  // derived.
  float Quaternion[3] {};
  float Offset[3] {};
  float SRow[3][4] {};
};

// Reads the raw bytes through zlib instead of ITK, because ITK offers one geometry per image and
// would hide a disagreement between the quaternion form and the matrix form. The fields are taken
// at their NIfTI-1 byte offsets in the machine's own byte order, so a header in the other order
// shows as a SizeOfHeader that is not 348.
NiftiHeader
ReadNiftiHeader(const std::string & path)
{
  // Zeroed, so that after a failed open SizeOfHeader comes out as 0 and the ASSERT in
  // ExpectConsistentTransforms stops there.
  unsigned char bytes[348] = {};
  gzFile        file = gzopen(path.c_str(), "rb");
  EXPECT_TRUE(file != nullptr) << path;
  if (file != nullptr)
  {
    EXPECT_EQ(gzread(file, bytes, sizeof(bytes)), 348) << path;
    gzclose(file);
  }
  NiftiHeader h;
  // Each field is copied by itself because NiftiHeader is not laid out like the file: it leaves
  // out the fields in between. The lengths are those of the members, for example 8 shorts = 16
  // bytes for Dim and 12 floats = 48 bytes for SRow.
  std::memcpy(&h.SizeOfHeader, bytes + 0, 4);
  std::memcpy(h.Dim, bytes + 40, 16);
  std::memcpy(&h.Datatype, bytes + 70, 2);
  std::memcpy(h.Pixdim, bytes + 76, 32);
  std::memcpy(&h.QFormCode, bytes + 252, 2);
  std::memcpy(&h.SFormCode, bytes + 254, 2);
  std::memcpy(h.Quaternion, bytes + 256, 12);
  std::memcpy(h.Offset, bytes + 268, 12);
  std::memcpy(h.SRow, bytes + 280, 48);
  return h;
}

/** The 3 x 4 world (RAS) affine of the quaternion form. */
std::array<std::array<double, 4>, 3>
QFormAffine(const NiftiHeader & h)
{
  const double b = h.Quaternion[0], c = h.Quaternion[1], d = h.Quaternion[2];
  // The quaternion has length 1, which gives a from the other three. Rounding in the stored floats
  // can push the difference just below 0, and the max keeps sqrt from returning NaN then. For b =
  // c = 0 and d = 1, a is 0 and the matrix below is diag(-1, -1, 1).
  const double a = std::sqrt(std::max(0.0, 1.0 - b * b - c * c - d * d));
  const double r[3][3] = { { a * a + b * b - c * c - d * d, 2 * (b * c - a * d), 2 * (b * d + a * c) },
                           { 2 * (b * c + a * d), a * a + c * c - b * b - d * d, 2 * (c * d - a * b) },
                           { 2 * (b * d - a * c), 2 * (c * d + a * b), a * a + d * d - c * c - b * b } };
  // A quaternion can only express a proper rotation, so a mirrored grid needs this extra sign on
  // its third column. A stored 0 counts as +1.
  const double qfac = h.Pixdim[0] < 0 ? -1.0 : 1.0;
  std::array<std::array<double, 4>, 3> affine {};
  for (int i = 0; i < 3; ++i)
  {
    for (int j = 0; j < 3; ++j)
    {
      // Column j is the world step for one voxel along axis j: the unit direction times the
      // spacing, with the mirror sign on the third axis alone.
      affine[i][j] = r[i][j] * h.Pixdim[j + 1] * (j == 2 ? qfac : 1.0);
    }
    affine[i][3] = h.Offset[i];
  }
  return affine;
}

/** The world affine a reader must find: the toolkit's LPS geometry with x and y negated. */
std::array<std::array<double, 4>, 3>
ExpectedAffine(const itk::ImageBase<3> * image)
{
  std::array<std::array<double, 4>, 3> affine {};
  for (int i = 0; i < 3; ++i)
  {
    // Going from LPS to RAS negates the first two rows, translation included: an origin of y =
    // -239 becomes an offset of +239, while z stays as it is.
    const double sign = i < 2 ? -1.0 : 1.0;
    for (int j = 0; j < 3; ++j)
    {
      affine[i][j] = sign * image->GetDirection()(i, j) * image->GetSpacing()[j];
    }
    affine[i][3] = sign * image->GetOrigin()[i];
  }
  return affine;
}

// Holds both stored transforms against the same affine, since a reader may use either of them; if
// each matches the grid, they also agree with each other within the tolerances. The grid is the
// geometry the file is expected to have, not one read back from its header.
void
ExpectConsistentTransforms(const std::string & path, const itk::ImageBase<3> * grid)
{
  const NiftiHeader h = ReadNiftiHeader(path);
  // A failed ASSERT leaves this helper only; the calling test goes on with its next statement.
  ASSERT_EQ(h.SizeOfHeader, 348) << path;
  EXPECT_EQ(h.Dim[0], 3) << path;
  // A form code of 0 means that the transform is not in use, and its numbers would then be ignored
  // by a reader.
  EXPECT_GT(h.QFormCode, 0) << path;
  EXPECT_GT(h.SFormCode, 0) << path;
  const auto q = QFormAffine(h);
  const auto expected = ExpectedAffine(grid);
  for (int i = 0; i < 3; ++i)
  {
    for (int j = 0; j < 4; ++j)
    {
      EXPECT_NEAR(h.SRow[i][j], expected[i][j], 1e-4) << path << " sform (" << i << "," << j << ")";
      EXPECT_NEAR(q[i][j], expected[i][j], 1e-4) << path << " qform (" << i << "," << j << ")";
    }
  }
}

// The tolerances allow for NIfTI keeping its geometry in 32-bit floats, while ITK holds it in
// doubles. The size has to match exactly.
void
ExpectSameGeometry(const itk::ImageBase<3> * a, const itk::ImageBase<3> * b, const std::string & what)
{
  EXPECT_EQ(a->GetLargestPossibleRegion().GetSize(), b->GetLargestPossibleRegion().GetSize()) << what;
  for (unsigned r = 0; r < 3; ++r)
  {
    EXPECT_NEAR(a->GetSpacing()[r], b->GetSpacing()[r], 1e-5) << what;
    EXPECT_NEAR(a->GetOrigin()[r], b->GetOrigin()[r], 1e-4) << what;
    for (unsigned c = 0; c < 3; ++c)
    {
      EXPECT_NEAR(a->GetDirection()(r, c), b->GetDirection()(r, c), 1e-6) << what;
    }
  }
}

// Writes the parameter file of one simulation run. The stream closes when the function returns, so
// the file is complete before the simulator is started on it. The two runs of the fixture differ
// in the output directory and the flair element only, which is what makes their outputs
// comparable.
void
WriteParameters(const std::string & path,
                const std::string & name,
                const std::string & dataSet,
                const std::string & output,
                bool                flair)
{
  std::ofstream params(path);
  params
    << "<?xml version=\"1.0\"?>\n<tumor-simulation-parameters>\n<dataset-name>" << name
    << "</dataset-name>\n<input-directory>" << dataSet << "</input-directory>\n<output-directory>" << output
    << "</output-directory>\n<deformation-seed>" << dataSet
    << "/tumor_seed.mha</deformation-seed>\n"
    // Enough infiltration for a clear edema around the tumour.
    << "<infiltration-iterations>12</infiltration-iterations>\n<infiltration-time-step>1</infiltration-time-step>\n"
    << (flair ? "<synthesize-flair/>\n" : "") << "</tumor-simulation-parameters>\n";
}

// The entries serve both as the value of --layout and as the keys of s_Exports and s_Results.
const char * const Layouts[] = { "brats2021", "brats2023", "nnunet" };

/** The test folders, removed when the suite ends. */
std::vector<std::string> &
Folders()
{
  // One list shared by the whole suite: Fresh adds to it and TearDownTestSuite walks it. Being
  // local to the function, it is built on first use.
  static std::vector<std::string> folders;
  return folders;
}

// Returns a copy, so the caller's path stays valid when a later call makes the vector grow and
// move its strings. A folder made without this function is removed only if it lies inside one that
// was.
std::string
Fresh(const std::string & name)
{
  Folders().push_back(FreshDirectory(name));
  return Folders().back();
}

/** nnU-Net v2's integrity check of a raw data set, as its documentation states
 * the rules: dataset.json names the channels, the labels (background 0, the
 * values consecutive; in region form every region's values among them and
 * regions_class_order with one entry per region) and the file ending; every
 * case of labelsTr has one image per channel, named <ID>_<XXXX><ending>, and
 * no image lacks its case; numTraining is the number of cases; the channels
 * and the label image share shape, spacing, origin and direction; the label
 * image holds declared values only. Returns the problems found. */
std::vector<std::string>
CheckNnUNetDataSet(const std::string & folder)
{
  std::vector<std::string> problems;
  const Json               d = ReadJson(folder + "/dataset.json");
  for (const char * key : { "channel_names", "labels", "numTraining", "file_ending" })
  {
    if (!d.contains(key))
    {
      problems.push_back(std::string("dataset.json lacks ") + key);
    }
  }
  // The code below reads these keys from a const Json, where operator[] requires the key to exist,
  // so a missing key ends the check here.
  if (!problems.empty())
  {
    return problems;
  }
  const std::string ending = d["file_ending"];
  std::set<int>     values;
  bool              regions = false;
  std::size_t       regionCount = 0;
  for (const auto & label : d["labels"].items())
  {
    // A plain label holds one number and a region an array of them. Wrapping the single number
    // lets one loop collect the values of both forms.
    const Json v = label.value().is_array() ? label.value() : Json::array({ label.value() });
    regions = regions || label.value().is_array();
    // Background takes no entry in regions_class_order, so whole tumour, tumour core and enhancing
    // tumour make 3.
    regionCount += label.key() == "background" ? 0 : 1;
    for (const Json & x : v)
    {
      values.insert(x.get<int>());
    }
  }
  // The default of -1 makes a missing background fail in the same way as one with another value.
  if (d["labels"].value("background", -1) != 0)
  {
    problems.push_back("no background label 0");
  }
  int expected = 0;
  for (int v : values)
  {
    // A std::set runs in ascending order without duplicates, so counting up from 0 finds a gap: 0,
    // 1, 2, 3 passes, while 0, 1, 2, 4 stops at 4, where 3 was expected. One report is enough,
    // hence the break.
    if (v != expected++)
    {
      problems.push_back("label values not consecutive");
      break;
    }
  }
  // This count matters for the region form only; a plain description may lack the key.
  if (regions && (!d.contains("regions_class_order") || d["regions_class_order"].size() != regionCount))
  {
    problems.push_back("region labels without a regions_class_order of one entry per region");
  }
  std::set<std::string> cases;
  for (const fs::directory_entry & entry : fs::directory_iterator(folder + "/labelsTr"))
  {
    const std::string name = entry.path().filename().string();
    // The strict length comparison keeps a file named just like the ending from counting as a case
    // with an empty ID. From case1.nii.gz the entry is case1.
    if (name.size() > ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
    {
      cases.insert(name.substr(0, name.size() - ending.size()));
    }
  }
  // Works from file names alone, so a stray file with the right ending also counts as a case and
  // shows up here.
  if (cases.size() != d["numTraining"].get<std::size_t>())
  {
    problems.push_back("numTraining " + d["numTraining"].dump() + " but " + std::to_string(cases.size()) + " cases");
  }
  const std::size_t channels = d["channel_names"].size();
  for (const fs::directory_entry & entry : fs::directory_iterator(folder + "/imagesTr"))
  {
    const std::string name = entry.path().filename().string();
    // The 5 is the length of the underscore and four digits. For case1_0003.nii.gz, 17 characters
    // with an ending of 7, cut is 5: the ID is case1 and the channel 3. For a shorter name the
    // unsigned subtraction wraps round, so the length test in the condition has to come before any
    // use of cut.
    const std::size_t cut = name.size() - ending.size() - 5;
    if (name.size() <= ending.size() + 5 || name[cut] != '_' || !cases.count(name.substr(0, cut)) ||
        std::stoul(name.substr(cut + 1, 4)) >= channels)
    {
      problems.push_back("imagesTr/" + name + " belongs to no case or channel");
    }
  }
  for (const std::string & id : cases)
  {
    LabelImageType::Pointer labels;
    try
    {
      labels = Read<LabelImageType>(folder + "/labelsTr/" + id + ending, true);
    }
    catch (const itk::ExceptionObject &)
    {
      // Without a label image there is no geometry to hold the channels against, so the case
      // yields this one problem and the loop moves on.
      problems.push_back(id + ": the label image cannot be read");
      continue;
    }
    for (std::size_t i = 0; i < labels->GetPixelContainer()->Size(); ++i)
    {
      if (!values.count(labels->GetBufferPointer()[i]))
      {
        problems.push_back(id + ": undeclared label value " + std::to_string(labels->GetBufferPointer()[i]));
        // One undeclared value is reported per case; without the break a wrong label image would
        // add a line for each such voxel.
        break;
      }
    }
    for (std::size_t c = 0; c < channels; ++c)
    {
      const std::string path = folder + "/imagesTr/" + id + "_000" + std::to_string(c) + ending;
      if (!FileExists(path))
      {
        problems.push_back(id + ": no channel " + std::to_string(c));
        // A missing channel is reported by itself, and the remaining channels of the case are
        // still looked at.
        continue;
      }
      const auto image = Read<SignedImageType>(path, true);
      // The region has to match exactly, since the label image is used voxel for voxel with the
      // channels; spacing, origin and direction get small tolerances. The flag gathers all
      // comparisons so that a file adds at most one problem.
      bool       same = image->GetLargestPossibleRegion() == labels->GetLargestPossibleRegion();
      for (unsigned r = 0; r < 3; ++r)
      {
        same = same && std::abs(image->GetSpacing()[r] - labels->GetSpacing()[r]) < 1e-6 &&
               std::abs(image->GetOrigin()[r] - labels->GetOrigin()[r]) < 1e-4;
        for (unsigned k = 0; k < 3; ++k)
        {
          same = same && std::abs(image->GetDirection()(r, k) - labels->GetDirection()(r, k)) < 1e-6;
        }
      }
      if (!same)
      {
        problems.push_back(path + ": geometry differs from the label image");
      }
    }
  }
  return problems;
}

/** One phantom, one FLAIR run and the same run without FLAIR, one export per layout. */
class QuellixExport : public ::testing::Test
{
protected:
  // Runs once before the first test, in an order that matters: the phantom supplies the tissue
  // maps and the tumour seed, the two runs read them, and the exports read the FLAIR run. The
  // tests share these results, so a test that damages or changes a run first makes its own copy.
  static void SetUpTestSuite()
  {
    s_DataSet = Fresh("export_phantom");
    const CommandResult generated = RunCommand(Phantom, { "--preset", "small", s_DataSet });
    ASSERT_EQ(generated.ExitStatus, 0) << generated.StandardError;
    s_Run = s_DataSet + "/flair";
    s_PlainRun = s_DataSet + "/plain";
    // Both runs carry the name case1, so their files have equal names in different folders and can
    // be compared by name.
    WriteParameters(s_DataSet + "/flair.xml", "case1", s_DataSet, s_Run, true);
    WriteParameters(s_DataSet + "/plain.xml", "case1", s_DataSet, s_PlainRun, false);
    for (const char * params : { "/flair.xml", "/plain.xml" })
    {
      const CommandResult run = RunCommand(Quellix, { s_DataSet + params });
      ASSERT_EQ(run.ExitStatus, 0) << run.StandardError;
    }
    for (const char * layout : Layouts)
    {
      s_Exports[layout] = Fresh(std::string("export_") + layout);
      // The export's status is stored and not asserted here, so that a layout that fails does not
      // stop the whole suite. A test that relies on an export therefore asserts its ExitStatus
      // first.
      s_Results[layout] = RunCommand(Export, { "--layout", layout, s_Run, s_Exports[layout] });
    }
  }

  static void TearDownTestSuite()
  {
    // The list also holds the folders that single tests made through Fresh, so they need no
    // clean-up of their own.
    for (const std::string & folder : Folders())
    {
      fs::remove_all(folder);
    }
  }

  // Names a file of the FLAIR run: Output("_T1.mha") is case1_T1.mha in s_Run.
  static std::string Output(const std::string & suffix) { return s_Run + "/case1" + suffix; }

  // Static because GoogleTest makes a new fixture object for each test, while the phantom and the
  // runs are made once.
  static std::string                          s_DataSet;
  static std::string                          s_Run;
  static std::string                          s_PlainRun;
  static std::map<std::string, std::string>   s_Exports;
  static std::map<std::string, CommandResult> s_Results;
};

std::string                          QuellixExport::s_DataSet;
std::string                          QuellixExport::s_Run;
std::string                          QuellixExport::s_PlainRun;
std::map<std::string, std::string>   QuellixExport::s_Exports;
std::map<std::string, CommandResult> QuellixExport::s_Results;

TEST_F(QuellixExport, WithoutFLAIRTheRunIsUnchangedAndWithItOnlyTheFLAIRImageIsAdded)
{
  ASSERT_TRUE(FileExists(Output("_FLAIR.mha")));
  EXPECT_FALSE(FileExists(s_PlainRun + "/case1_FLAIR.mha"));
  int compared = 0;
  // The walk goes over the run without FLAIR, so each of its images must have an identical partner
  // in the FLAIR run. An extra image there would not be noticed by this loop.
  for (const fs::directory_entry & entry : fs::directory_iterator(s_PlainRun))
  {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".mha")
    {
      // EXPECT_TRUE on the comparison, in place of EXPECT_EQ, keeps the bytes of two images out of
      // the failure message.
      EXPECT_TRUE(ReadTextFile(entry.path().string()) == ReadTextFile(s_Run + "/" + name)) << name << " differs";
      ++compared;
    }
  }
  // Without this count the loop would also pass on a folder that holds no images at all.
  EXPECT_EQ(compared, 23);
  // The logs differ in the listing's FLAIR line and the timing line only.
  auto        withoutTiming = [](std::string log) { return log.substr(0, log.rfind("All simulation processes took")); };
  // The text is cut at the last occurrence of the timing line, because the elapsed time changes
  // from run to run.
  std::string flairLog = withoutTiming(ReadTextFile(s_Run + "/quellix_case1.log"));
  std::string plainLog = withoutTiming(ReadTextFile(s_PlainRun + "/quellix_case1.log"));
  const std::string line = "FLAIR synthesis is enabled\n";
  // Has to hold before the erase below, which would throw if the position were npos.
  ASSERT_NE(flairLog.find(line), std::string::npos);
  flairLog.erase(flairLog.find(line), line.size());
  for (std::string * log : { &flairLog, &plainLog })
  {
    // The two runs write to different directories, so the rest of that line is cut from both logs.
    // The newline stays and the lines still correspond.
    const std::size_t at = log->find("Output directory = ");
    log->erase(at, log->find('\n', at) - at);
  }
  EXPECT_EQ(flairLog, plainLog);
}

TEST_F(QuellixExport, FLAIRShowsFluidDarkAndEdemaBright)
{
  const auto                           flair = Read<ShortImageType>(Output("_FLAIR.mha"));
  const auto                           t2 = Read<ShortImageType>(Output("_T2.mha"));
  std::vector<ShortImageType::Pointer> p;
  // The maps come in the order white matter, gray matter, CSF, edema, so p[k] is the file numbered
  // k + 1 and index 3 is edema in the arrays below.
  for (int k = 1; k <= 4; ++k)
  {
    p.push_back(Read<ShortImageType>(Output("_prob" + std::to_string(k) + ".mha")));
  }
  // Class means over the voxels that clearly belong to a class.
  double            sum[4] = { 0, 0, 0, 0 }, t2Sum[4] = { 0, 0, 0, 0 };
  std::size_t       count[4] = { 0, 0, 0, 0 };
  const std::size_t voxels = flair->GetPixelContainer()->Size();
  for (std::size_t i = 0; i < voxels; ++i)
  {
    for (int k = 0; k < 4; ++k)
    {
      // The maps are scaled to 65535: a tissue voxel must exceed 58981.5 and an edema voxel
      // 32767.5. The lower edema bound admits voxels where the infiltrated tissue still has a
      // share.
      if (p[k]->GetBufferPointer()[i] > (k == 3 ? 0.5 : 0.9) * 65535)
      {
        sum[k] += flair->GetBufferPointer()[i];
        t2Sum[k] += t2->GetBufferPointer()[i];
        ++count[k];
      }
    }
  }
  for (int k = 0; k < 4; ++k)
  {
    // Guards the divisions below against an empty class and keeps a mean from resting on a handful
    // of voxels.
    ASSERT_GT(count[k], 50U) << "class " << k;
    sum[k] /= count[k];
    t2Sum[k] /= count[k];
  }
  const double white = sum[0], gray = sum[1], csf = sum[2], edema = sum[3];
  // The bounds are relative because image intensities have no fixed unit. With a gray matter mean
  // of 1000, CSF has to stay below 500; with white matter at 800, edema has to exceed 1040.
  EXPECT_LT(csf, 0.5 * gray) << "CSF " << csf << ", gray matter " << gray;
  EXPECT_GT(gray, white);
  EXPECT_GT(edema, 1.3 * white) << "edema " << edema << ", white matter " << white;
  EXPECT_GT(edema, gray);
  // Unlike T2, where fluid is the brightest.
  EXPECT_GT(t2Sum[2], t2Sum[1]);
}

// The run's grid with its voxels in RAS order: on the phantom's identity (LPS)
// directions, the x and y axes reversed, so the array starts at the run's last
// x and y voxel and runs to the left, to the front and up.
itk::ImageBase<3>::Pointer
RasOrderGrid(const itk::ImageBase<3> * run)
{
  // The directions set below are plain sign changes, which is right only if the run's own
  // directions are the identity.
  EXPECT_TRUE(run->GetDirection().GetVnlMatrix().is_identity(1e-9)) << "the fixture's run grid is not axis-aligned";
  auto                  grid = itk::ImageBase<3>::New();
  const auto            size = run->GetLargestPossibleRegion().GetSize();
  itk::ImageBase<3>::IndexType last = { { static_cast<itk::IndexValueType>(size[0]) - 1,
                                          static_cast<itk::IndexValueType>(size[1]) - 1, 0 } };
  itk::Point<double, 3> origin;
  // The reversed grid begins where the run's x and y axes end. With 80 voxels of 2 mm from 0,
  // index 79 lies at 158 mm, and that becomes the new origin.
  run->TransformIndexToPhysicalPoint(last, origin);
  itk::ImageBase<3>::DirectionType direction;
  direction.SetIdentity();
  // Minus one in the toolkit's LPS frame cancels the sign that ExpectedAffine applies, so the
  // expected affine has positive spacings on its diagonal.
  direction(0, 0) = direction(1, 1) = -1.0;
  grid->SetRegions(run->GetLargestPossibleRegion());
  grid->SetSpacing(run->GetSpacing());
  grid->SetOrigin(origin);
  grid->SetDirection(direction);
  return grid;
}

// A run image with its voxels in the exported (RAS) order: x and y reversed.
template<class TImage>
typename TImage::Pointer
InRasOrder(const TImage * run)
{
  // Only the region and the voxels are set; spacing, origin and direction keep ITK's defaults. The
  // result is meant for comparing buffers index by index, not for physical points.
  auto       ordered = TImage::New();
  const auto size = run->GetLargestPossibleRegion().GetSize();
  ordered->SetRegions(run->GetLargestPossibleRegion());
  ordered->Allocate();
  for (itk::SizeValueType z = 0; z < size[2]; ++z)
    for (itk::SizeValueType y = 0; y < size[1]; ++y)
      for (itk::SizeValueType x = 0; x < size[0]; ++x)
      {
        // The x axis varies fastest in the buffer, then y, then z. In a row of 4 voxels, ordered x
        // = 0 takes run x = 3 and x = 1 takes 2; slices stay in place.
        ordered->GetBufferPointer()[x + size[0] * (y + size[1] * z)] =
          run->GetBufferPointer()[(size[0] - 1 - x) + size[0] * ((size[1] - 1 - y) + size[1] * z)];
      }
  return ordered;
}

TEST_F(QuellixExport, EveryLayoutHoldsTheRunsVoxelsInRasOrderWithConsistentTransforms)
{
  // Only the geometry is kept from the T1 image; the exported files of the three layouts are all
  // held against it.
  const auto         t1 = RasOrderGrid(Read<ShortImageType>(Output("_T1.mha")));
  // One mask serves the three layouts, since they are exports of the same run in the same voxel
  // order.
  const auto         mask = Read<LabelImageType>(s_Exports["brats2021"] + "/metadata/case1_brainmask.nii.gz", true);
  // The order matches the first four names of each list below, so index c pairs a run image with
  // its exported file; the fifth name is the label image and has no partner here.
  const char * const suffixes[] = { "_T1.mha", "_Gad.mha", "_T2.mha", "_FLAIR.mha" };
  const std::map<std::string, std::vector<std::string>> files = {
    { "brats2021", { "case1/case1_t1", "case1/case1_t1ce", "case1/case1_t2", "case1/case1_flair", "case1/case1_seg" } },
    { "brats2023", { "case1/case1-t1n", "case1/case1-t1c", "case1/case1-t2w", "case1/case1-t2f", "case1/case1-seg" } },
    { "nnunet",
      { "imagesTr/case1_0000",
        "imagesTr/case1_0001",
        "imagesTr/case1_0002",
        "imagesTr/case1_0003",
        "labelsTr/case1" } },
  };
  for (const char * layout : Layouts)
  {
    ASSERT_EQ(s_Results[layout].ExitStatus, 0) << layout << ": " << s_Results[layout].StandardError;
    const std::string destination = s_Exports[layout];
    for (int c = 0; c < 5; ++c)
    {
      const std::string path = destination + "/" + files.at(layout)[c] + ".nii.gz";
      ASSERT_TRUE(FileExists(path)) << path;
      ExpectConsistentTransforms(path, t1);
      // In NIfTI, datatype 4 is a signed 16-bit and 2 an unsigned 8-bit integer. This looks at the
      // header because Read would convert other types silently.
      EXPECT_EQ(ReadNiftiHeader(path).Datatype, c < 4 ? 4 : 2) << path << ": images int16, labels uint8";
      if (c < 4)
      {
        // Skull-stripped: the run's values inside the brain mask (a 0 there
        // lifted to 1), 0 outside.
        const auto image = Read<SignedImageType>(path, true);
        ExpectSameGeometry(image, t1, path);
        const auto        run = Read<ShortImageType>(Output(suffixes[c]));
        const auto        size = run->GetLargestPossibleRegion().GetSize();
        std::size_t       wrong = 0;
        for (itk::SizeValueType z = 0; z < size[2]; ++z)
          for (itk::SizeValueType y = 0; y < size[1]; ++y)
            for (itk::SizeValueType x = 0; x < size[0]; ++x)
            {
              const std::size_t i = x + size[0] * (y + size[1] * z);
              const std::size_t r = (size[0] - 1 - x) + size[0] * ((size[1] - 1 - y) + size[1] * z);
              // For a voxel in the mask a run value of 37 stays 37 and a 0 becomes 1; outside, any
              // value becomes 0. The non-zero voxels of an exported image are thus exactly the
              // brain mask. Index i counts in exported order and r is the same voxel in the run's
              // order.
              const int expected = mask->GetBufferPointer()[i] ? std::max<int>(run->GetBufferPointer()[r], 1) : 0;
              // Mismatches are counted, not expected one by one, so a shifted image gives one
              // failure and not one per voxel.
              wrong += image->GetBufferPointer()[i] != expected;
            }
        EXPECT_EQ(wrong, 0U) << path << " differs from the stripped " << suffixes[c];
      }
    }
    // The case folder, or imagesTr and labelsTr, hold the case's files alone;
    // nothing else is left (no staging folder, no lock file).
    std::set<std::string> found, expected = {
      "datalist.json", "metadata/case1_case.json", "metadata/case1_overlay.png", "metadata/case1_brainmask.nii.gz"
    };
    for (const std::string & file : files.at(layout))
    {
      expected.insert(file + ".nii.gz");
    }
    if (std::string(layout) == "nnunet")
    {
      expected.insert("dataset.json");
    }
    // The paths are made relative to the destination so that they compare with the expected names.
    // Directories are left out, so an empty leftover folder would not appear in this set.
    for (const fs::directory_entry & entry : fs::recursive_directory_iterator(destination))
    {
      if (!entry.is_directory())
      {
        found.insert(fs::relative(entry.path(), destination).string());
      }
    }
    EXPECT_EQ(found, expected) << layout;
    // MONAI's datalist: the images in channel order and the label.
    const Json datalist = ReadJson(destination + "/datalist.json");
    // An ASSERT, because the lines below index the first entry.
    ASSERT_EQ(datalist["training"].size(), 1U) << layout;
    for (int c = 0; c < 4; ++c)
    {
      // The datalist names its files relative to the destination folder, hence the comparison with
      // the bare names.
      EXPECT_EQ(datalist["training"][0]["image"][c], files.at(layout)[c] + ".nii.gz");
    }
    EXPECT_EQ(datalist["training"][0]["label"], files.at(layout)[4] + ".nii.gz");
  }
}

TEST_F(QuellixExport, LabelsHoldTheLayoutsValuesAndTheDescriptionMatchesThem)
{
  // Keeps the label image of each layout for the voxel-wise comparison after the loop.
  std::map<std::string, LabelImageType::Pointer> labels;
  const std::map<std::string, std::string>       seg = { { "brats2021", "case1/case1_seg" },
                                                         { "brats2023", "case1/case1-seg" },
                                                         { "nnunet", "labelsTr/case1" } };
  for (const char * layout : Layouts)
  {
    ASSERT_EQ(s_Results[layout].ExitStatus, 0) << s_Results[layout].StandardError;
    const std::string destination = s_Exports[layout];
    const std::string metadata = destination + "/metadata";
    const Json        description = ReadJson(metadata + "/case1_case.json");
    for (const char * key : { "case_id",
                              "dataset_name",
                              "layout",
                              "labels",
                              "voxel_volume_ml",
                              "volumes_ml",
                              "tumor_seed_centre_ras_mm",
                              "tumor_seed_centre_lps_mm",
                              "parameters",
                              "program_version" })
    {
      EXPECT_TRUE(description.contains(key)) << layout << ": no " << key;
    }
    EXPECT_EQ(description["case_id"], "case1");
    EXPECT_EQ(description["dataset_name"], "case1");
    EXPECT_EQ(description["layout"], layout);
    // The 12 is the value from WriteParameters, and the empty synthesize-flair element appears as
    // true: the description carries the run's own parameters.
    EXPECT_EQ(description["parameters"]["infiltration-iterations"], 12);
    EXPECT_EQ(description["parameters"]["synthesize-flair"], true);
    EXPECT_EQ(description["label_rule"], "nested");
    EXPECT_EQ(description["skull_stripped"], true);
    // RAS is LPS with x and y negated.
    for (int a = 0; a < 3; ++a)
    {
      // Exact equality is right here, since changing a sign loses no digits.
      EXPECT_EQ(description["tumor_seed_centre_ras_mm"][a].get<double>(),
                (a < 2 ? -1 : 1) * description["tumor_seed_centre_lps_mm"][a].get<double>());
    }
    EXPECT_TRUE(FileExists(metadata + "/case1_overlay.png")) << layout;

    const auto image = Read<LabelImageType>(destination + "/" + seg.at(layout) + ".nii.gz", true);
    labels[layout] = image;
    const Json & values = description["labels"];
    // The label values come from the description itself, so the same checks serve all layouts and
    // also tie the declared values to the voxels.
    const int    edema = values["edema"], core = values["necrotic_and_non_enhancing_core"],
              enhancing = values["enhancing_tumor"];
    std::map<int, std::size_t> counts;
    const std::size_t          n = image->GetPixelContainer()->Size();
    for (std::size_t i = 0; i < n; ++i)
    {
      ++counts[image->GetBufferPointer()[i]];
    }
    for (const auto & entry : counts)
    {
      EXPECT_TRUE(entry.first == 0 || entry.first == edema || entry.first == core || entry.first == enhancing)
        << layout << " holds label " << entry.first;
    }
    // These lower bounds keep an almost empty segmentation from passing. They also show that the
    // edema and core values in the description really occur in the image.
    EXPECT_GT(counts[edema], 100U) << layout;
    EXPECT_GT(counts[core], 10U) << layout;
    const double voxelMl = description["voxel_volume_ml"];
    // That is 8 cubic millimetres a voxel, so 1000 edema voxels must be described as 8 mL.
    EXPECT_DOUBLE_EQ(voxelMl, 0.008);
    EXPECT_NEAR(description["volumes_ml"]["edema"].get<double>(), counts[edema] * voxelMl, 1e-9);
    EXPECT_NEAR(description["volumes_ml"]["core"].get<double>(), counts[core] * voxelMl, 1e-9);
    EXPECT_NEAR(description["volumes_ml"]["enhancing"].get<double>(), counts[enhancing] * voxelMl, 1e-9);
  }
  // One segmentation in three labellings.
  const std::map<int, int> toBraTS2021 = { { 0, 0 }, { 1, 2 }, { 2, 1 }, { 3, 4 } };
  const std::size_t        n = labels["nnunet"]->GetPixelContainer()->Size();
  for (std::size_t i = 0; i < n; ++i)
  {
    const int v = labels["nnunet"]->GetBufferPointer()[i];
    // ASSERT stops at the first differing voxel instead of reporting them all. A value of 1 in
    // nnunet must be 2 in brats2021, 2 must be 1, and 3 must be 4; any other value makes at()
    // throw.
    ASSERT_EQ(labels["brats2021"]->GetBufferPointer()[i], toBraTS2021.at(v));
    // brats2023 swaps 1 and 2 against nnunet and keeps 3 for the enhancing part.
    ASSERT_EQ(labels["brats2023"]->GetBufferPointer()[i], v == 1 ? 2 : (v == 2 ? 1 : v));
  }
  const Json dataset = ReadJson(s_Exports["nnunet"] + "/dataset.json");
  EXPECT_EQ(dataset["numTraining"], 1);
  EXPECT_EQ(dataset["file_ending"], ".nii.gz");
  EXPECT_EQ(dataset["channel_names"]["3"], "FLAIR");
}

TEST_F(QuellixExport, SeveralExportsFormOneNnUNetDataSet)
{
  const std::string destination = Fresh("export_nnunet_many");
  // Uses the form with an equals sign, where the other exports give the layout as a separate
  // argument; both have to be accepted.
  ASSERT_EQ(RunCommand(Export, { "--layout=nnunet", s_Run, destination }).ExitStatus, 0);
  // The run itself is named case1, so a different identifier is what lets the same run stand in
  // the data set twice.
  const CommandResult second = RunCommand(Export, { "--layout", "nnunet", "--case-id", "case2", s_Run, destination });
  ASSERT_EQ(second.ExitStatus, 0) << second.StandardError;
  EXPECT_EQ(ReadJson(destination + "/dataset.json")["numTraining"], 2);
  EXPECT_TRUE(FileExists(destination + "/imagesTr/case2_0003.nii.gz"));
  EXPECT_EQ(ReadJson(destination + "/metadata/case2_case.json")["case_id"], "case2");
  EXPECT_EQ(ReadJson(destination + "/datalist.json")["training"].size(), 2U);

  // The case now exists, and without --force the exporter must refuse it instead of overwriting
  // it.
  const CommandResult again = RunCommand(Export, { "--layout", "nnunet", "--case-id", "case2", s_Run, destination });
  EXPECT_EQ(again.ExitStatus, 255);
  EXPECT_NE(again.StandardError.find("give --force to replace it"), std::string::npos) << again.StandardError;
  const CommandResult forced =
    RunCommand(Export, { "--layout", "nnunet", "--case-id", "case2", "--force", s_Run, destination });
  EXPECT_EQ(forced.ExitStatus, 0) << forced.StandardError;
  // The forced export replaces case2, so the number of cases stays 2.
  EXPECT_EQ(ReadJson(destination + "/dataset.json")["numTraining"], 2);

  // Empty files and folders in labelsTr are no cases; concurrent exports
  // (no lock of the caller's) each count the others.
  std::ofstream(destination + "/labelsTr/empty.nii.gz").close();
  fs::create_directories(destination + "/labelsTr/folder.nii.gz");
  std::string together;
  for (int i = 0; i < 6; ++i)
  {
    together += Export + " --layout nnunet --case-id many" + std::to_string(i) + " " + s_Run + " " + destination +
                " > /dev/null & ";
  }
  // The shell starts the six exports in the background and wait holds until all have ended. Its
  // status does not tell whether each export succeeded, so the files and counts below have to show
  // it.
  const CommandResult concurrent = RunCommand("/bin/sh", { "-c", together + "wait" });
  ASSERT_EQ(concurrent.ExitStatus, 0) << concurrent.StandardError;
  for (int i = 0; i < 6; ++i)
  {
    EXPECT_TRUE(FileExists(destination + "/labelsTr/many" + std::to_string(i) + ".nii.gz")) << i;
  }
  // The two earlier cases and the six concurrent ones make 8. If exports overwrote each other's
  // update the number would be lower; if the empty file or the folder counted it would be higher.
  EXPECT_EQ(ReadJson(destination + "/dataset.json")["numTraining"], 8);
  EXPECT_EQ(ReadJson(destination + "/datalist.json")["training"].size(), 8U);
  // CheckNnUNetDataSet goes by names in labelsTr and would take these two for cases, so they go
  // before it runs.
  fs::remove(destination + "/labelsTr/empty.nii.gz");
  fs::remove(destination + "/labelsTr/folder.nii.gz");
  EXPECT_EQ(CheckNnUNetDataSet(destination), std::vector<std::string>());
}

TEST_F(QuellixExport, NnUNetDataSetsPassItsIntegrityCheckInPlainAndRegionForm)
{
  ASSERT_EQ(s_Results["nnunet"].ExitStatus, 0) << s_Results["nnunet"].StandardError;
  // Comparing with an empty list, rather than asking whether it is empty, makes a failure print
  // the problems found.
  EXPECT_EQ(CheckNnUNetDataSet(s_Exports["nnunet"]), std::vector<std::string>());

  const std::string   destination = Fresh("export_nnunet_regions");
  const CommandResult first = RunCommand(Export, { "--layout", "nnunet", "--regions", s_Run, destination });
  ASSERT_EQ(first.ExitStatus, 0) << first.StandardError;
  const Json created = ReadJson(destination + "/dataset.json");
  EXPECT_EQ(created["labels"]["whole_tumor"], Json::parse("[1, 2, 3]"));
  EXPECT_EQ(created["regions_class_order"], Json::parse("[1, 2, 3]"));
  // A later export without --regions keeps the region form.
  const CommandResult second = RunCommand(Export, { "--layout", "nnunet", "--case-id", "case2", s_Run, destination });
  ASSERT_EQ(second.ExitStatus, 0) << second.StandardError;
  const Json updated = ReadJson(destination + "/dataset.json");
  // The label section must be the one the first export wrote, although the second did not ask for
  // regions.
  EXPECT_EQ(updated["labels"], created["labels"]);
  EXPECT_EQ(updated["numTraining"], 2);
  EXPECT_EQ(CheckNnUNetDataSet(destination), std::vector<std::string>());

  // The check itself finds a case without its FLAIR, a label file that is
  // not NIfTI and the count that is then wrong.
  fs::remove(destination + "/imagesTr/case2_0003.nii.gz");
  std::ofstream(destination + "/labelsTr/stray.nii.gz") << "x";
  // The three problems are: case2 has no channel 3, stray has a label image that cannot be read,
  // and numTraining says 2 while labelsTr now holds case1, case2 and stray. Since an unreadable
  // label image ends the check of that case, the missing images of stray add nothing.
  EXPECT_EQ(CheckNnUNetDataSet(destination).size(), 3U);
}

TEST_F(QuellixExport, ImportedDataSetsReturnToTheirSourceGrid)
{
  // The run's grid as an importer would have written it from a source whose axes
  // were permuted (written x, y, z along source z, x, y) and reversed in x and z.
  const auto                t1 = Read<ShortImageType>(Output("_T1.mha"));
  const auto                size = t1->GetLargestPossibleRegion().GetSize();
  // p[i] is the source axis that written axis i runs along, and f[i] tells whether it runs
  // backwards.
  const std::array<int, 3>  p = { { 2, 0, 1 } };
  const std::array<bool, 3> f = { { true, false, true } };
  std::array<double, 3>     sourceSpacing {}, sourceOrigin {};
  std::array<unsigned, 3>   sourceSize {};
  double                    d[3][3] = {};
  for (int i = 0; i < 3; ++i)
  {
    // Scatters the written values to the source axes: written sizes (a, b, c) become source sizes
    // (b, c, a), since p sends x to 2, y to 0 and z to 1.
    sourceSize[p[i]] = static_cast<unsigned>(size[i]);
    sourceSpacing[p[i]] = t1->GetSpacing()[i];
    // Rows are physical axes and columns source axes. The -1 entries land in row 0, column 2 and
    // row 2, column 1, and the +1 in row 1, column 0.
    d[i][p[i]] = f[i] ? -1.0 : 1.0;
  }
  // Source voxel 0 lies where written index n-1 lies along the reversed axes.
  for (int i = 0; i < 3; ++i)
  {
    // Along a reversed axis the source starts at the far end: 80 written voxels of 2 mm from 0 put
    // the source origin at 158. The y axis is not reversed and keeps its origin. The index is a
    // physical axis here, so no permutation applies.
    sourceOrigin[i] = t1->GetOrigin()[i] + (f[i] ? (size[i] - 1.0) * t1->GetSpacing()[i] : 0.0);
  }
  // The matrix is stored row by row as nine numbers.
  Json direction = Json::array();
  for (auto & row : d)
    for (double v : row)
      direction.push_back(v);
  const Json grid = { { "source",
                        { { "size", sourceSize },
                          { "spacing", sourceSpacing },
                          { "origin", sourceOrigin },
                          { "direction", direction } } },
                      { "written",
                        { { "size", { size[0], size[1], size[2] } },
                          { "spacing", { t1->GetSpacing()[0], t1->GetSpacing()[1], t1->GetSpacing()[2] } },
                          { "origin", { t1->GetOrigin()[0], t1->GetOrigin()[1], t1->GetOrigin()[2] } } } },
                      { "permutation", p },
                      { "flip", f },
                      { "resampled", false } };

  // A copy of the run whose data set directory holds the source grid.
  const std::string imported = Fresh("export_imported");
  // The run is copied because its parameter file is edited below, and the other tests still need
  // the original.
  RunCommand("/bin/cp", { "-r", s_Run, imported + "/run" });
  std::ofstream(imported + "/source_grid.json") << grid.dump(2);
  std::string       params = ReadTextFile(imported + "/run/case1.xml");
  const std::string from = "<input-directory>" + s_DataSet + "</input-directory>";
  // The run's own copy of the parameters names its data set directory. Pointing that at the new
  // folder is what leads the exporter to source_grid.json.
  params.replace(params.find(from), from.size(), "<input-directory>" + imported + "</input-directory>");
  std::ofstream(imported + "/run/case1.xml") << params;

  const std::string destination = imported + "/cases";
  // The full head, so that every voxel can be held against the run's.
  const CommandResult result = RunCommand(Export, { "--keep-head", imported + "/run", destination });
  ASSERT_EQ(result.ExitStatus, 0) << result.StandardError;
  const auto exported = Read<ShortImageType>(destination + "/case1/case1_t1.nii.gz", true);
  // ASSERT, since a wrong size would make the voxel comparisons below meaningless.
  ASSERT_EQ(exported->GetLargestPossibleRegion().GetSize(),
            (itk::Size<3> { { sourceSize[0], sourceSize[1], sourceSize[2] } }));
  for (unsigned r = 0; r < 3; ++r)
  {
    EXPECT_NEAR(exported->GetOrigin()[r], sourceOrigin[r], 1e-4);
    EXPECT_NEAR(exported->GetSpacing()[r], sourceSpacing[r], 1e-6);
    for (unsigned c = 0; c < 3; ++c)
    {
      EXPECT_NEAR(exported->GetDirection()(r, c), d[r][c], 1e-6);
    }
  }
  // The images were just checked against the source grid, so the label image is held against one
  // of them.
  ExpectConsistentTransforms(destination + "/case1/case1_seg.nii.gz", exported);
  // Every voxel is the run's voxel at the same physical point.
  for (const itk::Index<3> & w : { itk::Index<3> { { 0, 0, 0 } },
                                   itk::Index<3> { { 40, 50, 30 } },
                                   itk::Index<3> { { 79, 95, 79 } },
                                   itk::Index<3> { { 12, 70, 61 } } })
  {
    itk::Point<double, 3> point;
    t1->TransformIndexToPhysicalPoint(w, point);
    itk::Index<3> s;
    // The test goes through physical space, so it does not repeat the permutation formula. Written
    // voxel (40, 50, 30) should land on source voxel (50, size z - 31, size x - 41). ASSERT keeps
    // GetPixel from being called with an index outside the image.
    ASSERT_TRUE(exported->TransformPhysicalPointToIndex(point, s)) << w;
    EXPECT_EQ(exported->GetPixel(s), t1->GetPixel(w)) << w;
  }
  // The tumour seed's centre is the same point in both spaces.
  const Json here = ReadJson(destination + "/metadata/case1_case.json");
  const Json there = ReadJson(s_Exports["brats2021"] + "/metadata/case1_case.json");
  for (unsigned a = 0; a < 3; ++a)
  {
    EXPECT_NEAR(
      here["tumor_seed_centre_ras_mm"][a].get<double>(), there["tumor_seed_centre_ras_mm"][a].get<double>(), 1e-6);
  }
  // Reordering the axes changes neither the label counts nor the voxel volume, and keeping the
  // head changes the images only, so the volumes agree exactly.
  EXPECT_EQ(here["volumes_ml"], there["volumes_ml"]);
  EXPECT_EQ(here["skull_stripped"], false);
}

TEST_F(QuellixExport, TissueMapsOnTheBraTSGridGiveCasesOnThatGrid)
{
  // The BraTS grid: 240 x 240 x 155 voxels of 1 mm whose NIfTI affine maps
  // voxel (i, j, k) to RAS (-i, 239 - j, k); the toolkit reads it as identity
  // direction with the origin (0, -239, 0) in LPS.
  using FloatImageType = itk::Image<float, 3>;
  const std::string work = Fresh("export_brats_grid");
  auto              grid = FloatImageType::New();
  // No voxels are allocated: the image only lends its geometry to the resampler. Spacing 1 and
  // identity directions are ITK's defaults, so only size and origin need setting.
  grid->SetRegions(FloatImageType::SizeType { { 240, 240, 155 } });
  const double origin[3] = { 0.0, -239.0, 0.0 };
  grid->SetOrigin(origin);
  // The phantom's maps moved onto the grid, their centre on the grid's.
  for (const char * name : { "gray", "white", "csf" })
  {
    const auto map = Read<FloatImageType>(s_DataSet + "/p_" + name + ".mha");
    const auto size = map->GetLargestPossibleRegion().GetSize();
    auto       shift = itk::TranslationTransform<double, 3>::New();
    itk::TranslationTransform<double, 3>::OutputVectorType offset;
    for (unsigned d = 0; d < 3; ++d)
    {
      // The centre lies half of n - 1 steps from the first voxel. For the grid this gives 119.5 in
      // x, -239 + 119.5 = -119.5 in y and 77 in z.
      const double centre = map->GetOrigin()[d] + 0.5 * (size[d] - 1) * map->GetSpacing()[d];
      // The resampler's transform leads from output points to input points, so the offset is the
      // map's centre minus the grid's, not the other way round.
      offset[d] = centre - (origin[d] + 0.5 * (grid->GetLargestPossibleRegion().GetSize()[d] - 1));
    }
    shift->SetOffset(offset);
    auto resample = itk::ResampleImageFilter<FloatImageType, FloatImageType>::New();
    resample->SetInput(map);
    resample->SetTransform(shift);
    resample->SetOutputParametersFromImage(grid);
    auto scale = itk::ShiftScaleImageFilter<FloatImageType, FloatImageType>::New();
    scale->SetInput(resample->GetOutput());
    // Brings tissue values from 0 to 255 onto 0 to 1, so that 255 becomes a full share of the
    // tissue.
    scale->SetScale(1.0 / 255.0);
    auto writer = itk::ImageFileWriter<FloatImageType>::New();
    writer->SetInput(scale->GetOutput());
    writer->SetFileName(work + "/" + name + ".nii.gz");
    // Update on the writer pulls the resampling and scaling through the pipeline; no filter has
    // run before it.
    writer->Update();
  }
  // Simulated on a 3 mm grid; the export returns the case to the maps' grid.
  const CommandResult imported = RunCommand(Import,
                                            { "--gm",
                                              work + "/gray.nii.gz",
                                              "--wm",
                                              work + "/white.nii.gz",
                                              "--csf",
                                              work + "/csf.nii.gz",
                                              "--spacing",
                                              "3",
                                              work + "/brain" });
  ASSERT_EQ(imported.ExitStatus, 0) << imported.StandardError;
  // The importer leaves a ready parameter file in its output folder, and the run started from it
  // writes into the output folder beside it, which the export below reads.
  const CommandResult run = RunCommand(Quellix, { work + "/brain/params.xml" });
  ASSERT_EQ(run.ExitStatus, 0) << run.StandardError;
  const CommandResult exported =
    RunCommand(Export, { "--case-id", "BraTS-GLI-00000-000", work + "/brain/output", work + "/cases" });
  ASSERT_EQ(exported.ExitStatus, 0) << exported.StandardError;
  // The expected affine is written out by hand instead of being taken from ITK, so the test does
  // not depend on how the toolkit reads the header. Its rows give x = -i, y = 239 - j and z = k.
  const double brats[3][4] = { { -1, 0, 0, 0 }, { 0, -1, 0, 239 }, { 0, 0, 1, 0 } };
  for (const char * file : { "t1", "t1ce", "t2", "flair", "seg" })
  {
    const std::string path = work + "/cases/BraTS-GLI-00000-000/BraTS-GLI-00000-000_" + std::string(file) + ".nii.gz";
    const NiftiHeader h = ReadNiftiHeader(path);
    // The first four entries are the number of dimensions and the three sizes. They show that the
    // case is back on the 1 mm grid although the simulation used 3 mm.
    EXPECT_EQ(std::vector<short>(h.Dim, h.Dim + 4), (std::vector<short> { 3, 240, 240, 155 })) << path;
    const auto q = QFormAffine(h);
    for (int i = 0; i < 3; ++i)
    {
      for (int j = 0; j < 4; ++j)
      {
        EXPECT_NEAR(h.SRow[i][j], brats[i][j], 1e-4) << path << " sform (" << i << "," << j << ")";
        EXPECT_NEAR(q[i][j], brats[i][j], 1e-4) << path << " qform (" << i << "," << j << ")";
      }
    }
  }
  const Json description = ReadJson(work + "/cases/metadata/BraTS-GLI-00000-000_case.json");
  EXPECT_EQ(description["geometry"]["ras"]["affine"][1], Json::parse("[0, -1, 0, 239]"));
  // A tumour lost in resampling would still give correct headers, so its volume is checked as
  // well.
  EXPECT_GT(description["whole_tumor_ml"].get<double>(), 1.0);
}

TEST_F(QuellixExport, NestedLabelsHaveNoHolesAndFollowTheT1cImage)
{
  ASSERT_EQ(s_Results["brats2021"].ExitStatus, 0) << s_Results["brats2021"].StandardError;
  const auto                 labels = Read<LabelImageType>(s_Exports["brats2021"] + "/case1/case1_seg.nii.gz", true);
  // The exported labels have x and y reversed against the run, so both run images are brought into
  // that order before the buffers are compared index by index.
  const auto                 t1c = InRasOrder(Read<ShortImageType>(Output("_Gad.mha")).GetPointer());
  const auto                 white = InRasOrder(Read<ShortImageType>(Output("_prob1.mha")).GetPointer());
  const auto                 size = labels->GetLargestPossibleRegion().GetSize();
  const std::size_t          n = labels->GetPixelContainer()->Size();
  std::vector<unsigned char> normalWhite(n);
  for (std::size_t i = 0; i < n; ++i)
  {
    // The same limit as for the class means: 58982 of 65535 and above counts as white matter.
    normalWhite[i] = white->GetBufferPointer()[i] >= 0.9 * 65535;
  }
  EXPECT_EQ(LabelFigures::EnclosedBackground(labels->GetBufferPointer(), { size[0], size[1], size[2] }), 0U);
  const auto e =
    LabelFigures::MeasureEnhancement(labels->GetBufferPointer(), t1c->GetBufferPointer(), normalWhite.data(), n, 4);
  // Recall is a share of the bright voxels, so it says something only if there are enough of them.
  ASSERT_GT(e.Bright, 20U);
  EXPECT_GE(e.Recall(), 0.85) << e.BrightEnhancing << " of " << e.Bright << " bright voxels labelled enhancing";
  // The old rule, for comparison, leaves the rim unlabelled.
  const std::string   old = Fresh("export_most_probable");
  const CommandResult result = RunCommand(Export, { "--label-rule", "most-probable", s_Run, old });
  ASSERT_EQ(result.ExitStatus, 0) << result.StandardError;
  EXPECT_EQ(ReadJson(old + "/metadata/case1_case.json")["label_rule"], "most-probable");
  const auto previous = Read<LabelImageType>(old + "/case1/case1_seg.nii.gz", true);
  // The images, the white matter mask and the enhancing value 4 are the same as above, so the
  // difference in recall comes from the label rule.
  EXPECT_LT(
    LabelFigures::MeasureEnhancement(previous->GetBufferPointer(), t1c->GetBufferPointer(), normalWhite.data(), n, 4)
      .Recall(),
    e.Recall());
}

TEST_F(QuellixExport, FaultsStopWithStatus255AndLeaveNothingBehind)
{
  const std::string work = Fresh("export_faults");
  // Damaged copies of the run.
  auto copyOfRun = [&](const std::string & name)
  {
    // Each damaged case starts from a full copy, so it has a single defect and the shared run
    // stays intact for the other tests.
    RunCommand("/bin/cp", { "-r", s_Run, work + "/" + name });
    return work + "/" + name;
  };
  const std::string unfinished = copyOfRun("unfinished");
  std::string       log = ReadTextFile(unfinished + "/quellix_case1.log");
  // Without its closing line the log looks like that of a run that was stopped early.
  std::ofstream(unfinished + "/quellix_case1.log") << log.substr(0, log.rfind("All simulation"));
  const std::string incomplete = copyOfRun("incomplete");
  fs::remove(incomplete + "/case1_enh_prob3.mha");
  // Run files changed after the run.
  const std::string cut = copyOfRun("cut");
  const std::string t1 = ReadTextFile(cut + "/case1_T1.mha");
  // Keeps the header and 60 per cent of the bytes, so the header announces more voxel data than
  // the file holds.
  std::ofstream(cut + "/case1_T1.mha", std::ios::binary) << t1.substr(0, t1.size() * 6 / 10);
  const std::string flipped = copyOfRun("flipped");
  std::string       header = ReadTextFile(flipped + "/case1_T1.mha");
  // The 19 characters are the search text itself; the rest of the matrix line is left alone. Only
  // the first matrix element changes sign, so size and voxel data remain valid and just the
  // geometry is off.
  header.replace(header.find("TransformMatrix = 1"), 19, "TransformMatrix = -1");
  std::ofstream(flipped + "/case1_T1.mha", std::ios::binary) << header;
  const std::string nan = copyOfRun("nan");
  {
    using FloatImageType = itk::Image<float, 3>;
    // The map is read and written back as float, because NaN and -0.5 do not fit an integer type;
    // the message expected further down names that voxel type.
    auto probability = Read<FloatImageType>(nan + "/case1_enh_prob6.mha");
    probability->GetBufferPointer()[0] = std::nanf("");
    probability->GetBufferPointer()[1] = -0.5f;
    auto writer = itk::ImageFileWriter<FloatImageType>::New();
    writer->SetFileName(nan + "/case1_enh_prob6.mha");
    writer->SetInput(probability);
    writer->Update();
  }
  const std::string bright = copyOfRun("bright");
  {
    auto image = Read<ShortImageType>(bright + "/case1_T2.mha");
    // Any value above 4096 will do, the limit that the expected message names; a single voxel has
    // to be enough.
    image->GetBufferPointer()[7] = 65294;
    auto writer = itk::ImageFileWriter<ShortImageType>::New();
    writer->SetFileName(bright + "/case1_T2.mha");
    writer->SetInput(image);
    writer->UseCompressionOn();
    writer->Update();
  }
  const std::string notADirectory = work + "/file";
  std::ofstream(notADirectory) << "x";
  const std::string existing = work + "/existing";
  ASSERT_EQ(RunCommand(Export, { s_Run, existing }).ExitStatus, 0);
  // This text is the witness for the earlier case: it is compared again after the refused exports
  // and after the failed writes.
  const std::string before = ReadTextFile(existing + "/metadata/case1_case.json");

  struct Case
  {
    // The arguments go to the exporter as they stand, and message is a part of the text expected
    // on standard error.
    std::vector<std::string> arguments;
    std::string              message;
  };
  // No case may create this folder. As the cases share it, a leftover is reported for the case
  // that made it and for those after it.
  const std::string fresh = work + "/never";
  const Case        cases[] = {
           { { work + "/absent", fresh }, "Cannot read the run " + work + "/absent: no such directory" },
           { { work, fresh }, "No simulation run in " + work },
           { { s_PlainRun, fresh },
             "has no FLAIR image " + s_PlainRun + "/case1_FLAIR.mha: add an empty <synthesize-flair/>" },
           { { unfinished, fresh }, "did not finish: its log " + unfinished + "/quellix_case1.log" },
           { { incomplete, fresh }, "lacks its output " + incomplete + "/case1_enh_prob3.mha" },
           { { s_Run, notADirectory }, "The destination " + notADirectory + " exists and is not a directory" },
           { { s_Run, existing }, "The case folder " + existing + "/case1 exists: give --force to replace it" },
           { { "--layout", "BraTS", s_Run, fresh }, "unknown layout \"BraTS\" (use brats2021|brats2023|nnunet)" },
           { { "--threshold", "1.5", s_Run, fresh }, "invalid threshold \"1.5\"" },
           { { "--case-id", "../x", s_Run, fresh }, "invalid case identifier \"../x\"" },
           { { "--colour", s_Run, fresh }, "unknown option --colour" },
           { { "--label-rule", "majority", s_Run, fresh }, "unknown label rule \"majority\"" },
           { { "--regions", s_Run, fresh }, "--regions describes the labels of an nnU-Net dataset.json" },
           { { cut, fresh }, cut + "/case1_T1.mha: its header announces CompressedDataSize" },
           { { flipped, fresh }, flipped + "/case1_T1.mha does not lie on the run's grid" },
           { { nan, fresh }, "Cannot read " + nan + "/case1_enh_prob6.mha: it holds 3-D MET_FLOAT voxels" },
           { { bright, fresh }, bright + "/case1_T2.mha holds values above 4096" },
           { { s_Run }, "expected a run output directory and a destination" },
  };
  for (const Case & c : cases)
  {
    const CommandResult result = RunCommand(Export, c.arguments);
    EXPECT_EQ(result.ExitStatus, 255) << c.message;
    EXPECT_NE(result.StandardError.find(c.message), std::string::npos) << result.StandardError;
    // One newline means one line of message, without a usage text or a stack of errors after it.
    EXPECT_EQ(std::count(result.StandardError.begin(), result.StandardError.end(), '\n'), 1) << result.StandardError;
    EXPECT_FALSE(fs::exists(fresh)) << c.message;
  }
  EXPECT_EQ(ReadTextFile(existing + "/metadata/case1_case.json"), before);
  for (const fs::directory_entry & entry : fs::directory_iterator(existing))
  {
    // Staging folders have names that begin with a dot, like .case1.export-999999999 below, so no
    // such name may remain.
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
  }
  // Writes that fail past a file-size limit (a quota) are found when the file
  // is read back: nothing is moved into place, the old case stays whole.
  for (const char * layout : { "brats2021", "nnunet" })
  {
    // The limit is set in a child shell, so it does not touch the test process, and exec hands the
    // exporter's own exit status back. With --force the existing case is really up for
    // replacement, which is why it must be shown to survive.
    const CommandResult limited = RunCommand(
      "/bin/sh",
      { "-c", "ulimit -f 160 && exec " + Export + " --force --layout " + layout + " " + s_Run + " " + existing });
    EXPECT_EQ(limited.ExitStatus, 255) << layout << ": " << limited.StandardError;
    EXPECT_NE(limited.StandardError.find("Cannot write"), std::string::npos) << limited.StandardError;
    EXPECT_EQ(std::count(limited.StandardError.begin(), limited.StandardError.end(), '\n'), 1) << limited.StandardError;
  }
  // The second failed export used the nnunet layout, whose folders and description were not there
  // before and must not have appeared.
  EXPECT_FALSE(fs::exists(existing + "/imagesTr"));
  EXPECT_FALSE(fs::exists(existing + "/dataset.json"));
  EXPECT_EQ(ReadTextFile(existing + "/metadata/case1_case.json"), before);
  for (const fs::directory_entry & entry : fs::directory_iterator(existing))
  {
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
  }
  // The staging folder of a killed export goes with the next export.
  fs::create_directories(existing + "/.case1.export-999999999/case1");
  // --force replaces the case in one step.
  const CommandResult forced = RunCommand(Export, { "--force", "--threshold", "0.9", s_Run, existing });
  EXPECT_EQ(forced.ExitStatus, 0) << forced.StandardError;
  // The new threshold in the description shows that the case was really replaced and not merely
  // left in place.
  EXPECT_EQ(ReadJson(existing + "/metadata/case1_case.json")["threshold"], 0.9);
  // A staging folder that was still there would make the count 4.
  EXPECT_EQ(std::distance(fs::directory_iterator(existing), fs::directory_iterator()), 3); // case1, metadata, datalist
}

TEST_F(QuellixExport, HelpShowsTheLayoutsAndAnExample)
{
  const CommandResult help = RunCommand(Export, { "--help" });
  EXPECT_EQ(help.ExitStatus, 0);
  // A search limited to position 0 tests whether the help begins with this line.
  EXPECT_EQ(help.StandardOutput.rfind("Usage: quellix-export [--layout brats2021|brats2023|nnunet]", 0), 0U);
  EXPECT_NE(help.StandardOutput.find("Example:"), std::string::npos);
}

} // namespace
