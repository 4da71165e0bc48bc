// The two inode passes of the directory check (Fsck.h): the first records
// every allocated inode's entry of the directory check's array and every
// directory's parent as its ".." names it; the second checks the entries
// of every directory against them.  Also the direct link count repair and
// the dropping of a file the check opened from the open-file cache.
#include <string.h>

#include <algorithm>

#include "qx/cfgmgr/Clem.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/pfsck/DirInfo.h"
#include "qx/pfsck/DotDotArray.h"
#include "qx/pfsck/Fsck.h"
#include "qx/pfsck/FsckCache.h"
#include "qx/pfsck/FsckThreadInfo.h"
#include "qx/pfsck/InodeProblem.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int DirTermPollInodes = 50;

}  // namespace

bool isDirectoryImage(const Inode *inodeP)
{
  return (inodeP->mode.get() & 0xF000u) == 0x4000u;
}

void Fsck::discardOpenFile(FSOperation *opP)
{
  OpenFile *ofP = opP->fsOfP;
  if (ofP == nullptr)
    return;
  ofP->mutex.acquire();
  ofP->cacheObjHoldM();
  ofP->mutex.release();
  opP->relAllLocks();
  // No stale copy of an inode the check changed directly may survive.
  (void)RemoveOpenFile(ofP, 0);
  // The release gives the mutex up with the hold.  The last hold retires
  // the object, which another worker may take for its own file at once:
  // a second release here would free that worker's mutex under it.
  ofP->mutex.acquire();
  ofP->cacheObjReleM();
}

Errno Fsck::fixLinkCount(FsckCache *cacheP, int iNum, int snapId, int count)
{
  // A snapshot is never written: its damage is reported and left.
  if (snapId != 0)
  {
    setFsckStatus(FsckDamageLeft);
    return E_OK;
  }
  Errno err = keepSnapshotInode(iNum, snapId);
  if (err != E_OK)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 175, "Unable to fix link count in inode %s.\n",
                  inodeName(0, iNum, snapId));
    (void)printErrnoMsg(sock, err, sgP);
    setFsckStatus(FsckDamageLeft);
    return err;
  }
  Inode *inodeP = cacheP->inodeCacheP->getInode(iNum, snapId, 0, &err);
  if (inodeP == nullptr || (err != E_OK && err != E_VALIDATE && err != E_BAD_REPLICA_SKIPPED))
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 175, "Unable to fix link count in inode %s.\n",
                  inodeName(0, iNum, snapId));
    err = err != E_OK ? err : E_INVAL;
    (void)printErrnoMsg(sock, err, sgP);
    setFsckStatus(FsckDamageLeft);
    return err;
  }
  inodeP->nlink.set(static_cast<uint16_t>(count));
  resealInode(inodeP, cacheP);
  err = cacheP->inodeCacheP->flushCache();
  if (err != E_OK)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 175, "Unable to fix link count in inode %s.\n",
                  inodeName(0, iNum, snapId));
    (void)printErrnoMsg(sock, err, sgP);
    setFsckStatus(FsckDamageLeft);
  }
  return err;
}

// An inode the directory pass cannot read: a problem for the prompting
// pass, unless its deletion was decided already.
void Fsck::dirInodeUnreadable(int i, int snapId, Errno err)
{
  problemListP->getMutex().acquire();
  InodeProblem *pP = problemListP->findProblem(i, snapId, 0);
  if (pP != nullptr && pP->errors.isFatal() && (pP->flags & (ProblemDelete | ProblemKeep)) != 0)
  {
    problemListP->getMutex().release();
    return;
  }
  if (pP == nullptr)
    pP = problemListP->newProblem(i, snapId, 0);
  if (pP != nullptr)
  {
    pP->errors.set(InodeUnavail);
    pP->flags |= ProblemNew | ProblemNoScan;
    if (err == E_VALIDATE)
      pP->errors.set(CksumBad);
  }
  problemListP->getMutex().release();
}

