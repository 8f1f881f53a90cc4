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
  std::ofstream(path) << edited.dump();
  const Json updated = Json::parse(NnUNetDatasetDescription::Updated(path, layout, 7));
  EXPECT_EQ(updated["numTraining"], 7);
  EXPECT_EQ(updated["name"], "Dataset501_Mine");
  EXPECT_EQ(updated["licence"], "CC-BY");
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
