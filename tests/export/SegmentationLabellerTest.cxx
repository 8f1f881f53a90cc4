/*
 * Checks how six class probabilities and a separate tumour probability become one segmentation
 * label, first for single voxels and then for whole images. The nested rule adds up the tumour
 * classes before it decides, while the most-probable rule needs one class to win alone and reach
 * the threshold. Both table tests use brats2021 values and then repeat a few inputs under other
 * layouts. The last test feeds 16-bit images through the nested rule and counts the resulting
 * voxels.
 */
#include "export/SegmentationLabeller.h"

#include <gtest/gtest.h>

namespace
{

TEST(SegmentationLabeller, NestedRegionsFromTheWholeTumourInwards)
{
  using Rule = SegmentationLabeller::Rule;
  const ExportLayout brats = ExportLayout::FromName("brats2021");
  struct Case
  {
    const char * what;
    double       q[6]; // white, gray, CSF, edema, non-enhancing tumour, enhancement
    // In the tumour rows this equals the non-enhancing plus the enhancing share, as in 0.25 + 0.35
    // = 0.6. It is smaller where part of the enhancement belongs to vessels.
    double       tumour;
    double       threshold;
    // Values of the brats2021 layout: 1 is the core, 2 edema, 4 enhancing tumour and 0 all the
    // rest.
    int          expected;
  };
  // The mixed rim shows the order of decisions: 0.3 + 0.25 + 0.35 = 0.9 passes the threshold, the
  // core and enhancing sum of 0.6 outweighs 0.3 of edema, and 0.35 / 0.6 is above a third, so the
  // label is 4. The row with two thresholds has 0.15 + 0.2 + 0.05 = 0.4 in these classes, which
  // fails at 0.5 and is accepted at 0.4.
  const Case cases[] = {
    { "background", { 0, 0, 0, 0, 0, 0 }, 0, 0.5, 0 },
    { "healthy", { 0.6, 0.1, 0, 0.3, 0, 0 }, 0, 0.5, 0 },
    { "edema", { 0.3, 0, 0, 0.7, 0, 0 }, 0, 0.5, 2 },
    // The enhancing rim: no class holds half, together they do.
    { "mixed rim, enhancing", { 0.1, 0, 0, 0.3, 0.25, 0.35 }, 0.6, 0.5, 4 },
    { "tumour classes below the threshold", { 0.5, 0.1, 0, 0.15, 0.2, 0.05 }, 0.25, 0.5, 0 },
    { "the same with a lower threshold", { 0.5, 0.1, 0, 0.15, 0.2, 0.05 }, 0.25, 0.4, 1 },
    { "edema outweighs core and enhancing", { 0, 0, 0, 0.6, 0.25, 0.15 }, 0.4, 0.5, 2 },
    { "core and enhancing equal to edema: edema", { 0, 0, 0, 0.5, 0.25, 0.25 }, 0.5, 0.5, 2 },
    { "enhancing above a third of the core", { 0, 0, 0, 0.1, 0.58, 0.32 }, 0.9, 0.5, 4 },
    { "enhancing below a third: core", { 0, 0, 0, 0.1, 0.65, 0.25 }, 0.9, 0.5, 1 },
    { "necrosis", { 0, 0, 0, 0, 1, 0 }, 1, 0.5, 1 },
    // The vessels' share of the enhancement stays healthy.
    { "enhancing vessel", { 0.1, 0.1, 0, 0, 0, 0.8 }, 0, 0.5, 0 },
    { "tumour beside a vessel", { 0, 0, 0, 0, 0.2, 0.8 }, 0.5, 0.5, 4 },
    { "vessel enhancement outweighs the tumour", { 0.1, 0, 0, 0.1, 0.05, 0.75 }, 0.1, 0.5, 0 },
  };
  for (const Case & c : cases)
  {
    EXPECT_EQ(SegmentationLabeller::Label(c.q, c.tumour, c.threshold, Rule::Nested, brats), c.expected) << c.what;
  }
  // The other layouts' values, and the bound as a setting.
  const double rim[6] = { 0, 0, 0, 0.1, 0.58, 0.32 };
  // The rim that is 4 in brats2021 is 3 here, so a label number has a meaning only together with
  // its layout.
  EXPECT_EQ(SegmentationLabeller::Label(rim, 0.9, 0.5, Rule::Nested, ExportLayout::FromName("brats2023")), 3);
  EXPECT_EQ(SegmentationLabeller::Label(rim, 0.9, 0.5, Rule::Nested, ExportLayout::FromName("nnunet")), 3);
  // The last argument replaces the default bound of a third. Enhancement makes up 0.32 / 0.9 =
  // 0.356 of the core, which passes a third but not a half, so the voxel turns from enhancing into
  // core.
  EXPECT_EQ(SegmentationLabeller::Label(rim, 0.9, 0.5, Rule::Nested, brats, 0.5), 1);
  EXPECT_EQ(SegmentationLabeller::RuleFromName("most-probable"), Rule::MostProbable);
  EXPECT_EQ(SegmentationLabeller::RuleName(SegmentationLabeller::RuleFromName("nested")), "nested");
  // A shortened name must throw, so rule names are not matched by prefix.
  EXPECT_THROW(SegmentationLabeller::RuleFromName("nest"), itk::ExceptionObject);
}

TEST(SegmentationLabeller, MostProbableClassWithThresholdAndVesselsAsHealthy)
{
  const auto         rule = SegmentationLabeller::Rule::MostProbable;
  const ExportLayout brats = ExportLayout::FromName("brats2021");
  struct Case
  {
    const char * what;
    double       q[6]; // white, gray, CSF, edema, non-enhancing tumour, enhancement
    double       tumour;
    double       threshold;
    int          expected;
  };
  // Here the classes are not added up. Edema at 0.45 is the largest class but stays 0 at a
  // threshold of 0.5 and becomes 2 at 0.4. With equal shares of 0.5 the core wins because it comes
  // before enhancement in the class order.
  const Case cases[] = {
    { "background", { 0, 0, 0, 0, 0, 0 }, 0, 0.5, 0 },
    { "white matter wins", { 0.6, 0.1, 0, 0.3, 0, 0 }, 0, 0.5, 0 },
    { "CSF wins", { 0, 0.2, 0.5, 0.3, 0, 0 }, 0, 0.5, 0 },
    { "edema", { 0.3, 0, 0, 0.7, 0, 0 }, 0, 0.5, 2 },
    { "edema most probable but below half", { 0.3, 0.25, 0, 0.45, 0, 0 }, 0, 0.5, 0 },
    { "the same with a lower threshold", { 0.3, 0.25, 0, 0.45, 0, 0 }, 0, 0.4, 2 },
    { "non-enhancing core", { 0, 0, 0, 0.1, 0.6, 0.3 }, 0.9, 0.5, 1 },
    { "enhancing tumour", { 0, 0, 0, 0.1, 0.3, 0.6 }, 0.9, 0.5, 4 },
    // Enhancement of a vessel (no tumour): healthy tissue, not enhancing tumour.
    { "enhancing vessel", { 0.1, 0.1, 0, 0, 0, 0.8 }, 0, 0.5, 0 },
    // Half of the enhancement is the tumour's: the vessel share does not make it tumour.
    { "tumour with vessel enhancement", { 0, 0, 0, 0, 0.2, 0.7 }, 0.5, 0.5, 0 },
    { "equal core and enhancing: the first wins", { 0, 0, 0, 0, 0.5, 0.5 }, 1.0, 0.5, 1 },
  };
  for (const Case & c : cases)
  {
    EXPECT_EQ(SegmentationLabeller::Label(c.q, c.tumour, c.threshold, rule, brats), c.expected) << c.what;
  }
  const double enhancing[6] = { 0, 0, 0, 0.1, 0.3, 0.6 };
  EXPECT_EQ(SegmentationLabeller::Label(enhancing, 0.9, 0.5, rule, ExportLayout::FromName("brats2023")), 3);
  const double edema[6] = { 0.3, 0, 0, 0.7, 0, 0 };
  // Edema is 1 in this layout, the number that brats2021 gives to the core.
  EXPECT_EQ(SegmentationLabeller::Label(edema, 0.0, 0.5, rule, ExportLayout::FromName("nnunet")), 1);
}

TEST(SegmentationLabeller, ImagesAndCounts)
{
  using ImageType = SegmentationLabeller::ProbabilityImageType;
  std::vector<ImageType::Pointer> q;
  for (int k = 0; k < 6; ++k)
  {
    auto image = ImageType::New();
    image->SetRegions(ImageType::SizeType { { 3, 1, 1 } });
    // Differs from the toolkit's default of 1, so the spacing check below fails if the labels do
    // not take over the grid.
    image->SetSpacing(2.0);
    image->Allocate();
    // Allocate leaves the memory unset, and the test writes just a few voxels afterwards.
    image->FillBuffer(0);
    q.push_back(image);
  }
  auto tumour = ImageType::New();
  tumour->CopyInformation(q[0]);
  tumour->SetRegions(q[0]->GetLargestPossibleRegion());
  tumour->Allocate();
  tumour->FillBuffer(0);
  // Voxel 0 white matter, 1 edema, 2 enhancing tumour (16-bit probabilities).
  q[0]->GetBufferPointer()[0] = 65535;
  // 40000 / 65535 is about 0.61 and the 25535 of white matter about 0.39, so the two fill the
  // voxel and edema passes the threshold of 0.5.
  q[3]->GetBufferPointer()[1] = 40000;
  q[0]->GetBufferPointer()[1] = 25535;
  q[4]->GetBufferPointer()[2] = 20000;
  q[5]->GetBufferPointer()[2] = 45535;
  // Without this the enhancement in voxel 2 would count as that of a vessel. With it, 45535 /
  // 65535 is about 0.69 of the core, well above a third, and the label is 4.
  tumour->GetBufferPointer()[2] = 65535;
  const auto labels = SegmentationLabeller::Compute(
    q, tumour, 0.5, SegmentationLabeller::Rule::Nested, ExportLayout::FromName("brats2021"));
  EXPECT_EQ(labels->GetSpacing()[0], 2.0);
  EXPECT_EQ(labels->GetBufferPointer()[0], 0);
  EXPECT_EQ(labels->GetBufferPointer()[1], 2);
  EXPECT_EQ(labels->GetBufferPointer()[2], 4);
  EXPECT_EQ(SegmentationLabeller::Count(labels, 2), 1U);
  EXPECT_EQ(SegmentationLabeller::Count(labels, 0), 1U);
}

} // namespace
