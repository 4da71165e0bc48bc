// One file of the active file system made equal to its copy in a
// snapshot (PVXRestoreSnapshotFile), for the restore command.
#include "qx/fs/SnapshotRestore.h"

#include "qx/classes/basic/HiResTime.h"
#include "qx/fs/CreateMix.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileUID.h"
#include "qx/classes/basic/GenNum.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/FileAttrRecord.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/lockmgr/BR/BRLock.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"
#include "qx/tm/Conflict.h"

namespace {

// Inode read flags of a lock taken here: any generation, the inode read
// whole.
const int kReadInode = 6;

struct RestorePair
{
  FSOperation snapOp, rootOp;
  OpenFile *snapOfP = nullptr, *rootOfP = nullptr;

  void release()
  {
    rootOp.relAllLocks();
    snapOp.relAllLocks();
    snapOfP = rootOfP = nullptr;
  }
};

// Both copies locked xw and their inodes read: the snapshot's first.
Errno lockPair(StripeGroup *sgP, const FileUID &snapFileId, int rootMode, RestorePair *pP)
{
  Errno err = pP->snapOp.createLockedFile(sgP, snapFileId, 0, lm_xw, &pP->snapOfP, nullptr, 0);
  if (err == E_OK)
    err = pP->snapOfP->metadata.getInode(GenNum(AnyGeneration), kReadInode, nullptr);
  if (err != E_OK)
    return err;
  LOGASSERT_TEXT(pP->snapOfP->getFilesetId() == snapFileId.filesetId,
                 "snapOfP->getFilesetId() == snapFileId.filesetId");
  const FileUID rootId = FileUID::anyGeneration(snapFileId.inodeNum, 0, pP->snapOfP->getFilesetId());
  err = pP->rootOp.createLockedFile(sgP, rootId, 0, rootMode, &pP->rootOfP, nullptr, 0);
  if (err == E_OK)
    err = pP->rootOfP->metadata.getInode(GenNum(AnyGeneration), kReadInode, nullptr);
  return err;
}

HiResTime timeOf(uint32_t secs, uint32_t nsecs)
{
  return HiResTime(secs, nsecs);
}

// A file not changed since the snapshot: at most its access time.
Errno restoreAtime(RestorePair *pP)
{
  FileMetadata &root = pP->rootOfP->metadata;
  const FileMetadata &snap = pP->snapOfP->metadata;
  LOGASSERT_TEXT(root.getGeneration().get() == snap.getGeneration().get(),
                 "rootOfP->metadata.getGeneration() == snapOfP->metadata.getGeneration()");
  if (root.inode.atimeSecs == snap.inode.atimeSecs && root.inode.atimeNsecs == snap.inode.atimeNsecs)
    return E_OK;
  root.setAtime(timeOf(snap.inode.atimeSecs, snap.inode.atimeNsecs));
  root.setInodeDirtyAndVerify(0);
  return root.flushFile(0, WholeFileRange, nullptr, nullptr, nullptr);
}

// The rebuilt active file takes the snapshot's data, size, ACLs and
// times; its data counts as copied into every snapshot there is.
Errno copyFromSnapshot(StripeGroup *sgP, RestorePair *pP)
{
  OpenFile *rootOfP = pP->rootOfP;
  FileMetadata &root = rootOfP->metadata;
  const FileMetadata &snap = pP->snapOfP->metadata;
  BRLock *brP = nullptr;
  Errno err = rootOfP->brl.brLock(WholeFileRange, br_xw, &brP, 0, 0, nullptr);
  if (err != E_OK)
    return err;
  // The size first: a snapshot that ends in a hole ends there again, and
  // every block written lies inside the file.
  const int64_t last = snap.getLastDataBlock();
  (void)root.setFileSizeIfBigger(snap.getFileSize(), last, 1);
  for (int64_t b = 0; err == E_OK && b <= last; b++)
    err = root.copyDataFromSnapshot(pP->snapOfP, b);
  if (err == E_OK)
  {
    LOGASSERT_TEXT(rootOfP->inodeLk.get_obj_status() == LkObj::valid, "inodeLk.obj_status == LkObj::valid");
    root.inode.defaultAcl = snap.getDefaultAcl();
    root.newCtime();
    root.inode.extendedAcl = snap.getExtendedAcl();
    root.newCtime();
    root.setAtime(timeOf(snap.inode.atimeSecs, snap.inode.atimeNsecs));
    root.setCtime(timeOf(snap.inode.ctimeSecs, snap.inode.ctimeNsecs));
    root.setMtime(timeOf(snap.inode.mtimeSecs, snap.inode.mtimeNsecs));
    const uint32_t latest = static_cast<uint32_t>(sgP->getMaxSnapId());
    root.inode.fileModifiedSnapId = latest;
    root.inode.dataCopiedSnapId = latest;
    root.setInodeDirtyAndVerify(1);
    err = root.flushFile(0, WholeFileRange, nullptr, nullptr, nullptr);
  }
  rootOfP->brl.brUnlock(WholeFileRange, br_xw, brP);
  return err;
}

// The active file made anew from the snapshot's attributes, then filled.
Errno rebuildFile(StripeGroup *sgP, const FileUID &snapFileId, RestorePair *pP)
{
  kova_iattr r;
  pP->snapOfP->metadata.cachedInode2iattr(&r);
  const int status = pP->snapOfP->metadata.getInodeStatus();
  pP->release();
  // Whatever the active inode holds goes (its data to the newest
  // snapshot first), and the inode is the snapshot's file again.
  Errno err = PVXCreateInode(sgP, CI_DIFFERENT | CI_MAKE | CI_UPDATE, status, &r, nullptr, 1);
  if (err == E_OK)
    err = lockPair(sgP, snapFileId, lm_wf, pP);
  if (err == E_OK)
    LOGASSERT_TEXT(pP->rootOfP->getFilesetId() == pP->snapOfP->getFilesetId(),
                   "rootOfP->getFilesetId() == rootFileId.filesetId");
  if (err == E_OK)
    err = copyFromSnapshot(sgP, pP);
  return err;
}

}  // namespace

