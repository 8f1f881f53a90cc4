/*
 * Checks the file paths and label values that each export layout gives for a case, and the refusal
 * of unknown layout names. One table holds the expected values per layout name; a loop creates the
 * layout from the name and compares its answers with the row. The paths are relative and use the
 * case id "c1" throughout.
 */
#include "export/ExportLayout.h"

#include <gtest/gtest.h>

#include <set>

namespace
{

TEST(ExportLayout, PathsAndLabelValuesOfEachLayout)
{
  struct Case
  {
    const char * name;
    const char * t1;
    const char * t1c;
    const char * t2;
    const char * flair;
    const char * labels;
    const char * folder;
    // The numbers differ between layouts: enhancing is 4 in brats2021 but 3 in the others, and
    // nnunet swaps core and edema.
    int          core, edema, enhancing;
  };
  const Case cases[] = {
    { "brats2021",
      "c1/c1_t1.nii.gz",
      "c1/c1_t1ce.nii.gz",
      "c1/c1_t2.nii.gz",
      "c1/c1_flair.nii.gz",
      "c1/c1_seg.nii.gz",
      "c1",
      1,
      2,
      4 },
    { "brats2023",
      "c1/c1-t1n.nii.gz",
      "c1/c1-t1c.nii.gz",
      "c1/c1-t2w.nii.gz",
      "c1/c1-t2f.nii.gz",
      "c1/c1-seg.nii.gz",
      "c1",
      1,
      2,
      3 },
    { "nnunet",
      "imagesTr/c1_0000.nii.gz",
      "imagesTr/c1_0001.nii.gz",
      "imagesTr/c1_0002.nii.gz",
      "imagesTr/c1_0003.nii.gz",
      "labelsTr/c1.nii.gz",
      "",
      2,
      1,
      3 },
  };
  for (const Case & c : cases)
  {
    const ExportLayout layout = ExportLayout::FromName(c.name);
    EXPECT_EQ(layout.GetName(), c.name);
    EXPECT_EQ(layout.ImagePath("c1", ExportLayout::T1), c.t1);
    EXPECT_EQ(layout.ImagePath("c1", ExportLayout::T1c), c.t1c);
    EXPECT_EQ(layout.ImagePath("c1", ExportLayout::T2), c.t2);
    EXPECT_EQ(layout.ImagePath("c1", ExportLayout::FLAIR), c.flair);
    EXPECT_EQ(layout.LabelPath("c1"), c.labels);
    EXPECT_EQ(layout.CaseFolder("c1"), c.folder);
    // The vector comparison fixes the order too: T1, T1c, T2, FLAIR, then the labels.
    EXPECT_EQ(layout.CaseFiles("c1"), (std::vector<std::string> { c.t1, c.t1c, c.t2, c.flair, c.labels }));
    EXPECT_EQ(layout.CoreLabel(), c.core) << c.name;
    EXPECT_EQ(layout.EdemaLabel(), c.edema) << c.name;
    EXPECT_EQ(layout.EnhancingLabel(), c.enhancing) << c.name;

    // The listed labels are background plus the three values, each once.
    std::set<int> values;
    for (const auto & label : layout.Labels())
    {
      values.insert(label.second);
    }
    EXPECT_EQ(values, (std::set<int> { 0, c.core, c.edema, c.enhancing })) << c.name;
  }
  // Metadata lies outside the case folders in every layout.
  EXPECT_EQ(
    ExportLayout::MetadataFiles("c1"),
    (std::vector<std::string> { "metadata/c1_case.json", "metadata/c1_overlay.png", "metadata/c1_brainmask.nii.gz" }));
  // nnU-Net wants the labels consecutive from 0.
  int expected = 0;
  // Compares in listing order, so the labels must be listed by rising value: 0, 1, 2, 3.
  for (const auto & label : ExportLayout::FromName("nnunet").Labels())
  {
    EXPECT_EQ(label.second, expected++);
  }
}

TEST(ExportLayout, UnknownNamesAreRejectedWithTheValidOnes)
{
  // Names must match exactly: the empty name, other capitals and the mere prefix "brats" are all
  // refused.
  for (const char * name : { "", "BraTS2021", "nnUNet", "brats" })
  {
    try
    {
      ExportLayout::FromName(name);
      // Reached only if no exception was thrown. It records the failure with the name and lets the
      // loop go on to the remaining names.
      ADD_FAILURE() << name;
    }
    catch (const itk::ExceptionObject & e)
    {
      EXPECT_NE(std::string(e.GetDescription()).find("use brats2021|brats2023|nnunet"), std::string::npos);
    }
  }
}

} // namespace
