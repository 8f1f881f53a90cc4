#ifndef quellix_export_FileTransaction_h
#define quellix_export_FileTransaction_h

#include <filesystem>
#include <string>
#include <vector>

/** \class FileTransaction
 * \brief Moves a set of staged files and folders into place as a whole, or
 * not at all.
 *
 * Each staged entry replaces its target by a rename within one file system.
 * A target that exists is first renamed to a hidden backup beside it; when any
 * step fails, every entry already moved goes back to its staging place and
 * every backup back to its name, so the targets are as they were. The backups
 * are removed once all entries are in place. The entries move in the order
 * they were added: add the one whose presence makes the set count (an nnU-Net
 * label file) last.
 */
class FileTransaction
{
public:
  /** `tag` makes the backup names unique to this process (".previous-<pid>"). */
  explicit FileTransaction(std::string tag);
  ~FileTransaction();
  FileTransaction(const FileTransaction &) = delete;
  FileTransaction & operator=(const FileTransaction &) = delete;

  void Add(const std::filesystem::path & staged, const std::filesystem::path & target);

  /** Moves every entry; raises the toolkit's exception naming the target at
   * fault after restoring the previous state. */
  void Commit();

private:
  struct Entry
  {
    std::filesystem::path Staged;
    std::filesystem::path Target;
    std::filesystem::path Backup;
    bool                  BackedUp { false };
    bool                  Moved { false };
  };
  void RollBack();

  std::string        m_Tag;
  std::vector<Entry> m_Entries;
};

#endif
