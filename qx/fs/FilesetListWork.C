// The works of the list-fileset command (see FilesetListWork.h).
#include "qx/fs/FilesetListWork.h"

#include <stdlib.h>

#include <algorithm>

#include "qx/fs/FileSystem.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/FilesetCache.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/JunctionName.h"
#include "qx/fs/SnapshotCount.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/MultiThreadWork.h"

namespace {

const ThreadName FilesetListThread = 270;  // "qxfileset list command"
const int MaxFilesetListWorkers = 8;

// One step: one block of the active inode file.
class qxlsFilesetWork : public MultiThreadWork
{
 public:
  qxlsFilesetWork(StripeGroup *sg, LLOpenFile *fileP, FilesetListWithCounts *list, bool countOnlyArg)
    : MultiThreadWork(sg, -1), sgP(sg), inodeFileP(fileP), listP(list), countOnly(countOnlyArg)
  {
  }

 protected:
  Errno doOneStep(int step) override;

 private:
  void charge(FilesetList::entry *e, int64_t bytes)
  {
    auto *le = static_cast<FilesetListEntry *>(e);
    __atomic_add_fetch(&le->inodes, 1, __ATOMIC_RELAXED);
    if (!countOnly)
      __atomic_add_fetch(&le->bytes, bytes, __ATOMIC_RELAXED);
  }

  StripeGroup *sgP;
  LLOpenFile *inodeFileP;
  FilesetListWithCounts *listP;
  bool countOnly;
};

Errno qxlsFilesetWork::doOneStep(int step)
{
  RepDiskAddr da;
  Errno err = inodeFileP->getBlockAddr(step, &da, LLOpenFile::gbaMayRead);
  if (err == E_HOLE || (err == E_OK && (da.isNULL() || da.isBroken())))
    return E_OK;
  if (err != E_OK)
    return err;
  const int blockBytes = inodeFileP->dataBytesPerFileBlock;
  const int recSize = inodeFileP->recordSize;
  if (blockBytes <= 0 || recSize < static_cast<int>(sizeof(Inode)))
    return E_VALIDATE;
  Buffer *bufP = newBuffer(blockBytes, btMetadata, 0, nullptr, 0, 0);
  if (bufP == nullptr)
    return E_NOMEM;
  err = inodeFileP->readBlock(step, bufP, LLRB_READLOCK | LLRB_VALIDATE, nullptr, nullptr);
  int64_t blockCharge = countOnly ? 0 : static_cast<int64_t>(blockBytes) * da.nValidDiskAddrs;
  const int perBlock = std::min(inodeFileP->recordsPerBlock, blockBytes / recSize);
  bool anyInUse = false;
  for (int r = 0; err == E_OK && r < perBlock; r++)
  {
    const auto *ip = reinterpret_cast<const Inode *>(dataOf(bufP) + static_cast<size_t>(r) * recSize);
    if (static_cast<int>(IB_status.get(ip->statusLevel)) != INODE_USERFILE)
      continue;
    const int64_t ino = static_cast<int64_t>(step) * inodeFileP->recordsPerBlock + r;
    const int32_t fset = static_cast<int32_t>(ip->filesetId.get());
    FilesetList::entry *e = filesetIdValid(fset) ? listP->find(fset) : nullptr;
    if (e != nullptr && ino <= INT32_MAX)
    {
      int64_t data = 0, meta = 0;
      if (!countOnly)
        (void)PVXCountSnapshotFile(sgP, FileUID::anyGeneration(static_cast<int32_t>(ino), 0, fset), &data, &meta);
      charge(e, blockCharge + data + meta);
    }
    // A block's own bytes go to the fileset of its first file in use.
    blockCharge = 0;
    anyInUse = true;
  }
  if (err == E_OK && !anyInUse && blockCharge > 0)
  {
    FilesetList::entry *rootP = listP->find(0);
    if (rootP != nullptr)
      __atomic_add_fetch(&static_cast<FilesetListEntry *>(rootP)->bytes, blockCharge, __ATOMIC_RELAXED);
  }
  delete bufP;
  return err;
}

}  // namespace

FilesetList::entry *FilesetListWithCounts::newEntry(const char *name, int len)
{
  return new (std::nothrow) FilesetListEntry(name, len);
}

bool IsDuplicateFilesetId(const FilesetList *listP, int32_t id)
{
  for (const FilesetList::entry *e = listP->head; e != nullptr; e = e->next)
  {
    const auto *fsP = static_cast<const Fileset *>(e->fsetMDObjP);
    if (fsP != nullptr && fsP->filesetId == id)
      return true;
  }
  return false;
}

Errno GetFilesetCounts(StripeGroup *sgP, FilesetListWithCounts *listP, bool countOnly)
{
  for (FilesetList::entry *e = listP->head; e != nullptr; e = e->next)
  {
    static_cast<FilesetListEntry *>(e)->inodes = 0;
    static_cast<FilesetListEntry *>(e)->bytes = 0;
  }
  LLOpenFile *fileP = sgP->fsP.get() != nullptr ? sgP->fsP->inodeFileP : nullptr;
  if (fileP == nullptr)
    return E_OK;
  const int64_t blocks = fileP->nBlocks();
  if (blocks <= 0 || blocks > INT32_MAX)
    return E_OK;
  qxlsFilesetWork work(sgP, fileP, listP, countOnly);
  work.init(0, static_cast<int>(blocks), 0);
  // A block that could not be read would show as counts too low: the
  // listing ends with the error instead.
  return work.doit(static_cast<int>(std::min<int64_t>(blocks, MaxFilesetListWorkers)), FilesetListThread);
}

void findJunctionPaths(StripeGroup *sgP, FilesetList *listP)
{
  for (FilesetList::entry *e = listP->head; e != nullptr; e = e->next)
  {
    if (e->fsetMDObjP == nullptr)
      continue;
    char *path = nullptr;
    // A path that cannot be had ends the work: the entries left show "--".
    if (FindJunctionName(sgP, static_cast<Fileset *>(e->fsetMDObjP), &path) != E_OK)
      break;
    free(e->text);
    e->text = path;
  }
}
