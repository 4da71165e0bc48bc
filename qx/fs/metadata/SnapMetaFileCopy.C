// The copies and moves of a metadata file's blocks between its versions
// in the snapshots (see SnapMetaFile.h), and the copy of its inode.
#include "qx/fs/metadata/SnapMetaFile.h"

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FilesetRecord.h"
#include "qx/fs/metadata/LLMsgRecords.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/metadata/SnapInodeBlock.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/Trace.h"

namespace {

const Errno kMetaCopyNotBuilt = 109;
const Errno E_FILE_MUST_BE_COPIED = 310;
// The fileset a move request carries in place of a copy's.
const int32_t kMoveRequest = -1;

// A block address that is no block of the file's own: a hole, a ditto or
// an invalid address (the newer version holds the block).
bool notOwnMetaBlock(Errno err, const RepDiskAddr &da)
{
  return err == E_HOLE || (err == E_OK && (da.isNULL() || da.isDITTO()));
}

// The snapshot a copy or move out of snapshot snapId goes to: the previous
// one, or the one before it while that one is being emptied; -1 for none,
// -2 when both are being emptied (no order to keep then).
int32_t metaCopyDestination(StripeGroup *sgP, int32_t snapId)
{
  int beingDeleted = 0;
  int32_t prev = sgP->getPrevSnapshotId(snapId, &beingDeleted);
  if (prev != -1 && beingDeleted != 0)
  {
    prev = sgP->getPrevSnapshotId(prev, &beingDeleted);
    if (prev != -1 && beingDeleted != 0)
      return -2;
  }
  return prev;
}

// Block blockNum of the active file copied into dstP unless that one has
// a block of its own there or ends before it.
Errno copyMetaBlock(StripeGroup *sgP, LLOpenFile *srcP, LLOpenFile *dstP, int64_t blockNum)
{
  if (srcP->dataBytesPerFileBlock != dstP->dataBytesPerFileBlock)
    return E_INVAL;
  dstP->appendTruncMutex.acquire();
  Errno err = E_OK;
  if (blockNum < dstP->nBlocks())
  {
    LOGASSERT_TEXT(dstP->inodeBlockCopyPending == -1, "dstFileP->inodeBlockCopyPending == -1");
    RepDiskAddr own;
    err = dstP->getBlockAddr(blockNum, &own, LLOpenFile::gbaMayRead);
    if (notOwnMetaBlock(err, own))
    {
      dstP->inodeBlockCopyPending = blockNum;
      Buffer *bufP = newBuffer(srcP->dataBytesPerFileBlock, btMetadata, 0, nullptr, 0, 0);
      // Read through the records' own check (the fileset file's records).
      FilesetValidateArg arg = {sgP, 0, srcP->dataBytesPerFileBlock};
      err = bufP == nullptr ? E_NOMEM
                            : srcP->readBlock(blockNum, bufP, LLRB_READLOCK, filesetValidateBlock, &arg);
      if (err == E_OK)
        err = writeSnapTargetBlock(sgP, dstP, blockNum, bufP);
      // The active file has no block there: nothing to keep.
      else if (err == E_HOLE)
        err = E_OK;
      delete bufP;
      dstP->inodeBlockCopyPending = -1;
    }
  }
  dstP->appendTruncMutex.release();
  return err;
}

// Stores da as block blockNum of fileP under its update lock and tells
// every mounting node.
Errno storeMetaBlockAddr(LLOpenFile *fileP, int64_t blockNum, const RepDiskAddr &da)
{
  LLMsgIndBlockUpdate msg;
  fileP->updateLockAcquire();
  Errno err = fileP->putBlockAddr(blockNum, da, &msg);
  fileP->updateLockRelease();
  if (err == E_OK)
    err = fileP->sendIndBlockUpdate(blockNum, da, &msg);
  return err;
}

// Block blockNum of a snapshot's copy being deleted handed to the older
// copy dstP where that one has a hole; the older copy is given the block
// before the deleted one loses it, so a move cut short is made again.
// Where the older copy has a block of its own, the block stays to be
// freed with the deleted copy; with whole (an inode-file block, whose
// files then go over one by one) that is 310.
Errno moveMetaBlock(StripeGroup *sgP, LLOpenFile *srcP, LLOpenFile *dstP, int64_t blockNum, bool whole)
{
  if (!sgP->isSnapshotDeleting(srcP->snapId))
    return E_INVAL;
  if (sgP->isPanicked())
    return E_PANIC;
  RepDiskAddr srcDA;
  srcP->appendTruncMutex.acquire();
  Errno err = srcP->getBlockAddr(blockNum, &srcDA, LLOpenFile::gbaMayRead);
  srcP->appendTruncMutex.release();
  if (notOwnMetaBlock(err, srcDA))
    return E_OK;
  if (err != E_OK)
    return err;
  dstP->appendTruncMutex.acquire();
  bool handOver = blockNum < dstP->nBlocks();
  if (handOver)
  {
    RepDiskAddr dstDA;
    err = dstP->getBlockAddr(blockNum, &dstDA, LLOpenFile::gbaMayRead);
    if (notOwnMetaBlock(err, dstDA))
      err = storeMetaBlockAddr(dstP, blockNum, srcDA);
    // The older snapshot has a copy of its own: the block stays with the
    // deleted one and is freed with it.  Its own equal to ours is a move
    // cut short after the hand-over.
    else if (err == E_OK && !(dstDA == srcDA))
      handOver = false;
  }
  dstP->appendTruncMutex.release();
  if (err == E_OK && !handOver && whole)
    return E_FILE_MUST_BE_COPIED;
  if (err != E_OK || !handOver)
    return err;
  srcP->appendTruncMutex.acquire();
  RepDiskAddr now;
  err = srcP->getBlockAddr(blockNum, &now, LLOpenFile::gbaMayRead);
  if (err == E_OK && !now.isNULL())
  {
    LOGASSERT_TEXT(now == srcDA, "srcDA == dstDA");
    err = storeMetaBlockAddr(srcP, blockNum, RepDiskAddr::nullRepDA);
  }
  else if (err == E_HOLE)
    err = E_OK;
  srcP->appendTruncMutex.release();
  return err;
}

Errno noMetaCopyService(StripeGroup *, int32_t, int32_t, int64_t, int32_t)
{
  return kMetaCopyNotBuilt;
}

}  // namespace

