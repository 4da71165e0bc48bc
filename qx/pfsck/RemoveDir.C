// The removal of a directory the block check found beyond repair
// (Fsck.h): what the entry check counted of its earlier blocks undone, its
// entry taken out of its parent, its inode freed.  Its subdirectories and
// files are then named by no directory, and the link count check offers
// them to lost+found.
#include <string.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/NamespaceFrame.h"
#include "qx/fs/OpenFile.h"
#include "qx/pfsck/DirInfo.h"
#include "qx/pfsck/DotDotArray.h"
#include "qx/pfsck/Fsck.h"
#include "qx/pfsck/FsckCache.h"
#include "qx/pfsck/InodeProblem.h"
#include "qx/stripe/StripeGroup.h"

// The counts the entries of the held block of D added, taken back.
void Fsck::undoDirBlockCounts(DirInfo *diP)
{
  char name[MAX_DIR_NAME + 1];
  FileUID uid;
  int cursor = 0;
  while (diP->ddb.getEntry(&cursor, &uid, name, nullptr) == E_OK)
  {
    Errno err = E_OK;
    if (uid.inodeNum < 0 || uid.inodeNum >= nInodes)
      continue;
    DirCheckEntry *rP = getDirCheckEntry(uid.inodeNum, &err);
    if (rP == nullptr)
      continue;
    const uint32_t flags = __atomic_load_n(&rP->flags, __ATOMIC_RELAXED);
    // An entry of another generation names another file: the entry check
    // counted nothing for it.
    const bool sameFile = (uid.gen.get() & 0xFFFF) == rP->gen();
    if (sameFile && (flags & DirCheckEntry::Dir) != 0)
    {
      if (!isDotDotName(name) && static_cast<int32_t>(rP->word0) == diP->iNum)
      {
        __atomic_store_n(&rP->word0, 0xFFFFFFFFu, __ATOMIC_RELAXED);
        __atomic_and_fetch(&rP->flags, ~DirCheckEntry::DotDotOk, __ATOMIC_RELAXED);
      }
    }
    else if (sameFile && (flags & DirCheckEntry::InUse) != 0)
      (void)rP->removeCalcLink();
    putDirCheckEntry(uid.inodeNum);
  }
}

// The entry of D in its parent p removed; *linksP p's link count before.
bool Fsck::unlinkFromParent(int d, int p, int snapId, uint16_t *linksP)
{
  // The parent's blocks may be read by an older snapshot through the
  // active file system, where d is still the parent's entry: the newest
  // snapshot takes its copy before the entry goes.
  DirCheckEntry pe;
  const int32_t filesetId = readDirCheckEntry(p, &pe) ? pe.filesetId : -1;
  Errno err = keepSnapshotFile(FileUID::anyGeneration(p, snapId, filesetId));
  FSOperation op;
  OpenFile *ofP = nullptr;
  if (err == E_OK)
    err = op.createLockedFile(sgP, FileUID::anyGeneration(p, snapId, -1), 0, lm_xw, &ofP, nullptr, 0);
  if (err == E_OK)
    err = nsReadInode(ofP, AnyGeneration, 0);
  if (err != E_OK)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 17, "Error accessing directory inode %s.\n", inodeName(1, p, snapId));
    (void)printErrnoMsg(sock, err, sgP);
    discardOpenFile(&op);
    return false;
  }
  *linksP = static_cast<uint16_t>(ofP->metadata.getNlink());
  bool removed = false;
  {
    CachedDirFile df(&op);
    DirOp dop(&df);
    for (int64_t b = 0; b >= 0 && !removed; b = ofP->metadata.nextDataBlock(b))
    {
      Direct ddb;
      DirBlock *bP = nullptr;
      if (dop.accessDir(b, true, &bP, &ddb, false) != E_OK)
        continue;
      char name[MAX_DIR_NAME + 1];
      FileUID uid;
      int cursor = 0;
      while (!removed && ddb.getEntry(&cursor, &uid, name, nullptr) == E_OK)
        if (uid.inodeNum == d && !isDotDotName(name))
          removed = ddb.deleteDirEntry(df.descOf(bP), name) == E_OK;
      dop.releaseAll();
    }
    if (removed && df.flushDir() != E_OK)
      setFsckStatus(FsckDamageLeft);
  }
  discardOpenFile(&op);
  return removed;
}

Errno Fsck::removeDir(DirInfo *diP, int64_t b)
{
  const int d = diP->iNum;
  releaseDirBlock(diP);
  for (int64_t k = 0; diP->ofP != nullptr && k >= 0 && k < b; k = diP->ofP->metadata.nextDataBlock(k))
  {
    if (fetchDirBlock(diP, k) == E_OK)
      undoDirBlockCounts(diP);
    releaseDirBlock(diP);
  }
  Errno err = E_OK;
  DirCheckEntry *eP = getDirCheckEntry(d, &err);
  if (eP == nullptr)
    return err;
  const bool dotdotOk = (eP->flags & DirCheckEntry::DotDotOk) != 0;
  int parent = static_cast<int32_t>(eP->word0);
  putDirCheckEntry(d);
  if (!dotdotOk)
  {
    parent = -1;
    if (diP->ofP != nullptr && fetchDirBlock(diP, 0) == E_OK && diP->ddb.checkMinimal() == 0)
    {
      char name[MAX_DIR_NAME + 1];
      FileUID uid;
      int cursor = 0;
      while (parent < 0 && diP->ddb.getEntry(&cursor, &uid, name, nullptr) == E_OK)
        if (isDotDotName(name))
          parent = uid.inodeNum;
    }
    releaseDirBlock(diP);
  }
  diP->dirModified = false;
  discardOpenFile(&diP->fsOp);
  diP->ofP = nullptr;
  uint16_t parentLinks = 0;
  if (parent >= 0 && parent < nInodes && parent != d && unlinkFromParent(d, parent, diP->snapId, &parentLinks) &&
      dotdotOk && parentLinks > 2)
  {
    // D's ".." no longer links to the parent.  Written directly after the
    // parent's open file is gone, before D is freed.
    (void)fixLinkCount(diP->cacheP, parent, diP->snapId, parentLinks - 1);
  }
  // The cached block of D's inode is stale once D is freed below.
  diP->cacheP->inodeCacheP->reinit();
  if ((eP = getDirCheckEntry(d, &err)) != nullptr)
  {
    __atomic_store_n(&eP->word0, 0xFFFFFFFFu, __ATOMIC_RELAXED);
    __atomic_store_n(&eP->flags, (eP->flags & ~(DirCheckEntry::DotDotOk | DirCheckEntry::InUse) &
                                  ~(0xFFFFu << DirCheckEntry::GenShift)) |
                                     DirCheckEntry::GenRemoved << DirCheckEntry::GenShift,
                     __ATOMIC_RELAXED);
    putDirCheckEntry(d);
  }
  err = deallocInode(nullptr, d, diP->snapId, 0);
  if (err != E_OK)
    setFsckStatus(FsckDamageLeft);
  return err;
}
