// The copy of a file's inode into the previous snapshot before the inode
// changes (FileMetadata::copyInodeToPrevSnapshot), and the manager's copy
// of an inode-file block (SnapInodeBlock.h).
#include "qx/fs/metadata/SnapInodeBlock.h"
#include "qx/fs/metadata/SnapCopyCalls.h"

#include "qx/classes/basic/SectorSize.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/alloc/FileAllocator.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/LLFileCalls.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

const Errno E_NO_SNAP_INODE_FILE = 228;
// The copy is skipped and the inode not marked (fsck recovery).
const Errno kSkipped = -1;

TriggerPoint inodeBlockNewsLate("inodeBlockNewsLate",
                                "Take an inode copy the manager made as not yet known on a node not the manager");

// Whether the copy of snapshot snapId needs its own inode in the previous
// snapshot: user files and free inodes, and of the reserved files those a
// snapshot keeps.
bool inodeNeedsCopy(StripeGroup *sgP, int32_t inodeNum, int32_t snapId, int status)
{
  if (status == INODE_DELETED || status == INODE_USERFILE)
    return true;
  if (snapId == 0)
    return sgP->isActiveQuotaFile(inodeNum) ||
           (sgP->sgDesc.xAttrFileInode >= 0 && inodeNum == sgP->sgDesc.xAttrFileInode);
  if (sgP->isSnapQuotaFile(inodeNum, snapId) || sgP->isSnapXAttrFile(inodeNum, snapId))
    return true;
  return sgP->sgDesc.curFmtVersion >= 902 && inodeNum == sgP->sgDesc.filesetMetadataFileInode;
}

// Whether snapshot snapId's inode file holds its own record of the inode:
// 0, E_HOLE (238) when not, or the error of the look-up.
Errno ownInodeRecord(StripeGroup *sgP, int32_t snapId, int32_t inodeNum)
{
  RepDiskAddr where;
  Errno err = llFileCalls.checkInodeAddr(sgP, snapId, inodeNum, &where);
  if (err == E_OK && where.isNULL())
    err = E_HOLE;
  return err;
}

// The inode's own copy in snapshot p (older than this copy), made through
// the manager when p's inode file has none yet.
Errno copyInto(FileMetadata *fmP, StripeGroup *sgP, int32_t p)
{
  OpenFile *fP = fmP->ofP.get();
  const int32_t inodeNum = static_cast<int32_t>(fP->getInodeNum());
  Errno err = E_OK;
  if (sgP->getSnapshotFileP(p, 1, &err) == nullptr)
    return err != E_OK ? err : E_NO_SNAP_INODE_FILE;
  err = ownInodeRecord(sgP, p, inodeNum);
  if (err != E_HOLE)
    return err;
  if (sgP->fsckRecoveryRunning != 0)
  {
    TRACE_X(TRACE_fs, 0, 0x7B140010, "copyInodeToPrevSnapshot: inode %d skipped during fsck recovery\n", inodeNum);
    return kSkipped;
  }
  LLOpenFile *ownP = sgP->getSnapshotFileP(fP->getSnapId(), 1, &err);
  if (ownP == nullptr)
    return err != E_OK ? err : E_NO_SNAP_INODE_FILE;
  // The manager copies the active file's blocks, whichever node asks.
  const bool manager = sgP->managedHere();
  const int64_t blockNum = inodeNum / ownP->recordsPerBlock;
  int beingDeleted = 0;
  const int32_t emptied = sgP->getPrevSnapshotId(fP->getSnapId(), &beingDeleted);
  if (manager && fP->getSnapId() == 0 && beingDeleted != 0 && emptied != p)
  {
    LLOpenFile *targetP = sgP->getSnapshotFileP(p, 1, &err);
    err = targetP == nullptr ? (err != E_OK ? err : E_NO_SNAP_INODE_FILE)
                             : copyPastEmptiedSnapshot(sgP, emptied, targetP, blockNum);
    if (err != E_OK)
      return err;
  }
  if (manager)
    err = copyInodeBlockToSnapshot(sgP, ownP, blockNum, p);
  else
    err = copyInodeBlockThroughManagerP(sgP, fP->getSnapId(), inodeNum);
  // Without a block of its own this copy's inode is the next newer one's,
  // and so stays the older copy's.
  if (err == E_HOLE)
    return E_OK;
  if (err != E_OK)
    return err;
  err = ownInodeRecord(sgP, p, inodeNum);
  if (!manager && err == E_OK && inodeBlockNewsLate.goesOff())
    err = E_HOLE;
  if (manager)
    LOGASSERT_TEXT(err != E_HOLE, "e != E_HOLE");
  else if (err == E_HOLE)
  {
    // The manager answered before its news of the new block reached us:
    // it is asked where the copy is.  Without one there either, the
    // change is refused rather than made with the old inode lost.
    LLOpenFile *prevP = sgP->getSnapshotFileP(p, 1, &err);
    err = prevP == nullptr ? (err != E_OK ? err : E_NO_SNAP_INODE_FILE) : prevP->checkInodeAddrAtSGMgr(inodeNum);
    TRACE_X(TRACE_fs, 0, 0x7B140015, "copyInodeToPrevSnapshot: inode %d without news of its copy in snap %d: "
            "the manager answers %d\n", inodeNum, p, err);
    if (err == E_HOLE)
      err = E_IO;
  }
  return err;
}

}  // namespace

