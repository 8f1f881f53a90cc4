/*
 * Checks the dataset.json text that Updated produces from a path, an export layout, a number of
 * cases and an optional region flag. The tests put a description at a path in the test temp
 * folder, or make sure none is there, then call Updated and look at what it returns or throws.
 * Updated hands back text and the tests write the file themselves, so each step starts from known
 * content. Together they cover a new description, one whose user edits and label form must
 * survive, and one that contradicts the layout and must be refused.
 */
#include "export/NnUNetDatasetDescription.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>

namespace
{
using Json = nlohmann::json;

TEST(NnUNetDatasetDescription, CreatedThenUpdatedKeepingOtherKeys)
{
  const ExportLayout layout = ExportLayout::FromName("nnunet");
  const std::string  path = ::testing::TempDir() + "dataset.json";
  // A file left by an earlier run would be taken as an existing description, so the creation case
  // needs it gone.
  std::remove(path.c_str());
  const Json created = Json::parse(NnUNetDatasetDescription::Updated(path, layout, 1));
  EXPECT_EQ(created["channel_names"], Json::parse(R"({"0":"T1","1":"T1c","2":"T2","3":"FLAIR"})"));
  EXPECT_EQ(created["labels"],
            Json::parse(R"({"background":0,"edema":1,"necrotic_and_non_enhancing_core":2,"enhancing_tumor":3})"));
  EXPECT_EQ(created["numTraining"], 1);
  EXPECT_EQ(created["file_ending"], ".nii.gz");

  Json edited = created;
  edited["name"] = "Dataset501_Mine";
  edited["licence"] = "CC-BY";
  // The temporary stream closes at the end of this statement, so the whole text is on disk when
  // Updated reads it.
  std::ofstream(path) << edited.dump();
  const Json updated = Json::parse(NnUNetDatasetDescription::Updated(path, layout, 7));
  EXPECT_EQ(updated["numTraining"], 7);
  EXPECT_EQ(updated["name"], "Dataset501_Mine");
  EXPECT_EQ(updated["licence"], "CC-BY");
}

TEST(NnUNetDatasetDescription, RegionFormCreatedAndEitherFormKept)
{
  const ExportLayout layout = ExportLayout::FromName("nnunet");
  const std::string  path = ::testing::TempDir() + "regions_dataset.json";
  std::remove(path.c_str());
  const Json regions = Json::parse(NnUNetDatasetDescription::Updated(path, layout, 1, true));
  EXPECT_EQ(regions["labels"],
            Json::parse(R"({"background":0,"whole_tumor":[1,2,3],"tumor_core":[2,3],"enhancing_tumor":3})"));
  EXPECT_EQ(regions["regions_class_order"], Json::parse("[1,2,3]"));

  // A user's region form with its own names and key order stays, with or
  // without --regions: the regions are paired with regions_class_order in
  // the file's order.
  const char * const edited = R"({"labels":{"enhancing tumor":3,"background":0,"tumor core":[3,2],
    "whole tumor":[1,2,3]},"regions_class_order":[3,2,1],"channel_names":{"0":"T1","1":"T1c","2":"T2","3":"FLAIR"}})";
  // In this text the order [3,2,1] goes with enhancing tumor 3, tumor core [3,2] and whole tumor
  // [1,2,3]; background takes no entry.
  std::ofstream(path) << edited;
  for (bool flag : { false, true })
  {
    const std::string updated = NnUNetDatasetDescription::Updated(path, layout, 4, flag);
    EXPECT_EQ(Json::parse(updated)["labels"], Json::parse(edited)["labels"]);
    EXPECT_EQ(Json::parse(updated)["numTraining"], 4);
    // The raw text is searched because a parsed Json object sorts its keys and would hide the
    // order in the file.
    EXPECT_LT(updated.find("enhancing tumor"), updated.find("whole tumor")) << "the key order stays";
  }
  // A plain description stays plain under --regions.
  std::ofstream(path) << NnUNetDatasetDescription::Updated("", layout, 1, false);
  EXPECT_FALSE(Json::parse(NnUNetDatasetDescription::Updated(path, layout, 2, true)).contains("regions_class_order"));

  // Other regions, or another class order, belong to another data set.
  for (const char * text :
       { R"({"labels":{"background":0,"whole":[1,2,3],"core":[2,3],"enhancing":3},"regions_class_order":[3,2,1]})",
         R"({"labels":{"background":0,"whole":[1,2,3],"core":[2,3],"enhancing":3},"regions_class_order":[1,2]})",
         R"({"labels":{"background":0,"whole":[1,2],"core":[2,3],"enhancing":3},"regions_class_order":[1,2,3]})",
         R"({"labels":{"background":0,"whole":[1,2,3],"core":[2,3],"enhancing":3}})" })
  {
    // In turn: whole is paired with 3 instead of 1, three regions have only two order entries,
    // whole lacks the value 3, and regions come without a class order.
    std::ofstream(path) << text;
    EXPECT_THROW(NnUNetDatasetDescription::Updated(path, layout, 2), itk::ExceptionObject) << text;
  }
  std::remove(path.c_str());
}

TEST(NnUNetDatasetDescription, ForeignOrBrokenDescriptionsAreRefused)
{
  const ExportLayout layout = ExportLayout::FromName("nnunet");
  const std::string  path = ::testing::TempDir() + "foreign_dataset.json";
  const char * const texts[][2] = {
    { R"({"channel_names":{"0":"CT"},"labels":{"background":0,"liver":1},"file_ending":".nii.gz"})",
      "\"channel_names\"" },
    { R"({"labels":{"background":0,"tumour":1}})", "\"labels\"" },
    { R"({"file_ending":".mha"})", "\"file_ending\"" },
    { "{ broken", "not JSON" },
  };
  for (const auto & text : texts)
  {
    std::ofstream(path) << text[0];
    try
    {
      // EXPECT_THROW does not look at the message, hence the try block: a normal return reaches
      // ADD_FAILURE, and the handler searches the message for the path and for the row's key or
      // phrase.
      NnUNetDatasetDescription::Updated(path, layout, 2);
      ADD_FAILURE() << text[0];
    }
    catch (const itk::ExceptionObject & e)
    {
      const std::string description = e.GetDescription();
      EXPECT_NE(description.find(path), std::string::npos) << description;
      EXPECT_NE(description.find(text[1]), std::string::npos) << description;
    }
  }
}

} // namespace
