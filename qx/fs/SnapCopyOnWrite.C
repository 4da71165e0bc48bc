// The copy-on-write of a file's data into a snapshot (see
// SnapCopyOnWrite.h).
#include "qx/fs/SnapCopyOnWrite.h"

#include <errno.h>

#include "qx/fs/FSOperation.h"
#include "qx/classes/basic/GenNum.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/SnapPush.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/lockmgr/BR/BRLock.h"
#include "qx/log/LogFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"
#include "qx/tm/Conflict.h"

Errno (*copyDataOnWriteAnswerP)(StripeGroup *sgP, const FileUID &fileId, int flags, int64_t start,
                                  int64_t end) = nullptr;

namespace {

const uint32_t RootDirInode = 3;

// What the walk does for one block whose snapshot entry is ditto.
Errno copyOneBlock(OpenFile *dstP, OpenFile *srcP, int move, int64_t b, int64_t *lsnP)
{
  FileMetadata &dst = dstP->metadata;
  fsDiskAddr sa;
  uint32_t resolve = 0;
  Errno err = srcP->metadata.retrieveDataBlockDiskAddr(b, &resolve, &sa, nullptr, 0);
  if (err != E_OK)
    return err;
  // A ditto source: the data lies further on, where the snapshot's ditto
  // leads as well.
  if (sa.isDITTO())
    return E_OK;
  if (sa.isOK())
  {
    if (move == 0)
      return dst.copyDataToSnapshot(srcP, b, sa);
    int64_t lsn = 0;
    err = dst.moveDataToSnapshot(srcP, b, sa, &lsn);
    if (lsn > *lsnP)
      *lsnP = lsn;
    return err;
  }
  // The snapshot records that the file had a hole or a broken block here.
  fsDiskAddr same;
  if (sa.isBroken())
    same.setBroken();
  else
    same.setNULL();
  same.nSubblocks = 0;
  return dst.updateDataBlockDiskAddr(b, nullptr, same, 0, nullptr);
}

struct CopyPlan
{
  int32_t target = -1;  // the snapshot the blocks go to; -1: none
  int srcMode = lm_ro, dstMode = lm_wo;
};

// The target snapshot and the lock modes of the two copies.
Errno planCopy(StripeGroup *sgP, const FileUID &fileId, int move, int64_t first, int64_t last, CopyPlan *planP)
{
  int beingDeleted = 0;
  planP->target = sgP->getPrevSnapshotId(fileId.snapId, &beingDeleted);
  if (planP->target != -1 && beingDeleted != 0)
  {
    // The file's copy in the snapshot being emptied is pushed into the one
    // before it first, which becomes the target; without one there is no
    // target.
    const int32_t emptied = planP->target;
    planP->target = sgP->getPrevSnapshotId(emptied, &beingDeleted);
    if (planP->target != -1 && beingDeleted != 0)
      return E_INVAL;
    if (planP->target != -1)
    {
      Errno err = PVXPushSnapshotFile(sgP, FileUID::anyGeneration(fileId.inodeNum, emptied), planP->target);
      if (err != E_OK)
        return err;
    }
  }
  const int64_t slots = sgP->sgDesc.getDiskAddrsPerInode();
  if (planP->target != -1 && (move != 0 || last - first > slots))
    planP->srcMode = planP->dstMode = lm_xw;
  return E_OK;
}

// Whether the source file takes part: it has an inode record of its own
// and is a user file, a free inode, or a file snapshots keep.
bool sourceTakesPart(StripeGroup *sgP, OpenFile *srcP)
{
  const FileMetadata &m = srcP->metadata;
  const RepDiskAddr &rec = m.inodeDAm.recDA;
  const int32_t n = static_cast<int32_t>(srcP->getInodeNum());
  const int32_t s = srcP->getSnapId();
  // An image read before a hand-over of its inode-file block may name a
  // record that is the older snapshot's now: the inode file decides.
  if (s != 0 && (rec.isNULL() || rec.isBroken() || rec.isDITTO() || !snapCopyHasOwnRecord(sgP, s, n)))
    return false;
  const int status = m.getInodeStatus();
  if (status == INODE_DELETED || status == INODE_USERFILE)
    return true;
  const int32_t xattr = sgP->sgDesc.xAttrFileInode;
  if (s == 0)
    return sgP->isActiveQuotaFile(n) || (xattr >= 0 && n == xattr);
  return sgP->isSnapQuotaFile(n, s) || sgP->isSnapXAttrFile(n, s) ||
         (sgP->sgDesc.curFmtVersion > 901 && n == sgP->sgDesc.filesetMetadataFileInode);
}

// The blocks of the range under byte-range locks of both copies, the
// copies written (or the moves forced into the log) before the source may
// change them.
Errno copyRange(StripeGroup *sgP, OpenFile *dstP, OpenFile *srcP, int move, int64_t first, int64_t last)
{
  const int64_t bs = dstP->metadata.getDataBytesPerFileBlock();
  if (bs <= 0)
    return E_VALIDATE;
  const ByteRange r{static_cast<uint64_t>(first * bs), static_cast<uint64_t>((last + 1) * bs - 1)};
  const int srcBr = move != 0 ? br_xw : br_ro;
  BRLock *dstH = nullptr, *srcH = nullptr;
  Errno err = dstP->brl.brLock(r, br_xw, &dstH, 0, 0, nullptr);
  if (err != E_OK)
    return err;
  err = srcP->brl.brLock(r, srcBr, &srcH, 0, 0, nullptr);
  if (err == E_OK && move != 0)
  {
    err = srcP->metadata.flushFile(FLUSH_DISCARD | FLUSH_SKIP_INODE, r, nullptr, nullptr, nullptr);
    if (err == E_OK)
      err = dstP->metadata.flushFile(FLUSH_DISCARD, r, nullptr, nullptr, nullptr);
  }
  int64_t lsn = 0;
  if (err == E_OK)
    err = copyDataOnWrite(dstP, srcP, move, first, last, &lsn);
  if (err == E_OK && move == 0)
    err = dstP->metadata.flushFile(FLUSH_SKIP_INODE, r, nullptr, nullptr, nullptr);
  if (err == E_OK && lsn != 0 && !sgP->logFileP.isNull())
    err = sgP->logFileP->force(lsn);
  if (srcH != nullptr)
    srcP->brl.brUnlock(r, srcBr, srcH);
  dstP->brl.brUnlock(r, br_xw, dstH);
  return err;
}

// The source's data marked copied up to the newest snapshot.
Errno markDataCopied(StripeGroup *sgP, FSOperation *srcOpP, OpenFile *srcP)
{
  uint32_t dropped = 0;
  Errno err = srcOpP->changeFileLock(lm_xw, &dropped, 0);
  if (err != E_OK)
    return err;
  FileMetadata &m = srcP->metadata;
  const uint32_t latest = static_cast<uint32_t>(sgP->getMaxSnapId());
  if (m.getDataCopiedSnapId() < latest)
  {
    m.inode.dataCopiedSnapId = latest;
    m.setInodeDirtyAndVerify(1);
  }
  return E_OK;
}

}  // namespace

