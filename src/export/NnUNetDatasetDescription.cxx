/*
 * Builds the text of an nnU-Net dataset.json, either new or from an existing file that must agree
 * with the export. Updated prepares the labels in plain and in region form, lets an existing file
 * decide which form applies, and then compares channels, labels and file ending before it changes
 * anything. For region labels the comparison goes through RegionClasses, which reduces both sides
 * to pairs of label set and class value, so that names and key order drop out. The existing file
 * is only read; the result is returned as text.
 */
#include "export/NnUNetDatasetDescription.h"

#include <itkMacro.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

namespace
{
using Json = nlohmann::ordered_json;

// The regions run from the outermost to the innermost, the same order in which Updated lists the
// class values; RegionClasses pairs the two by position, so they must change together.
Json
RegionLabels(const ExportLayout & layout)
{
  const int edema = layout.EdemaLabel(), core = layout.CoreLabel(), enhancing = layout.EnhancingLabel();
  Json      labels = Json::object();
  labels["background"] = 0;
  labels["whole_tumor"] = { edema, core, enhancing };
  labels["tumor_core"] = { core, enhancing };
  labels["enhancing_tumor"] = enhancing;
  return labels;
}

/** The regions of a region-form description paired with the label value each
 * turns back into: the i-th region after the background with the i-th entry of
 * regions_class_order. Sorted, so that the key order of the file does not
 * matter, only which region gives which value. Empty when malformed. */
std::vector<std::pair<std::set<int>, int>>
RegionClasses(const Json & labels, const Json & order)
{
  std::vector<std::pair<std::set<int>, int>> pairs;
  if (!labels.is_object() || !order.is_array())
  {
    return {};
  }
  std::size_t i = 0;
  for (const auto & entry : labels.items())
  {
    std::set<int> values;
    // A single value counts as a list of one, so 3 and [3] describe the same region.
    const Json    value = entry.value().is_array() ? entry.value() : Json::array({ entry.value() });
    for (const Json & v : value)
    {
      if (!v.is_number_integer())
      {
        return {};
      }
      values.insert(v.get<int>());
    }
    // The background is recognised by its value, not its name, and takes no entry of the class
    // order.
    if (values == std::set<int> { 0 })
    {
      continue; // the background
    }
    if (i >= order.size() || !order[i].is_number_integer())
    {
      return {};
    }
    // With the nnU-Net labels and the order [1, 2, 3] the pairs are {1, 2, 3} with 1, {2, 3} with
    // 2 and {3} with 3. The position advances only here, so a skipped background does not shift
    // the pairing.
    pairs.emplace_back(values, order[i++].get<int>());
  }
  // Entries left over mean that the order does not fit the regions; too few were caught in the
  // loop.
  if (i != order.size())
  {
    return {};
  }
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

// Either sign is enough: a class order, or at least one label given as a list. The contains test
// must come first, since reading a missing key of a constant JSON object is not allowed.
bool
IsRegionForm(const Json & description)
{
  if (description.contains("regions_class_order"))
  {
    return true;
  }
  if (description.contains("labels") && description["labels"].is_object())
  {
    for (const auto & entry : description["labels"].items())
    {
      if (entry.value().is_array())
      {
        return true;
      }
    }
  }
  return false;
}
} // namespace

std::string
NnUNetDatasetDescription::Updated(const std::string &  existingFile,
                                  const ExportLayout & layout,
                                  std::size_t          numberOfTrainingCases,
                                  bool                 regions)
{
  Json channels = Json::object();
  for (int c = 0; c < ExportLayout::NumberOfChannels; ++c)
  {
    channels[std::to_string(c)] = ExportLayout::ChannelName(static_cast<ExportLayout::Channel>(c));
  }
  Json plainLabels = Json::object();
  for (const auto & label : layout.Labels())
  {
    plainLabels[label.first] = label.second;
  }
  const Json regionLabels = RegionLabels(layout);
  const Json classOrder = { layout.EdemaLabel(), layout.CoreLabel(), layout.EnhancingLabel() };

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
    // The form of an existing file overrides the caller's choice; the argument counts only when
    // the file has neither key.
    if (description.contains("labels") || description.contains("regions_class_order"))
    {
      regions = IsRegionForm(description);
    }
    // Must follow the decision on the form above, as both the comparison and the error message use
    // this choice.
    const Json & labels = regions ? regionLabels : plainLabels;
    // Compared without regard to key order, which other tools need not keep.
    auto same = [](const Json & a, const Json & b)
    { return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump()); };
    auto sameLabels = [&](const Json & given)
    {
      if (!given.is_object())
      {
        return false;
      }
      if (!regions)
      {
        return same(given, labels);
      }
      // Region names and key order are free; which region gives which value is not.
      const Json order = description.contains("regions_class_order") ? description["regions_class_order"] : Json();
      // A missing class order is null here, for which RegionClasses returns no pairs; the test for
      // empty pairs then refuses the file. The background is checked separately because
      // RegionClasses skips it.
      const auto pairs = RegionClasses(given, order);
      return !pairs.empty() && pairs == RegionClasses(labels, classOrder) && given.contains("background") &&
             given["background"] == 0;
    };
    const std::pair<const char *, Json> fixed[] = { { "channel_names", channels },
                                                    { "labels", labels },
                                                    { "file_ending", ".nii.gz" } };
    for (const auto & entry : fixed)
    {
      // A key the file lacks is no conflict; it is filled in below.
      if (!description.contains(entry.first))
      {
        continue;
      }
      const bool matches = std::string(entry.first) == "labels" ? sameLabels(description[entry.first])
                                                                : same(description[entry.first], entry.second);
      if (!matches)
      {
        itkGenericExceptionMacro(<< "Cannot add the case to " << existingFile << ": its \"" << entry.first
                                 << "\" differ from this export's (" << entry.second.dump()
                                 << (regions && std::string(entry.first) == "labels"
                                       ? ", regions_class_order " + classOrder.dump()
                                       : std::string())
                                 << "); export into another destination");
      }
    }
    // Existing labels are left as written, which preserves the user's region names. Missing ones
    // are added together with the class order, because the region form needs both.
    if (!description.contains("labels"))
    {
      description["labels"] = labels;
      if (regions)
      {
        description["regions_class_order"] = classOrder;
      }
    }
  }
  else
  {
    description["name"] = "Quellix synthetic tumours";
    description["description"] = "Synthetic MR images of brains with tumours and their labels, from quellix";
    description["labels"] = regions ? regionLabels : plainLabels;
    if (regions)
    {
      description["regions_class_order"] = classOrder;
    }
  }
  // Set for new and existing files alike. In an existing file the channels and the ending have
  // just been found equal or missing, so of these three keys only the case count can change in
  // value.
  description["channel_names"] = channels;
  description["numTraining"] = numberOfTrainingCases;
  description["file_ending"] = ".nii.gz";
  return description.dump(2) + "\n";
}
