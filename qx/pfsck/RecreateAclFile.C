// The ACL file made again in place of a fatally damaged one (Fsck.h): every
// ACL reference of every inode of every checked inode file cleared first,
// since every stored list goes with the old file; the old file emptied,
// and a new one created and formatted at inode 4.  When the old file
// cannot even be opened, its blocks are freed through the check's own walk
// of its block tree, so that they are not left allocated to nothing.
#include <string.h>

#include <vector>

#include "qx/cfgmgr/Clem.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/acl/AclDataFile.h"
#include "qx/fs/alloc/FsBlockAllocator.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pfsck/BlockSegmentCache.h"
#include "qx/pfsck/Fsck.h"
#include "qx/pfsck/FsckCache.h"
#include "qx/pfsck/FsckThreadInfo.h"
#include "qx/pfsck/InodeCache.h"
#include "qx/pfsck/InodeProblem.h"
#include "qx/pfsck/InodeSegmentCache.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int AclFileInode = 4;
const int TermPollInodes = 50;

class BlockBuf
{
 public:
  explicit BlockBuf(int len) : b(len > 0 ? newUMALLOCBuffer(len, btData) : nullptr) {}
  ~BlockBuf() { delete b; }
  BlockBuf(const BlockBuf &) = delete;
  BlockBuf &operator=(const BlockBuf &) = delete;
  Buffer *get() const { return b; }

 private:
  Buffer *b;
};

}  // namespace

Errno Fsck::clearAclReferences(FsckCache *cacheP)
{
  Errno inodeErr = E_OK;
  for (int f = 0; f < inode0.count(); f++)
  {
    const int snapId = inode0.snapIdAt(f);
    LOGASSERT_TEXT(snapId != -1, "snapId != -1");
    for (int j = 0; j < nInodes; j++)
    {
      if (j % TermPollInodes == 0)
        if (Errno term = checkTerminated(); term != E_OK)
          return term;
      Errno err = E_OK;
      Inode *inodeP = cacheP->inodeCacheP->getInode(j, snapId, 0, &err);
      if (inodeP == nullptr || (err != E_OK && err != E_BAD_REPLICA_SKIPPED && err != E_VALIDATE))
      {
        if (snapId != 0 && err == E_HOLE)
          continue;
        (void)rprintf(RemoteStderr, FsckMsgSet, 16, "Error accessing inode %s.\n", inodeName(0, j, snapId));
        (void)printErrnoMsg(sock, err != E_OK ? err : E_INVAL, sgP);
        inodeErr = err != E_OK ? err : E_INVAL;
        continue;
      }
      if (IB_status.get(inodeP->statusLevel) == 0 || (inodeP->extendedAcl.get() == 0 && inodeP->defaultAcl.get() == 0))
        continue;
      inodeP->extendedAcl.set(0);
      inodeP->defaultAcl.set(0);
      Inode::seal(reinterpret_cast<char *>(inodeP), inodeSize);
      cacheP->inodeCacheP->markDirty();
    }
    if (Errno err = cacheP->inodeCacheP->flushCache(); err != E_OK)
      inodeErr = err;
  }
  return inodeErr;
}