Errno copyDataOnWrite(OpenFile *dstP, OpenFile *srcP, int move, int64_t first, int64_t last, int64_t *lsnP)
{
  FileMetadata &dst = dstP->metadata, &src = srcP->metadata;
  LOGASSERT_TEXT(dstP->sgP.get() == srcP->sgP.get(), "ofP->sgP == srcOfP->sgP");
  LOGASSERT_TEXT(dstP->getInodeNum() == srcP->getInodeNum(), "ofP->getInodeNum() == srcOfP->getInodeNum()");
  LOGASSERT_TEXT(genSame(dst.getGeneration().get(), src.getGeneration().get()),
                 "inode.generation == srcOfP->metadata.inode.generation");
  LOGASSERT_TEXT(dst.inode.maxDataReplicas == src.inode.maxDataReplicas &&
                   dst.inode.maxMetadataReplicas == src.inode.maxMetadataReplicas,
                 "maxDataReplicas == srcOfP->maxDataReplicas");
  LOGASSERT_TEXT(move == 0 || (mnodeStatusIs(dstP, MN_ACTIVE) && mnodeStatusIs(srcP, MN_ACTIVE)),
                 "ofP->mnodeStatusIs(MN_ACTIVE) && srcOfP->mnodeStatusIs(MN_ACTIVE)");
  *lsnP = 0;
  Errno err = dstP->AcquireFlushFlag(0, 0);
  if (err != E_OK)
    return err;
  const int64_t end = last < dst.getLastDataBlock() ? last : dst.getLastDataBlock();
  for (int64_t b = first; err == E_OK && b <= end; b++)
  {
    fsDiskAddr da;
    uint32_t resolve = 0;
    err = dst.retrieveDataBlockDiskAddr(b, &resolve, &da, nullptr, 0);
    if (err == E_OK && da.isDITTO())
      err = copyOneBlock(dstP, srcP, move, b, lsnP);
  }
  dstP->ReleaseFlushFlag(0);
  return err;
}