Errno PVXRestoreSnapshotFile(StripeGroup *sgP, const FileUID &snapFileId)
{
  LOGASSERT_TEXT(snapFileId.snapId != 0, "snapFileId.snapId != ((SGSnapId) 0)");
  LOGASSERT_TEXT(sgP->isSnapshotValid(snapFileId.snapId), "sgP->isSnapshotValid(snapFileId.snapId)");
  TRACE_X(TRACE_fs, 1, 0x7B140060, "PVXRestoreSnapshotFile: inode %d snap %d\n", snapFileId.inodeNum,
          snapFileId.snapId);
  RestorePair pair;
  Errno err = lockPair(sgP, snapFileId, lm_xw, &pair);
  if (err == E_OK)
  {
    const FileMetadata &snap = pair.snapOfP->metadata;
    const FileMetadata &root = pair.rootOfP->metadata;
    const int snapStatus = snap.getInodeStatus();
    LOGASSERT_TEXT(snapStatus < 2 || sgP->isSnapQuotaFile(snapFileId.inodeNum, snapFileId.snapId) ||
                     sgP->isSnapXAttrFile(snapFileId.inodeNum, snapFileId.snapId),
                   "sgP->isFileIncludedInSnapshot(snapFileId.inodeNum, snapFileId.snapId, snapInodeStatus)");
    const bool unchanged = snapStatus == INODE_USERFILE && root.getInodeStatus() == INODE_USERFILE &&
                           root.getFileModifiedSnapId() < static_cast<uint32_t>(snapFileId.snapId);
    err = unchanged ? restoreAtime(&pair) : rebuildFile(sgP, snapFileId, &pair);
    if (err == E_OK && pair.rootOfP != nullptr && pair.snapOfP != nullptr)
      err = restoreFileXAttrs(sgP, pair.rootOfP, pair.snapOfP);
  }
  pair.release();
  TRACE_X(TRACE_fs, 1, 0x7B140061, "PVXRestoreSnapshotFile: inode %d err %d\n", snapFileId.inodeNum, err);
  return err;
}