int Fsck::recreateAclFile()
{
  LOGASSERT_TEXT(sgP->fsP.get() != nullptr, "fsP != __null");
  FsckCache *cacheP = threadInfoP->getFreeCache();
  LOGASSERT_TEXT(cacheP != nullptr, "cacheP != NULL");
  // What the file system's maps allocated is written before the check
  // changes the map files directly.
  flushMapsOfFileSystem();
  LOGASSERT_TEXT(!inodeSegCacheP->isDirty(), "iSegmentCacheP->isModified() == 0");
  LOGASSERT_TEXT(!blockSegCacheP->isDirty(), "bSegmentCacheP->isModified() == 0");
  inodeSegCacheP->reinit();
  blockSegCacheP->reinit();
  const StripeGroupDesc &d = *descP;
  BlockBuf buf(d.subblockSize * d.subblocksPerFullBlock);
  Errno err = buf.get() != nullptr ? E_OK : E_NOMEM;
  LLOpenFile *fileP = nullptr;
  if (err == E_OK)
  {
    LOGASSERT_TEXT(inode0.count() > 0 && inode0.find(0) != nullptr, "nInode0Files > 0");
    fileP = LLOpenFile::New(sgP, &err);
    if (fileP == nullptr && err == E_OK)
      err = E_NOMEM;
    if (fileP != nullptr)
      fileP->inode0FileP = inode0.find(0);
  }
  if (err != E_OK)
    (void)rprintf(RemoteStderr, FsckMsgSet, 1, "Error creating internal storage.\n");
  // The old file's image, for freeing its blocks when it cannot be opened.
  std::vector<char> oldImage;
  if (err == E_OK)
  {
    Errno e = E_OK;
    if (Inode *inodeP = cacheP->inodeCacheP->getInode(AclFileInode, 0, 0, &e))
      oldImage.assign(reinterpret_cast<char *>(inodeP), reinterpret_cast<char *>(inodeP) + inodeSize);
  }
  Errno inodeErr = err == E_OK ? clearAclReferences(cacheP) : E_OK;
  if (inodeErr != E_OK && inodeErr == checkTerminated())
    err = inodeErr;
  if (err == E_OK)
    err = replaceAclFile(fileP, buf.get(), cacheP,
                         oldImage.size() == static_cast<size_t>(inodeSize) ? oldImage.data() : nullptr);
  cacheP->reinit();
  threadInfoP->putFreeCache(cacheP);
  delete fileP;
  const Errno result = err != E_OK ? err : inodeErr;
  if (result != E_OK)
    setFsckStatus(FsckDamageLeft);
  else
    noteRepair();
  return result;
}

Errno Fsck::replaceAclFile(LLOpenFile *fileP, Buffer *bufP, FsckCache *cacheP, char *oldImageP)
{
  const StripeGroupDesc &d = *descP;
  BaseAllocMap *allocP = getAllocP(sgP);
  // The old file emptied through the allocator; the first error ends it.
  Errno err = fileP->open(AclFileInode, 0, -1, nullptr);
  const bool opened = err == E_OK;
  if (err == E_OK)
    err = fileP->useAllocator(allocP);
  while (err == E_OK && fileP->nBlocks() > 0)
    err = fileP->trunc();
  const bool emptied = opened && err == E_OK;
  err = fileP->create(AclFileInode, 0, allocP, d.subblocksPerFullBlock, d.defaultMetadataReplicas,
                      d.defaultMaxMetadataReplicas, 1, -1);
  if (err == E_OK)
    err = AclDataFile::initFile(sgP, fileP, bufP);
  if (err != E_OK)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 32, "Unable to reset Access Control List file.\n");
    return err;
  }
  if (SGAllocSet *setP = sgP->allocSetP.get())
    (void)setP->flush();
  (void)fileP->sync();
  // The map check took the fatal inode for one to be freed: inode 4 is in
  // use again.
  if ((err = setInodeMapState(AclFileInode, 0)) != E_OK)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 32, "Unable to reset Access Control List file.\n");
    return err;
  }
  if (!emptied && oldImageP != nullptr)
  {
    // The new file is allocated and written: the old one's blocks, which
    // nothing opened, are freed from its image.
    flushMapsOfFileSystem();
    InodeProblem local{};
    local.init(AclFileInode, 0, 0);
    local.errors.set(InodeUnavail);
    local.flags |= ProblemNew;
    CheckInodeStatus st{};
    cacheP->reinit();
    checkOrFixBlocks(AclFileInode, 0, reinterpret_cast<Inode *>(oldImageP), Fix, PhaseNone, cacheP, &st,
                     &local);
    (void)blockSegCacheP->flushCache();
  }
  return E_OK;
}