Errno LLOpenFile::wasBlockCopied(int64_t blockNum)
{
  RepDiskAddr da;
  Errno err = getBlockAddr(blockNum, &da, gbaMayRead);
  if (err == E_OK && (da.isNULL() || da.isDITTO()))
    err = E_HOLE;
  return err;
}

namespace {

// The newer inode file's block, read whole: E_HOLE when it has none of
// its own either (then both versions are the next newer one's).
Errno readNewerBlock(LLOpenFile *newerP, int64_t blockNum, Buffer *bufP)
{
  RepDiskAddr da;
  Errno err = newerP->getBlockAddr(blockNum, &da, LLOpenFile::gbaMayRead);
  if (err == E_OK && (da.isNULL() || da.isDITTO()))
    err = E_HOLE;
  if (err == E_OK)
    err = newerP->readBlock(blockNum, bufP, LLRB_READLOCK | LLRB_VALIDATE, nullptr, nullptr);
  return err;
}

}  // namespace

Errno writeSnapTargetBlock(StripeGroup *sgP, LLOpenFile *targetP, int64_t blockNum, Buffer *bufP)
{
  if (targetP->metadataAllocP == nullptr)
  {
    LLOpenFile *activeP = sgP->getSnapshotFileP(0, 0, nullptr);
    if (activeP == nullptr || activeP->baseAllocP == nullptr)
      return E_NO_SNAP_INODE_FILE;
    Errno err = targetP->useAllocator(activeP->baseAllocP);
    if (err != E_OK)
      return err;
  }
  fsDiskAddr newDA;
  int64_t lsn = 0;
  Errno err = targetP->metadataAllocP->alloc(targetP->inodeP->currentDataReplicas, targetP->subblocksPerFileBlock,
                                             0, &newDA, &lsn);
  if (!newDA.isOK())
    return err == E_OK ? E_NOSPC : err;
  const bool wasIll = IB_illReplicated.get(targetP->inodeP->flagBits) != 0;
  err = targetP->writeFreshBlock(&newDA, targetP->sectorsPerFileBlock, bufP, 2, blockNum);
  LLMsgIndBlockUpdate msg;
  if (err == E_OK)
  {
    targetP->updateLockAcquire();
    err = targetP->putBlockAddr(blockNum, newDA, &msg);
    targetP->updateLockRelease();
  }
  if (err != E_OK)
  {
    (void)targetP->baseAllocP->dealloc(newDA, 0, 0);
    return err;
  }
  // The block is the target's now; every mounting node learns its address
  // (the file synced first) before the caller changes the newer block.
  err = targetP->sendIndBlockUpdate(blockNum, newDA, &msg);
  // A replica left out (its disk down): the sync wrote the flag, and the
  // other nodes learn it, so that a restripe gives the block its replica
  // back.
  if (err == E_OK && !wasIll && IB_illReplicated.get(targetP->inodeP->flagBits) != 0)
    err = targetP->sendInodeStatUpdate();
  return err;
}

