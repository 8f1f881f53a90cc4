/*
 * Tests that named profiles set the numeric coefficients of a parameter record without touching
 * the fields that identify a case. Each test that applies a profile starts from a record with
 * known names and paths, then checks it against literals or a freshly created record. Default
 * values are read from that fresh record, so changing a default needs no edit here.
 */
#include "xmlio/ParameterProfile.h"

#include <gtest/gtest.h>

namespace
{

DuzidIdeulationParameters::Pointer
RecordWithPaths()
{
  auto p = DuzidIdeulationParameters::New();
  // The visible test reads these values back as literals, so change both places together.
  p->SetDatasetName("case7");
  p->SetInputDirectory("/data/in");
  p->SetOutputDirectory("/data/out");
  p->SetDeformationSeedFileName("/data/seed.mha");
  p->SetUseQHull(false);
  return p;
}

// Compares exactly, with no tolerance, so coefficients must be assigned rather than recomputed
// with rounding. Refinements, names and paths are left out; callers check those themselves.
void
ExpectSameCoefficients(DuzidIdeulationParameters * a, DuzidIdeulationParameters * b)
{
  EXPECT_EQ(a->GetDeformationIterations(), b->GetDeformationIterations());
  EXPECT_EQ(a->GetDeformationInitialPressure(), b->GetDeformationInitialPressure());
  EXPECT_EQ(a->GetDeformationKappa(), b->GetDeformationKappa());
  EXPECT_EQ(a->GetInfiltrationIterations(), b->GetInfiltrationIterations());
  EXPECT_EQ(a->GetInfiltrationTimeStep(), b->GetInfiltrationTimeStep());
  EXPECT_EQ(a->GetInfiltrationEarlyTime(), b->GetInfiltrationEarlyTime());
  EXPECT_EQ(a->GetInfiltrationBodyForceCoefficient(), b->GetInfiltrationBodyForceCoefficient());
  EXPECT_EQ(a->GetInfiltrationBodyForceIterations(), b->GetInfiltrationBodyForceIterations());
  EXPECT_EQ(a->GetContrastEnhancementType(), b->GetContrastEnhancementType());
}

TEST(ParameterProfileTest, NamesAreSpecThenVisibleThenGlioblastoma)
{
  EXPECT_EQ(ParameterProfileNames(), (std::vector<std::string> { "spec", "visible", "glioblastoma" }));
  EXPECT_EQ(ParameterProfileList(), "spec, visible or glioblastoma");
  for (const std::string & name : ParameterProfileNames())
  {
    EXPECT_TRUE(IsParameterProfile(name)) << name;
  }
  // Matching is exact: case, a trailing space and the empty string each cause rejection.
  for (const char * name : { "", "Spec", "VISIBLE", "visible ", "default" })
  {
    EXPECT_FALSE(IsParameterProfile(name)) << '"' << name << '"';
  }
}

TEST(ParameterProfileTest, SpecRestoresTheRecordDefaultsOverAnyValues)
{
  auto changed = RecordWithPaths();
  ASSERT_TRUE(ApplyParameterProfile("glioblastoma", changed));
  // Refinements must be filled here, or the final empty check would pass even if "spec" never
  // cleared them.
  EXPECT_FALSE(changed->GetRefinements().Empty());
  changed->SetDeformationKappa(3.0);
  changed->SetContrastEnhancementType("none");
  ASSERT_TRUE(ApplyParameterProfile("spec", changed));
  auto defaults = DuzidIdeulationParameters::New();
  ExpectSameCoefficients(changed, defaults);
  EXPECT_TRUE(changed->GetRefinements().Empty());
}

TEST(ParameterProfileTest, VisibleGivesAValidLongerRunAndKeepsNamesAndPaths)
{
  auto p = RecordWithPaths();
  ASSERT_TRUE(ApplyParameterProfile("visible", p));
  EXPECT_TRUE(p->CheckValues());
  auto defaults = DuzidIdeulationParameters::New();
  // Only the product has to grow, so one factor may fall if the other makes up for it.
  EXPECT_GT(p->GetDeformationIterations() * p->GetDeformationInitialPressure(),
            defaults->GetDeformationIterations() * defaults->GetDeformationInitialPressure());
  // With 10 iterations of step 0.5, the next check accepts early times below 4.5, but not 4.5
  // itself.
  EXPECT_GT(p->GetInfiltrationIterations(), defaults->GetInfiltrationIterations());
  // The tumour is the snapshot at the early time: it has to be taken before the last step.
  EXPECT_LT(p->GetInfiltrationEarlyTime(), (p->GetInfiltrationIterations() - 1) * p->GetInfiltrationTimeStep());
  EXPECT_EQ(p->GetDatasetName(), "case7");
  EXPECT_EQ(p->GetInputDirectory(), "/data/in");
  EXPECT_EQ(p->GetOutputDirectory(), "/data/out");
  EXPECT_EQ(p->GetDeformationSeedFileName(), "/data/seed.mha");
  EXPECT_FALSE(p->GetUseQHull());
}

TEST(ParameterProfileTest, UnknownNameOrNullRecordChangesNothing)
{
  auto p = RecordWithPaths();
  // A hand-set value shows whether a rejected name still overwrote the record.
  p->SetDeformationIterations(9);
  EXPECT_FALSE(ApplyParameterProfile("loud", p));
  EXPECT_EQ(p->GetDeformationIterations(), 9);
  EXPECT_FALSE(ApplyParameterProfile("spec", nullptr));
}

} // namespace
