#include "export/NnUNetDatasetDescription.h"

#include <itkMacro.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

std::string
NnUNetDatasetDescription::Updated(const std::string &  existingFile,
                                  const ExportLayout & layout,
                                  std::size_t          numberOfTrainingCases)
{
  using Json = nlohmann::ordered_json;
  Json channels = Json::object();
  for (int c = 0; c < ExportLayout::NumberOfChannels; ++c)
  {
    channels[std::to_string(c)] = ExportLayout::ChannelName(static_cast<ExportLayout::Channel>(c));
  }
  Json labels = Json::object();
  for (const auto & label : layout.Labels())
  {
    labels[label.first] = label.second;
  }

  Json            description = Json::object();
  std::error_code error;
  if (std::filesystem::exists(existingFile, error))
  {
    std::ifstream in(existingFile);
    try
    {
      in >> description;
    }
    catch (const Json::exception & e)
    {
      itkGenericExceptionMacro(<< "Cannot update " << existingFile << ": not JSON (" << e.what() << ")");
    }
    if (!description.is_object())
    {
      itkGenericExceptionMacro(<< "Cannot update " << existingFile << ": not a JSON object");
    }
    const std::pair<const char *, Json> fixed[] = { { "channel_names", channels },
                                                    { "labels", labels },
                                                    { "file_ending", ".nii.gz" } };
    for (const auto & entry : fixed)
    {
      // Compared without regard to key order, which other tools need not keep.
      if (description.contains(entry.first) &&
          nlohmann::json::parse(description[entry.first].dump()) != nlohmann::json::parse(entry.second.dump()))
      {
        itkGenericExceptionMacro(<< "Cannot add the case to " << existingFile << ": its \"" << entry.first
                                 << "\" differ from this export's (" << entry.second.dump()
                                 << "); export into another destination");
      }
    }
  }
  else
  {
    description["name"] = "Quellix synthetic tumours";
    description["description"] = "Synthetic MR images of brains with tumours and their labels, from quellix";
  }
  description["channel_names"] = channels;
  description["labels"] = labels;
  description["numTraining"] = numberOfTrainingCases;
  description["file_ending"] = ".nii.gz";
  return description.dump(2) + "\n";
}