void inodeToSnapshotForm(StripeGroup *sgP, int32_t inodeNum, char *inodeP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  auto *ip = reinterpret_cast<Inode *>(inodeP);
  const int level = IB_indirectionLevel.get(ip->statusLevel);
  // A device keeps its device number in the slots.
  if (level >= INDIRECTION_DIRECT && !InodeModeIsDevice(ip->mode.get()))
  {
    // The fileset metadata file of a snapshot is its own, never the
    // newer version's.
    const bool ownFile = d.curFmtVersion >= 902 && inodeNum == d.filesetMetadataFileInode;
    DiskAddrContainer dac;
    dac.init(inodeP + Inode::getHeaderLen(&d), d.diskAddrSize, d.getDiskAddrsPerInode());
    for (int k = 0; k < d.getDiskAddrsPerInode(); k++)
      dac.setDA(k, ownFile ? *DiskAddr96::invalidDiskAddrP : *DiskAddr96::dittoDiskAddrP);
    ip->sealUnchecked();
  }
  // A file without a name left was gone when the snapshot was taken.
  if (ip->nlink.get() == 0 && IB_status.get(ip->statusLevel) == INODE_USERFILE)
  {
    IB_status.set(ip->statusLevel, INODE_DELETED);
    ip->sealUnchecked();
  }
  if (IB_illPlaced.get(ip->placeBits) != 0)
  {
    IB_illPlaced.set(ip->placeBits, 0);
    ip->sealUnchecked();
  }
}

void makeInodesDitto(StripeGroup *sgP, const LLOpenFile *inodeFileP, int64_t blockNum, char *blockP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  const int64_t slot = static_cast<int64_t>(inodeFileP->recordSectors) * sectorSizeOrDefault(d.sectorSize);
  for (int64_t i = 0; i < inodeFileP->recordsPerBlock; i++)
    inodeToSnapshotForm(sgP, static_cast<int32_t>(blockNum * inodeFileP->recordsPerBlock + i), blockP + i * slot);
}

Errno copyInodeBlockToSnapshot(StripeGroup *sgP, LLOpenFile *newerP, int64_t blockNum, int32_t targetId)
{
  Errno err = E_OK;
  LLOpenFile *targetP = sgP->getSnapshotFileP(targetId, 1, &err);
  if (targetP == nullptr)
    return err != E_OK ? err : E_NO_SNAP_INODE_FILE;
  if (blockNum < 0 || blockNum >= targetP->nBlocks() || newerP->dataBytesPerFileBlock != targetP->dataBytesPerFileBlock)
    return E_INVAL;
  // One copy at a time: a second file of the block finds it copied.
  targetP->appendTruncMutex.acquire();
  RepDiskAddr own;
  err = targetP->getBlockAddr(blockNum, &own, LLOpenFile::gbaMayRead);
  if (err == E_HOLE || (err == E_OK && own.isNULL()))
  {
    Buffer *bufP = newBuffer(newerP->dataBytesPerFileBlock, btMetadata, 0, nullptr, 0, 0);
    err = bufP == nullptr ? E_NOMEM : readNewerBlock(newerP, blockNum, bufP);
    if (err == E_OK)
    {
      makeInodesDitto(sgP, newerP, blockNum, dataOf(bufP));
      err = writeSnapTargetBlock(sgP, targetP, blockNum, bufP);
    }
    delete bufP;
  }
  targetP->appendTruncMutex.release();
  TRACE_X(TRACE_fs, 1, 0x7B140011, "copyInodeBlockToSnapshot: block %lld into snap %d err %d\n",
          static_cast<long long>(blockNum), targetId, err);
  return err;
}

Errno FileMetadata::copyInodeToPrevSnapshot()
{
  OpenFile *fP = ofP.get();
  StripeGroup *sgP = fP->sgP.get();
  const int32_t snapId = fP->getSnapId();
  const int32_t inodeNum = static_cast<int32_t>(fP->getInodeNum());
  int beingDeleted = 0;
  int32_t p = sgP->getPrevSnapshotId(snapId, &beingDeleted);
  Errno err = E_OK;
  if (p != -1 && inodeNeedsCopy(sgP, inodeNum, snapId, getInodeStatus()) && beingDeleted != 0)
  {
    // The file's copy is pushed out of the snapshot being emptied into the
    // one before it first, which then takes the copy; with none before it
    // there is nothing to keep.
    TRACE_X(TRACE_fs, 1, 0x7B140012, "copyInodeToPrevSnapshot: snap %d being emptied\n", p);
    const int32_t q = sgP->getPrevSnapshotId(p, &beingDeleted);
    if (q != -1 && beingDeleted != 0)
      err = E_INVAL;
    else if (q != -1)
      err = snapCopyCalls.pushSnapshotFile(sgP, inodeNum, p, q);
    p = q;
  }
  if (err == E_OK && p != -1 && inodeNeedsCopy(sgP, inodeNum, snapId, getInodeStatus()))
    err = copyInto(this, sgP, p);
  TRACE_X(TRACE_fs, 0, 0x7B140013, "copyInodeToPrevSnapshot: inode %d snap %d prev %d err %d\n", inodeNum, snapId,
          p, err);
  if (err == kSkipped)
    return E_OK;
  if (err == E_OK)
  {
    inodeCopiedSnapId = static_cast<uint32_t>(snapId == 0 ? sgP->getMaxSnapId() : snapId);
    inodeCopiedSnapIdValid = 1;
  }
  return err;
}

