#include "export/ExportLayout.h"

#include <itkMacro.h>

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
ExportLayout::MetadataFolder(const std::string & caseId) const
{
  return m_Kind == Kind::NnUNet ? std::string("metadata") : caseId;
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
  files.push_back(MetadataFolder(caseId) + "/" + caseId + "_case.json");
  files.push_back(MetadataFolder(caseId) + "/" + caseId + "_overlay.png");
  return files;
}