Errno PVXCopyDataOnWrite(StripeGroup *sgP, const FileUID &fileId, int move, int64_t first, int64_t last)
{
  if (copyDataOnWriteAnswerP != nullptr)
    return copyDataOnWriteAnswerP(sgP, fileId, move, first, last);
  if (first < 0 || last < first)
    return E_INVAL;
  CopyPlan plan;
  Errno err = planCopy(sgP, fileId, move, first, last, &plan);
  if (err != E_OK)
    return err;
  if (fileId.snapId == 0 && static_cast<uint32_t>(fileId.inodeNum) == RootDirInode)
    move = 0;
  if (plan.target == -1 && fileId.snapId != 0)
    return E_OK;
  TRACE_X(TRACE_fs, 1, 0x7B140030, "PVXCopyDataOnWrite: inode %d snap %d move %d blocks %lld-%lld target %d\n",
          fileId.inodeNum, fileId.snapId, move, static_cast<long long>(first), static_cast<long long>(last),
          plan.target);
  FSOperation dstOp, srcOp;
  OpenFile *dstP = nullptr, *srcP = nullptr;
  if (plan.target != -1)
  {
    const FileUID dstId = FileUID::anyGeneration(fileId.inodeNum, plan.target, fileId.filesetId);
    err = dstOp.createLockedFile(sgP, dstId, 0, plan.dstMode, &dstP, nullptr, 0);
  }
  if (err == E_OK)
    err = srcOp.createLockedFile(sgP, fileId, 0, plan.srcMode, &srcP, nullptr, 0);
  if (err == E_OK)
    err = srcP->metadata.getInode(GenNum(AnyGeneration), 0x26, nullptr);
  bool takesPart = err == E_OK && sourceTakesPart(sgP, srcP);
  FileMetadata *srcM = srcP != nullptr ? &srcP->metadata : nullptr;
  const uint32_t latest = static_cast<uint32_t>(sgP->getMaxSnapId());
  if (takesPart && (srcM->getInodeCopiedSnapId() < latest || !srcM->isInodeCopiedSnapIdValid()))
    err = srcM->copyInodeToPrevSnapshot();
  if (takesPart && err == E_OK && fileId.snapId == 0)
    srcM->updateFileModifiedSnapId();
  // The snapshot's copy is read once the inode copy gave it a record of
  // its own.
  if (takesPart && err == E_OK && dstP != nullptr)
    err = dstP->metadata.getInode(GenNum(AnyGeneration), 6, nullptr);
  if (takesPart && err == E_OK && dstP != nullptr && last > dstP->metadata.getLastDataBlock())
    last = dstP->metadata.getLastDataBlock();
  // Another file in the snapshot under the number, or none: nothing of
  // this one to keep there.
  const bool otherFile = dstP != nullptr && srcM != nullptr &&
                         (dstP->metadata.getInodeStatus() == INODE_DELETED ||
                          srcM->getInodeStatus() == INODE_DELETED ||
                          !genSame(dstP->metadata.getGeneration().get(), srcM->getGeneration().get()));
  if (takesPart && err == E_OK && dstP != nullptr && !otherFile && first <= last)
    err = copyRange(sgP, dstP, srcP, move, first, last);
  if (takesPart && err == E_OK && fileId.snapId == 0 &&
      srcM->committedFileModifiedSnapId < srcM->getFileModifiedSnapId())
    err = srcM->flushFile(FLUSH_SNAP_SYNC, WholeFileRange, nullptr, nullptr, nullptr);
  const bool whole = dstP != nullptr && first == 0 && last == dstP->metadata.getLastDataBlock();
  dstOp.relAllLocks();
  if (takesPart && err == E_OK && (whole || dstP == nullptr || otherFile))
    err = markDataCopied(sgP, &srcOp, srcP);
  srcOp.relAllLocks();
  TRACE_X(TRACE_fs, 1, 0x7B140031, "PVXCopyDataOnWrite: inode %d err %d\n", fileId.inodeNum, err);
  return err;
}
