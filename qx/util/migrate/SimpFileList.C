// The inode list (SimpFileList.h).
#include "qx/util/migrate/SimpFileList.h"

#include <errno.h>
#include <string.h>

#include "qx/util/migrate/MigMessages.h"
#include "qx/util/migrate/MigRuntime.h"
#include "qx/util/migrate/WorkRecords.h"

SimpFileListMTDR::SimpFileListMTDR(const char *root, const char *listPath, char terminator, bool locking)
    : SimpleMTDR(root), WorkFile(listPath, "w", true, true), terminator(terminator), locking(locking)
{
}

void SimpFileListMTDR::visit(uint32_t inode, uint32_t gen, uint16_t entryType, const char *name, uint32_t, uint32_t,
                             const char *dirPath, ScanContext &)
{
  if (locking)
    migLock(&mutex);
  countEntry(entryType);
  if (entryType == kEntryFile)
  {
    const std::string rec = formatInodeListRecord(inode, gen, name, dirPath != nullptr ? dirPath : "", terminator);
    // The record and its terminator in one write: records of threads
    // never interleave.
    if (fileP == nullptr || fwrite(rec.data(), 1, rec.size(), fileP) != rec.size())
    {
      const int err = errno != 0 ? errno : EIO;
      fprintf(stderr, migMsg(182, "Error writing to work file %s: %s\n"), path(), strerror(err));
      handle_error(err);
    }
  }
  if (locking)
    migUnlock(&mutex);
}

void SimpFileListMTDR::finish()
{
  // The buffered tail's write error is the list's too.
  if (fileP != nullptr && fflush(fileP) != 0)
  {
    const int err = errno != 0 ? errno : EIO;
    fprintf(stderr, migMsg(182, "Error writing to work file %s: %s\n"), path(), strerror(err));
    handle_error(err);
  }
  closeFile();
}

SimpFileListReader::SimpFileListReader(const char *listPath, char terminator)
    : WorkFile(listPath, "r", false, true), terminator(terminator)
{
}

int SimpFileListReader::rewind(int a, int b)
{
  if (fileP == nullptr || a != 0 || b != 0)
    return kNameNotSupported;
  ::rewind(fileP);
  return 0;
}

int SimpFileListReader::next(uint32_t &inode, uint32_t &gen, uint32_t &dirInode, uint32_t &dirGen, std::string *name,
                             uint16_t *entryType)
{
  return nextWithPath(inode, gen, dirInode, dirGen, name, nullptr, entryType);
}

int SimpFileListReader::nextWithPath(uint32_t &inode, uint32_t &gen, uint32_t &dirInode, uint32_t &dirGen,
                                     std::string *name, std::string *dirPath, uint16_t *entryType)
{
  if (fileP == nullptr)
    return kNameNotSupported;
  InodeListRecord r;
  const int step = parseInodeListRecord(fileP, terminator, r);
  if (step == kMigEndOfList)
    return kMigEndOfList;
  if (step != 0)
  {
    fprintf(stderr, migMsg(183, "Error parsing work file %s: code %d\n"), path(), step);
    handle_error(kMigBadRecord);
    return kMigBadRecord;
  }
  inode = r.inode;
  gen = r.generation;
  // The list carries the directory's path, not its inode.
  dirInode = 0;
  dirGen = 0;
  if (name != nullptr)
    *name = r.name;
  if (dirPath != nullptr)
    *dirPath = r.dirPath;
  // The list holds regular files only.
  if (entryType != nullptr)
    *entryType = kEntryFile;
  return 0;
}