void Fsck::checkDirInode(int i, int snapId, CheckPhase phase, FsckCache *cacheP)
{
  Errno err = E_OK;
  unsigned dataAlloc = 1;
  Inode *inodeP = cacheP->inodeCacheP->getInode(i, snapId, 0, &err);
  if (err == E_HOLE && snapId != 0)
  {
    // Stored only in a newer snapshot: its data is not this snapshot's.
    inodeP = cacheP->inodeCacheP->getInode(i, snapId, InodeCacheFollowDitto, &err);
    dataAlloc = 0;
    // Past the end of the inode file the ditto leads to, the inode was
    // made after the snapshot, which does not hold it; a block the newer
    // version cannot read is that version's problem, named by its own
    // scan, and not one this snapshot could have repaired.
    if (err != E_OK && err != E_BAD_REPLICA_SKIPPED)
      return;
  }
  if (inodeP == nullptr || (err != E_OK && err != E_BAD_REPLICA_SKIPPED))
  {
    dirInodeUnreadable(i, snapId, err);
    return;
  }
  if (IB_status.get(inodeP->statusLevel) == INODE_DELETED)
    return;
  // A snapshot's own record whose addresses all stand for a newer
  // version's blocks holds no data of its own either.
  if (dataAlloc != 0)
    dataAlloc = cacheP->inodeCacheP->isDataAlloc(inodeP);
  InodeProblem local{};
  InodeProblem *listedP = problemListP->findProblem(i, snapId, 1);
  InodeProblem *pP = listedP;
  if (pP == nullptr)
  {
    local.init(i, snapId, static_cast<short>(IB_status.get(inodeP->statusLevel)));
    if (isDirectoryImage(inodeP))
      local.flags |= ProblemIsDir;
    pP = &local;
  }
  if (phase == PhaseDirScan1)
    checkOrFixInodeDir(i, snapId, inodeP, dataAlloc, Check, cacheP, pP);
  else
    checkOrFixDirEntries(i, snapId, inodeP, Check, cacheP, pP);
  if (listedP == nullptr && local.errors.isError())
  {
    problemListP->getMutex().acquire();
    InodeProblem *newP = problemListP->findProblem(i, snapId, 0);
    if (newP == nullptr)
      newP = problemListP->newProblem(i, snapId, 0);
    if (newP != nullptr)
      newP->init(&local);
    problemListP->getMutex().release();
  }
}

Errno Fsck::checkDirRange(int first, int last, int snapId, CheckPhase phase)
{
  LOGASSERT_TEXT(phase == PhaseDirScan1 || phase == PhaseDirScan2, "phase == 6 || phase == 7");
  LOGASSERT_TEXT(snapId != -1, "snapId != -1");
  FsckCache *cacheP = threadInfoP->getFreeCache();
  LOGASSERT_TEXT(cacheP != nullptr, "cacheP != NULL");
  Errno result = E_OK;
  for (int64_t i = first; i <= last; i++)
  {
    if (i % DirTermPollInodes == 0 && (result = checkTerminated()) != E_OK)
      break;
    checkDirInode(static_cast<int>(i), snapId, phase, cacheP);
  }
  cacheP->reinit();
  threadInfoP->putFreeCache(cacheP);
  return result;
}

// The recording pass's entry of an allocated inode.
void Fsck::recordDirCheckEntry(int iNum, const Inode *inodeP, unsigned dataAlloc)
{
  Errno err = E_OK;
  DirCheckEntry *eP = getDirCheckEntry(iNum, &err);
  if (eP == nullptr)
    return;
  uint32_t flags = DirCheckEntry::InUse | (inodeP->generation.get() & 0xFFFFu) << DirCheckEntry::GenShift;
  if ((dataAlloc & 1) != 0)
    flags |= DirCheckEntry::Data;
  uint32_t word0 = 0;
  if (isDirectoryImage(inodeP))
  {
    flags |= DirCheckEntry::Dir;
    if (iNum == 3 || IB_filesetRoot.get(inodeP->hashBits) != 0)
      flags |= DirCheckEntry::FilesetRoot;
    word0 = 0xFFFFFFFFu;  // parent not known yet
  }
  else
  {
    word0 = static_cast<uint32_t>(inodeP->nlink.get()) << 16;
    if (IB_status.get(inodeP->statusLevel) == INODE_LOGFILE)
      flags |= DirCheckEntry::DotDotOk;
  }
  eP->filesetId = static_cast<int32_t>(inodeP->filesetId.get());
  __atomic_store_n(&eP->word0, word0, __ATOMIC_RELAXED);
  __atomic_store_n(&eP->flags, flags, __ATOMIC_RELAXED);
  putDirCheckEntry(iNum);
  if (registerFileset(iNum, inodeP) != E_OK)
    setFsckStatus(FsckUncorrectable);
}