Errno FileMetadata::copyInodeForAccessTime()
{
  OpenFile *fP = ofP.get();
  StripeGroup *sgP = fP->sgP.get();
  const int32_t inodeNum = static_cast<int32_t>(fP->getInodeNum());
  int beingDeleted = 0;
  const int32_t p = sgP->getPrevSnapshotId(fP->getSnapId(), &beingDeleted);
  // The snapshot being emptied still holds the inode as it was, and every
  // older one reads it there: the access time changes nothing any
  // snapshot reads.  Its hand-over is left to the next change or to the
  // deletion, and the inode stays unmarked for them.
  if (p != -1 && beingDeleted != 0 && ownInodeRecord(sgP, p, inodeNum) == E_OK)
  {
    TRACE_X(TRACE_fs, 1, 0x7B140048, "copyInodeForAccessTime: inode %d left in snap %d being emptied\n", inodeNum, p);
    return E_OK;
  }
  return copyInodeToPrevSnapshot();
}

namespace {

// Snapshot snapId's inode file asked whether it holds its own record of
// the inode: 228 when it cannot be opened.
Errno ownRecordIn(StripeGroup *sgP, int32_t snapId, int32_t inodeNum, LLOpenFile **fileP)
{
  Errno err = E_OK;
  *fileP = sgP->getSnapshotFileP(snapId, 1, &err);
  if (*fileP == nullptr)
    return err != E_OK ? err : E_NO_SNAP_INODE_FILE;
  return ownInodeRecord(sgP, snapId, inodeNum);
}

}  // namespace

Errno FileMetadata::verifyInodeWasCopied()
{
  OpenFile *fP = ofP.get();
  StripeGroup *sgP = fP->sgP.get();
  const int32_t snapId = fP->getSnapId();
  const int32_t inodeNum = static_cast<int32_t>(fP->getInodeNum());
  TRACE_X(TRACE_fs, 0, 0x7B140018, "verifyInodeWasCopied: inode %d snap %d copied %u modified %u max %d\n", inodeNum,
          snapId, inodeCopiedSnapId, getFileModifiedSnapId(), sgP->getMaxSnapId());
  int beingDeleted = 0;
  const int32_t p = sgP->getPrevSnapshotId(snapId, &beingDeleted);
  Errno err = E_OK;
  LLOpenFile *prevP = nullptr;
  if (p != -1)
    err = ownRecordIn(sgP, p, inodeNum, &prevP);
  if (p != -1 && err == E_OK && !sgP->managedHere() && inodeBlockNewsLate.goesOff())
    err = E_HOLE;
  if (p != -1 && err == E_HOLE && beingDeleted != 0)
  {
    // The copy may have gone on into the snapshot before the one being
    // emptied; the manager is asked about the emptied one.
    TRACE_X(TRACE_fs, 1, 0x7B140019, "verifyInodeWasCopied: snap %d being emptied\n", p);
    const int32_t e = sgP->getPrevSnapshotId(p, &beingDeleted);
    LLOpenFile *earlierP = nullptr;
    if (e == -1)
      err = E_OK;
    else if (beingDeleted != 0 || !sgP->isSnapshotValid(e))
      err = E_INVAL;
    else
      err = ownRecordIn(sgP, e, inodeNum, &earlierP);
  }
  if (err == E_HOLE)
    err = prevP->checkInodeAddrAtSGMgr(inodeNum);
  if (err == E_OK)
  {
    inodeCopiedSnapId = static_cast<uint32_t>(snapId == 0 ? sgP->getMaxSnapId() : snapId);
    inodeCopiedSnapIdValid = 1;
  }
  TRACE_X(TRACE_fs, 0, 0x7B14001A, "verifyInodeWasCopied: inode %d prev %d err %d\n", inodeNum, p, err);
  return err;
}
