// The brain mask and stripping, the move of a case into place, and the
// listing of complete cases with MONAI's datalist.
#include "export/BrainMask.h"
#include "export/ExportLayout.h"
#include "export/FileTransaction.h"
#include "export/MonaiDatalist.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace
{
namespace fs = std::filesystem;

// Builds an image of N x 1 x 1 voxels from a list of N values. The buffer keeps the order of the
// list, so the tests can read position i of an expected vector as voxel i.
template<class TImage>
typename TImage::Pointer
Line(std::initializer_list<typename TImage::PixelType> values)
{
  auto image = TImage::New();
  image->SetRegions(typename TImage::SizeType { { values.size(), 1, 1 } });
  image->Allocate();
  std::copy(values.begin(), values.end(), image->GetBufferPointer());
  return image;
}

// Reads the whole file as text. A file that cannot be opened gives an empty string, so comparing
// the result with a non-empty text also checks that the file exists.
std::string
Text(const fs::path & path)
{
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/** A folder removed at the end of the test. */
struct Folder
{
  explicit Folder(const std::string & name)
    : Path(fs::path(::testing::TempDir()) / name)
  {
    // A run that was aborted may have left the folder behind; clearing it first keeps old files
    // from counting as results.
    fs::remove_all(Path);
    fs::create_directories(Path);
  }
  ~Folder() { fs::remove_all(Path); }
  fs::path Path;
};

TEST(BrainMask, IntracranialLabelsOrHalfTheTissueProbability)
{
  using P = BrainMask::ProbabilityImageType;
  // Voxels: background, stiff tissue (falx), partial-volume CSF outside the
  // labels, a little edema and white matter, tumour, labelled brain.
  const auto                       labels = Line<BrainMask::LabelImageType>({ 0, 4, 0, 0, 5, 1 });
  // The images hold probabilities scaled to 65535, so half is about 32768. Voxel 2 has 40000 and
  // is kept without a label. Voxel 3 has 6000 + 20000 = 26000 over two tissues and stays out.
  // Voxels 1 and 5 have no probability at all and are kept by their labels 4 and 1.
  std::vector<P::Pointer>          tissue = { Line<P>({ 0, 0, 0, 6000, 0, 0 }),
                                              Line<P>({ 0, 0, 0, 0, 0, 0 }),
                                              Line<P>({ 0, 0, 40000, 0, 0, 0 }),
                                              Line<P>({ 0, 0, 0, 20000, 0, 0 }),
                                              Line<P>({ 0, 0, 0, 0, 65535, 0 }) };
  const auto                       mask = BrainMask::Compute(labels, tissue);
  const std::vector<unsigned char> expected = { 0, 1, 1, 0, 1, 1 };
  EXPECT_EQ(std::vector<unsigned char>(mask->GetBufferPointer(), mask->GetBufferPointer() + 6), expected);

  // Stripped: 0 outside, at least 1 inside; the full head unchanged.
  const auto               image = Line<P>({ 900, 0, 4096, 17, 2000, 3 });
  // Voxel 1 is inside the mask with intensity 0 and is raised to 1, so that 0 in the result marks
  // only the outside. Voxels 0 and 3 lose their 900 and 17.
  const auto               stripped = BrainMask::Strip(image, mask);
  const std::vector<short> inside = { 0, 1, 4096, 0, 2000, 3 };
  EXPECT_EQ(std::vector<short>(stripped->GetBufferPointer(), stripped->GetBufferPointer() + 6), inside);
  // A null mask means no stripping: voxel 1 keeps its 0 here instead of being raised to 1.
  const auto               head = BrainMask::Strip(image, nullptr);
  const std::vector<short> all = { 900, 0, 4096, 17, 2000, 3 };
  EXPECT_EQ(std::vector<short>(head->GetBufferPointer(), head->GetBufferPointer() + 6), all);

  // Two voxels against the six of the labels: a tissue image of another size must raise an
  // exception.
  tissue[2] = Line<P>({ 0, 0 });
  EXPECT_THROW(BrainMask::Compute(labels, tissue), itk::ExceptionObject);
}

TEST(FileTransaction, ReplacesEveryTargetOrRestoresThemAll)
{
  const Folder   folder("file_transaction");
  const fs::path staging = folder.Path / ".staging", target = folder.Path / "data";
  // Stages one folder and one single file, so both kinds of entry are moved. The case folder is
  // created anew on each call because a successful commit has moved it away.
  auto           stage = [&](const std::string & round)
  {
    fs::create_directories(staging / "case");
    std::ofstream(staging / "case" / "image") << round;
    std::ofstream(staging / "label") << round;
  };
  auto add = [&](FileTransaction & t)
  {
    // The order matters for the failing round: the case comes first, so it has already been moved
    // when the label fails and there is something to put back.
    t.Add(staging / "case", target / "case");
    t.Add(staging / "label", target / "labels" / "label");
  };
  stage("old");
  {
    // The inner block ends the transaction before the files are checked, so the checks see the
    // state after its destructor has run.
    FileTransaction t(".previous-test");
    add(t);
    t.Commit();
  }
  EXPECT_EQ(Text(target / "case" / "image"), "old");
  EXPECT_EQ(Text(target / "labels" / "label"), "old");

  // The second entry cannot move (nothing staged): the first is put back.
  stage("new");
  fs::remove(staging / "label");
  {
    FileTransaction t(".previous-test");
    add(t);
    EXPECT_THROW(t.Commit(), itk::ExceptionObject);
  }
  EXPECT_EQ(Text(target / "case" / "image"), "old");
  EXPECT_EQ(Text(target / "labels" / "label"), "old");
  // The rollback also returns the new case to staging, so only the label has to be staged again
  // before the next commit.
  EXPECT_EQ(Text(staging / "case" / "image"), "new");

  std::ofstream(staging / "label") << "new";
  {
    FileTransaction t(".previous-test");
    add(t);
    t.Commit();
  }
  EXPECT_EQ(Text(target / "case" / "image"), "new");
  EXPECT_EQ(Text(target / "labels" / "label"), "new");
  // No backups left behind.
  for (const fs::directory_entry & entry : fs::recursive_directory_iterator(target))
  {
    // The search covers every level below the target, since the backup of a nested entry such as
    // labels/label could lie beside it. ".previous" also matches the suffix ".previous-test" given
    // above.
    EXPECT_EQ(entry.path().filename().string().find(".previous"), std::string::npos) << entry.path();
  }
}

TEST(MonaiDatalist, ListsTheCompleteCasesOfEachLayout)
{
  const Folder folder("datalist");
  auto         touch = [&](const std::string & file, const char * text = "x")
  {
    fs::create_directories((folder.Path / file).parent_path());
    std::ofstream(folder.Path / file) << text;
  };
  for (const char * name : { "brats2021", "nnunet" })
  {
    const ExportLayout layout = ExportLayout::FromName(name);
    // Files of the layout tested before would otherwise still be there and could be listed as
    // cases.
    fs::remove_all(folder.Path);
    for (const char * id : { "b", "a", "incomplete", "empty" })
    {
      for (const std::string & file : layout.CaseFiles(id))
      {
        touch(file);
      }
    }
    // Takes one of the five files away, which is enough to make the case incomplete.
    fs::remove(folder.Path / layout.ImagePath("incomplete", ExportLayout::FLAIR));
    // Overwrites the label with zero bytes: a file that exists but is empty does not complete a
    // case either.
    touch(layout.LabelPath("empty"), "");
    // Neither folders, hidden files nor metadata count.
    fs::create_directories(folder.Path / "labelsTr" / "folder.nii.gz");
    touch("labelsTr/.hidden.nii.gz");
    touch("metadata/a_case.json");
    // "b" was written before "a", so the expected order also shows that the list is sorted.
    EXPECT_EQ(layout.ListCases(folder.Path.string()), (std::vector<std::string> { "a", "b" })) << name;
  }

  // An existing list keeps its other keys; its training list is rebuilt.
  const ExportLayout layout = ExportLayout::FromName("brats2023");
  const fs::path     file = folder.Path / "datalist.json";
  std::ofstream(file) << R"({"testing": [{"image": ["t.nii.gz"]}], "training": [{"image": [], "label": "gone"}]})";
  // Parsing the returned text makes the comparisons independent of white space and key order,
  // while the order of the four images still counts.
  const auto list = nlohmann::json::parse(MonaiDatalist::Updated(file.string(), layout, { "c1" }));
  EXPECT_EQ(list["testing"][0]["image"][0], "t.nii.gz");
  EXPECT_EQ(list["training"],
            nlohmann::json::parse(R"([{"image": ["c1/c1-t1n.nii.gz", "c1/c1-t1c.nii.gz", "c1/c1-t2w.nii.gz",
                                  "c1/c1-t2f.nii.gz"], "label": "c1/c1-seg.nii.gz"}])"));
  // Valid JSON, but an array at the top level has no keys to keep or replace, so it is refused.
  std::ofstream(file) << "[1, 2]";
  EXPECT_THROW(MonaiDatalist::Updated(file.string(), layout, { "c1" }), itk::ExceptionObject);
}

} // namespace
