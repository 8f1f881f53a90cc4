// A set of staged files moved into place as a whole, with rollback.
#include "export/FileTransaction.h"

#include <itkMacro.h>

namespace fs = std::filesystem;

FileTransaction::FileTransaction(std::string tag)
  : m_Tag(std::move(tag))
{
}

FileTransaction::~FileTransaction() = default;

void
FileTransaction::Add(const fs::path & staged, const fs::path & target)
{
  Entry entry;
  entry.Staged = staged;
  entry.Target = target;
  // The backup lies in the target's own folder, so that setting it aside is a plain rename. Target
  // "labelsTr/a.nii.gz" with tag ".previous-12" gives "labelsTr/.a.nii.gz.previous-12".
  entry.Backup = target.parent_path() / ("." + target.filename().string() + m_Tag);
  m_Entries.push_back(entry);
}

void
FileTransaction::RollBack()
{
  std::error_code error;
  // Undoes the entries last to first, and within an entry moves the new file out before the backup
  // returns, since both use the target's name. Clearing the flags keeps a second call from undoing
  // anything twice.
  for (auto entry = m_Entries.rbegin(); entry != m_Entries.rend(); ++entry)
  {
    if (entry->Moved)
    {
      fs::rename(entry->Target, entry->Staged, error);
      entry->Moved = false;
    }
    if (entry->BackedUp)
    {
      fs::rename(entry->Backup, entry->Target, error);
      entry->BackedUp = false;
    }
  }
}

void
FileTransaction::Commit()
{
  for (Entry & entry : m_Entries)
  {
    std::error_code error;
    fs::create_directories(entry.Target.parent_path(), error);
    if (!fs::is_directory(entry.Target.parent_path(), error))
    {
      RollBack();
      itkGenericExceptionMacro(<< "Cannot create the folder " << entry.Target.parent_path().string());
    }
    // symlink_status looks at a link itself, so a link whose destination is gone still counts as
    // an existing target and is set aside.
    if (fs::exists(fs::symlink_status(entry.Target, error)))
    {
      // A backup left under the same name would block the rename of a folder.
      fs::remove_all(entry.Backup, error);
      fs::rename(entry.Target, entry.Backup, error);
      if (error)
      {
        const std::string message = error.message();
        RollBack();
        itkGenericExceptionMacro(<< "Cannot replace " << entry.Target.string() << ": " << message);
      }
      entry.BackedUp = true;
    }
    // A folder replaces a folder only once the old one is out of the way, so
    // a failure here leaves the old one whole.
    fs::rename(entry.Staged, entry.Target, error);
    if (error)
    {
      const std::string message = error.message();
      RollBack();
      itkGenericExceptionMacro(<< "Cannot move " << entry.Target.string() << " into place: " << message);
    }
    entry.Moved = true;
  }
  // Backups go only after the last entry has moved, because until then RollBack needs them.
  for (Entry & entry : m_Entries)
  {
    std::error_code error;
    if (entry.BackedUp)
    {
      fs::remove_all(entry.Backup, error);
    }
  }
  m_Entries.clear();
}
