// The MONAI datalist of an export destination.
#include "export/MonaiDatalist.h"

#include <itkMacro.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

std::string
MonaiDatalist::Updated(const std::string &              existingFile,
                       const ExportLayout &             layout,
                       const std::vector<std::string> & caseIds)
{
  using Json = nlohmann::ordered_json;
  // ordered_json keeps the insertion order, so the keys of an existing list are written back in
  // the order they were read.
  Json            list = Json::object();
  std::error_code error;
  if (std::filesystem::exists(existingFile, error))
  {
    std::ifstream in(existingFile);
    try
    {
      in >> list;
    }
    catch (const Json::exception & e)
    {
      itkGenericExceptionMacro(<< "Cannot update " << existingFile << ": not JSON (" << e.what() << ")");
    }
    // A JSON array or number parses without error, but the "training" key can be set on an object
    // only.
    if (!list.is_object())
    {
      itkGenericExceptionMacro(<< "Cannot update " << existingFile << ": not a JSON object");
    }
  }
  Json training = Json::array();
  for (const std::string & id : caseIds)
  {
    Json images = Json::array();
    for (int c = 0; c < ExportLayout::NumberOfChannels; ++c)
    {
      images.push_back(layout.ImagePath(id, static_cast<ExportLayout::Channel>(c)));
    }
    training.push_back({ { "image", images }, { "label", layout.LabelPath(id) } });
  }
  // Replaces the list as a whole instead of appending, so a case exported again is not listed
  // twice and a removed one disappears. The caller must therefore pass all cases, not just the new
  // one.
  list["training"] = training;
  return list.dump(2) + "\n";
}