Errno (*copyMetaBlockThroughManagerP)(StripeGroup *sgP, int32_t snapId, int32_t fileInode, int64_t recordNum,
                                      int32_t filesetId) = noMetaCopyService;

bool snapshotsKeepMetaFile(const StripeGroup *sgP, int32_t fileInode)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  return d.curFmtVersion >= 902 && fileInode > 0 && fileInode == d.filesetMetadataFileInode;
}

LLOpenFile *snapMetaFileOf(StripeGroup *sgP, int32_t fileInode, int32_t snapId, Errno *errP)
{
  *errP = E_OK;
  if (!snapshotsKeepMetaFile(sgP, fileInode))
  {
    *errP = E_INVAL;
    return nullptr;
  }
  // A snapshot being emptied still hands its blocks down.
  LLOpenFile *fileP = sgP->getFilesetFileP(snapId, snapId == 0 ? 1 : 2, errP);
  if (fileP == nullptr && *errP == E_OK)
    *errP = E_NOENT;
  return fileP;
}

Errno copyMetaBlockAtManager(StripeGroup *sgP, int32_t snapId, int32_t fileInode, int64_t recordNum)
{
  // The inode file's copies have their own rules (SnapInodeBlock.h).
  if (fileInode == 0)
    return copyInodeBlockAtManager(sgP, snapId, recordNum);
  if (!sgP->managedHere())
    return E_NOT_MANAGER;
  if (!snapshotsKeepMetaFile(sgP, fileInode) || recordNum < 0)
    return E_INVAL;
  if (sgP->fsckRecoveryRunning != 0)
    return E_OK;
  const int32_t prev = metaCopyDestination(sgP, snapId);
  if (prev == -1)
    return E_OK;
  if (prev == -2)
    return E_INVAL;
  Errno err = E_OK;
  LLOpenFile *srcP = snapMetaFileOf(sgP, fileInode, snapId, &err);
  LLOpenFile *dstP = srcP != nullptr ? snapMetaFileOf(sgP, fileInode, prev, &err) : nullptr;
  if (dstP == nullptr)
    return err;
  if (srcP->recordsPerBlock <= 0)
    return E_INVAL;
  const int64_t blockNum = recordNum / srcP->recordsPerBlock;
  err = snapId == 0 ? copyMetaBlock(sgP, srcP, dstP, blockNum) : moveMetaBlock(sgP, srcP, dstP, blockNum, false);
  TRACE_X(TRACE_fs, 1, 0x7B140070, "copyMetaBlockAtManager: file %d snap %d record %lld into snap %d err %d\n",
          fileInode, snapId, static_cast<long long>(recordNum), prev, err);
  return err;
}

