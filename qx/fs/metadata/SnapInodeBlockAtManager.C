// The copy of an active inode-file block into the newest snapshot's inode
// file as the file system manager makes it, whichever node needs it.
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/metadata/SnapInodeBlock.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

const Errno E_SNAP_CHAIN_NOT_BUILT = 109;

// The block of snapshot snapId's inode file (being emptied) holding
// record recordNum copied into the next older snapshot's inode file, as a
// push of one of its files asks before that file's copy goes over.
Errno copyEmptiedInodeBlock(StripeGroup *sgP, int32_t snapId, int64_t recordNum)
{
  int beingDeleted = 0;
  const int32_t older = sgP->getPrevSnapshotId(snapId, &beingDeleted);
  if (older == -1)
    return E_OK;
  if (beingDeleted != 0)
    return E_INVAL;
  Errno err = E_OK;
  LLOpenFile *ownP = sgP->getSnapshotFileP(snapId, 1, &err);
  LLOpenFile *targetP = ownP != nullptr ? sgP->getSnapshotFileP(older, 1, &err) : nullptr;
  if (targetP == nullptr)
    return err != E_OK ? err : E_LLFILE_NOT_OPEN;
  if (recordNum < 0 || ownP->recordsPerBlock <= 0)
    return E_INVAL;
  const int64_t blockNum = recordNum / ownP->recordsPerBlock;
  if (blockNum >= targetP->nBlocks())
    return E_OK;
  err = copyInodeBlockToSnapshot(sgP, ownP, blockNum, older);
  TRACE_X(TRACE_fs, 1, 0x7B140016, "copyEmptiedInodeBlock: record %lld of snap %d into snap %d err %d\n",
          static_cast<long long>(recordNum), snapId, older, err);
  return err;
}

}  // namespace

Errno copyPastEmptiedSnapshot(StripeGroup *sgP, int32_t emptied, LLOpenFile *targetP, int64_t blockNum)
{
  // The emptied snapshot's block, while it still has one of its own, is
  // what the older snapshot reads (the caller pushed the changing file's
  // own copy out before; the block may still hold other files' copies, or
  // only this file's free record).  The older snapshot takes a copy of
  // that block, its addresses ditto, before one of the active block: the
  // image its cached files read through the block, resolving through the
  // copies it holds until the deletion hands them down file by file.
  if (blockNum < 0 || blockNum >= targetP->nBlocks() || targetP->wasBlockCopied(blockNum) != E_HOLE)
    return E_OK;
  Errno err = E_OK;
  LLOpenFile *emptiedP = sgP->getSnapshotFileP(emptied, 1, &err);
  if (emptiedP == nullptr)
    return err != E_OK ? err : E_LLFILE_NOT_OPEN;
  if (blockNum >= emptiedP->nBlocks())
    return E_OK;
  err = copyInodeBlockToSnapshot(sgP, emptiedP, blockNum, targetP->snapId);
  TRACE_X(TRACE_fs, 1, 0x7B140017, "copyPastEmptiedSnapshot: block %lld of snap %d copied into snap %d err %d\n",
          static_cast<long long>(blockNum), emptied, targetP->snapId, err);
  return err == E_HOLE ? E_OK : err;
}

Errno copyInodeBlockAtManager(StripeGroup *sgP, int32_t snapId, int64_t recordNum)
{
  if (!sgP->managedHere())
    return E_NOT_MANAGER;
  if (sgP->fsckRecoveryRunning != 0)
    return E_OK;
  // A snapshot's own blocks only move on its deletion.
  if (snapId != SNAPID_ROOT)
    return sgP->isSnapshotDeleting(snapId) ? copyEmptiedInodeBlock(sgP, snapId, recordNum) : E_SNAP_CHAIN_NOT_BUILT;
  int beingDeleted = 0;
  int32_t prev = sgP->getPrevSnapshotId(snapId, &beingDeleted);
  const int32_t emptied = beingDeleted != 0 ? prev : -1;
  if (prev != -1 && beingDeleted != 0)
  {
    prev = sgP->getPrevSnapshotId(prev, &beingDeleted);
    if (prev != -1 && beingDeleted != 0)
      return E_INVAL;
  }
  if (prev == -1)
    return E_OK;
  Errno err = E_OK;
  LLOpenFile *activeP = sgP->getSnapshotFileP(SNAPID_ROOT, 1, &err);
  LLOpenFile *targetP = activeP != nullptr ? sgP->getSnapshotFileP(prev, 1, &err) : nullptr;
  if (targetP == nullptr)
    return err != E_OK ? err : E_LLFILE_NOT_OPEN;
  if (recordNum < 0 || activeP->recordsPerBlock <= 0)
    return E_INVAL;
  const int64_t blockNum = recordNum / activeP->recordsPerBlock;
  if (emptied != -1)
  {
    err = copyPastEmptiedSnapshot(sgP, emptied, targetP, blockNum);
    if (err != E_OK)
      return err;
  }
  // The snapshot's inode file ends where the active one ended when it was
  // taken: inodes past it need no copy.
  if (blockNum >= targetP->nBlocks())
    return E_OK;
  err = copyInodeBlockToSnapshot(sgP, activeP, blockNum, prev);
  TRACE_X(TRACE_fs, 1, 0x7B140014, "copyInodeBlockAtManager: record %lld into snap %d err %d\n",
          static_cast<long long>(recordNum), prev, err);
  return err;
}

namespace {

Errno noMessageService(StripeGroup *, int32_t, int32_t)
{
  return E_SNAP_CHAIN_NOT_BUILT;
}

}  // namespace

Errno (*copyInodeBlockThroughManagerP)(StripeGroup *sgP, int32_t snapId, int32_t recordNum) = noMessageService;

namespace {

Errno noCheckService(StripeGroup *, int32_t, int32_t, int64_t)
{
  return E_SNAP_CHAIN_NOT_BUILT;
}

}  // namespace

Errno (*checkRecordAddrThroughManagerP)(StripeGroup *sgP, int32_t snapId, int32_t fileInode,
                                        int64_t recordNum) = noCheckService;
