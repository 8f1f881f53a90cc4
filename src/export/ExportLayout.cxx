/*
 * Turns a layout kind into label values and into file paths relative to a destination, and finds
 * the complete cases already stored there. The values and paths depend on the stored kind alone,
 * so one object passed along an export keeps them consistent. CaseFiles is built from ImagePath
 * and LabelPath, and ListCases tests candidate identifiers against CaseFiles; a changed file name
 * therefore also changes which existing cases count. In the switches nnU-Net breaks out to the
 * final return, which gives the functions a value on every path.
 */
#include "export/ExportLayout.h"

#include <itkMacro.h>

#include <algorithm>
#include <filesystem>

ExportLayout
ExportLayout::FromName(const std::string & name)
{
  if (name == "brats2021")
  {
    return ExportLayout(Kind::BraTS2021);
  }
  if (name == "brats2023")
  {
    return ExportLayout(Kind::BraTS2023);
  }
  if (name == "nnunet")
  {
    return ExportLayout(Kind::NnUNet);
  }
  // The comparison is exact and case-sensitive, so "BraTS2021" or an empty name ends here as well.
  itkGenericExceptionMacro(<< "unknown layout \"" << name << "\" (use " << Names() << ")");
}

std::string
ExportLayout::Names()
{
  return "brats2021|brats2023|nnunet";
}

std::string
ExportLayout::GetName() const
{
  switch (m_Kind)
  {
    case Kind::BraTS2021:
      return "brats2021";
    case Kind::BraTS2023:
      return "brats2023";
    case Kind::NnUNet:
      break;
  }
  return "nnunet";
}

int
ExportLayout::EdemaLabel() const
{
  return m_Kind == Kind::NnUNet ? 1 : 2;
}

int
ExportLayout::CoreLabel() const
{
  return m_Kind == Kind::NnUNet ? 2 : 1;
}

int
ExportLayout::EnhancingLabel() const
{
  return m_Kind == Kind::BraTS2021 ? 4 : 3;
}

std::vector<std::pair<std::string, int>>
ExportLayout::Labels() const
{
  std::vector<std::pair<std::string, int>> labels = { { "background", 0 },
                                                      { "necrotic_and_non_enhancing_core", CoreLabel() },
                                                      { "edema", EdemaLabel() },
                                                      { "enhancing_tumor", EnhancingLabel() } };
  if (m_Kind == Kind::NnUNet)
  {
    // Keeps the list in ascending order of value: for nnU-Net the initializer gives 0, 2, 1, 3,
    // and the swap makes it 0, 1, 2, 3.
    std::swap(labels[1], labels[2]);
  }
  return labels;
}

std::string
ExportLayout::ChannelName(Channel channel)
{
  static const char * const names[NumberOfChannels] = { "T1", "T1c", "T2", "FLAIR" };
  return names[channel];
}

std::string
ExportLayout::ImagePath(const std::string & caseId, Channel channel) const
{
  static const char * const brats2021[NumberOfChannels] = { "_t1", "_t1ce", "_t2", "_flair" };
  static const char * const brats2023[NumberOfChannels] = { "-t1n", "-t1c", "-t2w", "-t2f" };
  switch (m_Kind)
  {
    case Kind::BraTS2021:
      return caseId + "/" + caseId + brats2021[channel] + ".nii.gz";
    case Kind::BraTS2023:
      return caseId + "/" + caseId + brats2023[channel] + ".nii.gz";
    case Kind::NnUNet:
      break;
  }
  // The fixed "_000" makes a four-digit channel number only while the channel is a single digit:
  // FLAIR is 3 and gives "_0003".
  return "imagesTr/" + caseId + "_000" + std::to_string(static_cast<int>(channel)) + ".nii.gz";
}

std::string
ExportLayout::LabelPath(const std::string & caseId) const
{
  switch (m_Kind)
  {
    case Kind::BraTS2021:
      return caseId + "/" + caseId + "_seg.nii.gz";
    case Kind::BraTS2023:
      return caseId + "/" + caseId + "-seg.nii.gz";
    case Kind::NnUNet:
      break;
  }
  return "labelsTr/" + caseId + ".nii.gz";
}

std::string
ExportLayout::MetadataFolder()
{
  return "metadata";
}

std::string
ExportLayout::CaseFolder(const std::string & caseId) const
{
  return m_Kind == Kind::NnUNet ? std::string() : caseId;
}

std::vector<std::string>
ExportLayout::CaseFiles(const std::string & caseId) const
{
  std::vector<std::string> files;
  for (int c = 0; c < NumberOfChannels; ++c)
  {
    files.push_back(ImagePath(caseId, static_cast<Channel>(c)));
  }
  files.push_back(LabelPath(caseId));
  return files;
}

std::vector<std::string>
ExportLayout::MetadataFiles(const std::string & caseId)
{
  const std::string folder = MetadataFolder() + "/" + caseId;
  return { folder + "_case.json", folder + "_overlay.png", folder + "_brainmask.nii.gz" };
}

std::vector<std::string>
ExportLayout::ListCases(const std::string & destination) const
{
  namespace fs = std::filesystem;
  std::vector<std::string> candidates;
  std::error_code          error;
  const bool               nnunet = m_Kind == Kind::NnUNet;
  // nnU-Net cases are found by their label files, BraTS cases by their folders.
  const fs::path           folder = nnunet ? fs::path(destination) / "labelsTr" : fs::path(destination);
  const std::string        ending = ".nii.gz";
  // With an error code, a folder that does not exist gives an empty range instead of an exception,
  // so a new destination has no cases.
  for (const fs::directory_entry & entry : fs::directory_iterator(folder, error))
  {
    const std::string name = entry.path().filename().string();
    // Hidden names include the backups of FileTransaction, which must not count as cases.
    if (name.empty() || name[0] == '.')
    {
      continue;
    }
    if (nnunet && name.size() > ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
    {
      // "case7.nii.gz" gives "case7"; the size test above keeps a bare ".nii.gz" from giving an
      // empty identifier.
      candidates.push_back(name.substr(0, name.size() - ending.size()));
    }
    else if (!nnunet && name != MetadataFolder() && entry.is_directory(error))
    {
      candidates.push_back(name);
    }
  }
  std::vector<std::string> cases;
  for (const std::string & id : candidates)
  {
    bool complete = true;
    for (const std::string & file : CaseFiles(id))
    {
      const fs::path path = fs::path(destination) / file;
      // file_size returns the largest unsigned value on failure, which would pass as non-empty, so
      // the error code is tested after it.
      complete = complete && fs::is_regular_file(path, error) && fs::file_size(path, error) > 0 && !error;
    }
    if (complete)
    {
      cases.push_back(id);
    }
  }
  // Directory iteration has no defined order; sorting gives the same list for the same cases.
  std::sort(cases.begin(), cases.end());
  return cases;
}