// The inode number ".." of block 0 names, or -1.
int Fsck::findParent(DirInfo *diP)
{
  FileUID parent;
  uint32_t mode = 0;
  int64_t ovBlock = -1;
  Errno err = startDir(diP, 0);
  if (err == E_OK)
  {
    err = diP->ddb.dsearch("..", foldName(".."), &parent, &mode, &ovBlock, nullptr, 0);
    return err == E_OK ? parent.inodeNum : -1;
  }
  if (err != E_VALIDATE || diP->action != Check || diP->ofP == nullptr)
    return -1;
  // A block 0 whose only damage lies in its hash table or free list still
  // names the parent.
  if (fetchDirBlock(diP, 0) != E_OK || diP->ddb.checkMinimal() != 0)
    return -1;
  char name[MAX_DIR_NAME + 1];
  int cursor = 0;
  while (diP->ddb.getEntry(&cursor, &parent, name, nullptr) == E_OK)
    if (strcmp(name, "..") == 0)
      return parent.inodeNum;
  return -1;
}

// A directory the recording pass could not open or read: offered for
// removal, which its fatal problem would otherwise leave to nobody.
void Fsck::removeCorruptDir(int iNum, int snapId, Inode *inodeP, CheckFixAction action, FsckCache *cacheP,
                            InodeProblem *problemP)
{
  DirInfo di;
  initDirInfo(&di, iNum, snapId, inodeP, action, cacheP, problemP);
  Errno err = openDir(&di);
  if (err == E_OK && (err = fetchDirBlock(&di, 0)) == E_OK && di.ddb.check() != 0)
    err = E_VALIDATE;
  releaseDirBlock(&di);
  if (err == E_OK)
  {
    // Readable now: nothing to remove.
    discardOpenFile(&di.fsOp);
    return;
  }
  (void)badDirectory(&di, -1, err);
  discardOpenFile(&di.fsOp);
}

void Fsck::checkOrFixInodeDir(int iNum, int snapId, Inode *inodeP, unsigned dataAlloc, CheckFixAction action,
                              FsckCache *cacheP, InodeProblem *problemP)
{
  if (IB_status.get(inodeP->statusLevel) == INODE_DELETED)
    return;
  if (problemP->errors.isFatal())
  {
    if (action != Check && isDirectoryImage(inodeP) && problemP->errors.get(CorruptDir) &&
        !problemP->fixed.get(CorruptDir))
      removeCorruptDir(iNum, snapId, inodeP, action, cacheP, problemP);
    return;
  }
  if (action == Check)
    recordDirCheckEntry(iNum, inodeP, dataAlloc);
  checkOrFixFilesetRootBit(iNum, snapId, inodeP, action, cacheP, problemP);
  if (!isDirectoryImage(inodeP))
    return;
  DirInfo di;
  initDirInfo(&di, iNum, snapId, inodeP, action, cacheP, problemP);
  const int parent = findParent(&di);
  releaseDirBlock(&di);
  if (di.dirModified && di.ofP != nullptr)
  {
    if (di.dirFile->flushDir() != E_OK)
      setFsckStatus(FsckDamageLeft);
    di.dirModified = false;
  }
  discardOpenFile(&di.fsOp);
  if (parent < 0 || action != Check)
    return;
  Errno err = E_OK;
  DirCheckEntry *eP = getDirCheckEntry(iNum, &err);
  if (eP == nullptr)
    return;
  __atomic_store_n(&eP->word0, static_cast<uint32_t>(parent), __ATOMIC_RELAXED);
  putDirCheckEntry(iNum);
}