Errno LLOpenFile::copyBlockToSnapshot(int64_t recordNum, int32_t filesetId)
{
  LOGASSERT_TEXT(snapId == 0, "snapId == ((SGSnapId) 0)");
  return copyMetaBlockThroughManagerP(sgP, snapId, inodeNum, recordNum, filesetId);
}

Errno LLOpenFile::moveBlockToSnapshot(int64_t recordNum, LLOpenFile *dstP)
{
  LOGASSERT_TEXT(snapId != 0, "snapId != ((SGSnapId) 0)");
  // On the manager the move goes straight to the given destination; a
  // request from another node lets the manager find it.
  if (sgP->managedHere() && dstP != nullptr)
  {
    if (recordsPerBlock <= 0 || recordNum < 0)
      return E_INVAL;
    return moveMetaBlock(sgP, this, dstP, recordNum / recordsPerBlock, inodeNum == INODENUM_INODE_FILE);
  }
  return copyMetaBlockThroughManagerP(sgP, snapId, inodeNum, recordNum, kMoveRequest);
}

Errno moveInodeBlockAtManager(StripeGroup *sgP, int32_t snapId, int64_t recordNum)
{
  if (!sgP->managedHere())
    return E_NOT_MANAGER;
  if (!sgP->isSnapshotDeleting(snapId) || recordNum < 0)
    return E_INVAL;
  // The asking node locked the files of the next older snapshot: the
  // block goes there or nowhere.
  int beingDeleted = 0;
  const int32_t prev = sgP->getPrevSnapshotId(snapId, &beingDeleted);
  if (prev == -1 || beingDeleted != 0)
    return E_INVAL;
  Errno err = E_OK;
  LLOpenFile *srcP = sgP->getSnapshotFileP(snapId, 1, &err);
  LLOpenFile *dstP = srcP != nullptr ? sgP->getSnapshotFileP(prev, 1, &err) : nullptr;
  if (dstP == nullptr)
    return err != E_OK ? err : E_LLFILE_NOT_OPEN;
  if (srcP->recordsPerBlock <= 0)
    return E_INVAL;
  err = moveMetaBlock(sgP, srcP, dstP, recordNum / srcP->recordsPerBlock, true);
  TRACE_X(TRACE_fs, 1, 0x7B140072, "moveInodeBlockAtManager: record %lld of snap %d into snap %d err %d\n",
          static_cast<long long>(recordNum), snapId, prev, err);
  return err;
}

bool LLOpenFile::copyInodeToPrevSnapshotNeeded() const
{
  return inodeCopiedSnapId < sgP->getMaxSnapId();
}

Errno LLOpenFile::copyInodeToPrevSnapshot()
{
  LOGASSERT_TEXT(getInodeNum() != 0, "getInodeNum() != 0");
  Errno err = E_OK;
  if (snapId == 0)
    err = copyInodeBlockThroughManagerP(sgP, snapId, inodeNum);
  else if (sgP->managedHere())
  {
    // A snapshot's copy being deleted: the older snapshot's inode file
    // takes the block holding this inode where it has none of its own.
    const int32_t prev = metaCopyDestination(sgP, snapId);
    LLOpenFile *ownP = prev >= 0 ? sgP->getSnapshotFileP(snapId, 1, &err) : nullptr;
    if (ownP != nullptr && ownP->recordsPerBlock > 0)
      err = copyInodeBlockToSnapshot(sgP, ownP, inodeNum / ownP->recordsPerBlock, prev);
    // No block of its own here either: the older one reads the same.
    if (err == E_HOLE)
      err = E_OK;
  }
  else
    err = kMetaCopyNotBuilt;
  TRACE_X(TRACE_fs, 1, 0x7B140071, "LLOpenFile::copyInodeToPrevSnapshot: inode %d snap %d err %d\n", inodeNum, snapId,
          err);
  if (err == E_OK)
  {
    inodeCopiedSnapId = snapId == 0 ? static_cast<int32_t>(sgP->getMaxSnapId()) : snapId;
    isValid = 1;
  }
  return err;
}

namespace {

Errno copyInodeService(LLOpenFile *fileP)
{
  return fileP->copyInodeToPrevSnapshot();
}

Errno moveBlockService(LLOpenFile *fileP, int64_t recordNum, LLOpenFile *targetP)
{
  return fileP->moveBlockToSnapshot(recordNum, targetP);
}

}  // namespace

void installSnapMetaFileServices()
{
  sgServices.copyInodeToPrevSnapshot = copyInodeService;
  sgServices.moveBlockToSnapshot = moveBlockService;
}
