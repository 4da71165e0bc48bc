// The hand-down of what a snapshot being emptied holds (see SnapPush.h).
#include "qx/fs/SnapPush.h"

#include "qx/fs/FSOperation.h"
#include "qx/classes/basic/GenNum.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/SnapCopyOnWrite.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

bool recordIsReal(const RepDiskAddr &rec)
{
  return !rec.isNULL() && !rec.isBroken() && !rec.isDITTO();
}

// The image of a copy dropped with the address of its record.
void dropImage(FileMetadata &m)
{
  m.discardIndirects(0, INT64_MAX, 0, 0);
  m.invalidateInodeHeader();
  m.inodeDAm.setToNULL();
}

// The snapshot's copy locked xw and its inode read: whether it is a file
// of its own, with its own inode record (one read through a newer block,
// the block handed over whole, is none of this snapshot's).  The inode
// file decides: an image read before a hand-over of its block that its
// refresh has not reached yet is dropped (the emptied snapshot's, read
// again by its next user) or read again (the older snapshot's).
Errno lockSnapCopy(StripeGroup *sgP, FSOperation &op, const FileUID &fid, OpenFile **ofPP, bool *ownP)
{
  *ownP = false;
  Errno err = op.createLockedFile(sgP, fid, 0, lm_xw, ofPP, nullptr, 0);
  if (err == E_OK)
    err = (*ofPP)->metadata.getInode(GenNum(AnyGeneration), 0x06, nullptr);
  if (err != E_OK)
    return err;
  FileMetadata &m = (*ofPP)->metadata;
  const bool ownBlock = snapCopyHasOwnRecord(sgP, fid.snapId, fid.inodeNum);
  if (!ownBlock)
  {
    if (recordIsReal(m.inodeDAm.recDA))
      dropImage(m);
    return E_OK;
  }
  if (!recordIsReal(m.inodeDAm.recDA))
  {
    dropImage(m);
    err = m.getInode(GenNum(AnyGeneration), 0x06, nullptr);
    if (err != E_OK)
      return err;
  }
  *ownP = (*ofPP)->inodeLk.get_obj_status() == LkObj::valid && m.getInodeStatus() == INODE_USERFILE &&
          recordIsReal(m.inodeDAm.recDA);
  return E_OK;
}

}  // namespace

Errno PVXDeleteSnapshotFile(StripeGroup *sgP, const FileUID &fileId, int32_t olderId)
{
  if (!sgP->isSnapshotDeleting(fileId.snapId))
    return E_INVAL;
  if (sgP->sgDesc.curFmtVersion >= 902 && fileId.inodeNum == sgP->sgDesc.filesetMetadataFileInode)
    return E_OK;
  FSOperation op;
  OpenFile *ofP = nullptr;
  FileUID fid = FileUID::anyGeneration(fileId.inodeNum, fileId.snapId);
  bool own = false;
  Errno err = lockSnapCopy(sgP, op, fid, &ofP, &own);
  if (err == E_OK && own && olderId != -1)
  {
    // What the older snapshot reads through this copy goes there first:
    // the inode record, then the blocks it has none of its own of, handed
    // over (moved, not copied).  The lock is let go for the move, as for
    // any copy-on-write.
    err = ofP->metadata.copyInodeToPrevSnapshot();
    fid.filesetId = ofP->getFilesetId();
    op.relAllLocks();
    if (err == E_OK)
      err = PVXCopyDataOnWrite(sgP, fid, 1, 0, INT64_MAX);
    if (err == E_OK)
      err = lockSnapCopy(sgP, op, fid, &ofP, &own);
  }
  if (err == E_OK && own)
  {
    // The blocks go in the destroy's own record: freed through the queue,
    // a death before it settled left them owned by no file.
    FreeWithChange withDestroy;
    err = ofP->metadata.destroyFile(&withDestroy);
  }
  op.relAllLocks();
  return err;
}

Errno PVXPushSnapshotFile(StripeGroup *sgP, const FileUID &fileId, int32_t olderId)
{
  Errno err = E_OK;
  LLOpenFile *snapP = sgP->getSnapshotFileP(fileId.snapId, 1, &err);
  LLOpenFile *olderP = snapP != nullptr ? sgP->getSnapshotFileP(olderId, 1, &err) : nullptr;
  if (olderP == nullptr || snapP->recordsPerBlock <= 0 || fileId.inodeNum < 0)
    return E_OK;
  // Without a block of its own there the snapshot holds nothing of the
  // file: the older one reads on to the newer version as it did.
  err = PVXDeleteSnapshotBlock(sgP, fileId.inodeNum, snapP, olderP);
  if (err == E_FILE_MUST_BE_COPIED)
    err = PVXDeleteSnapshotFile(sgP, fileId, olderId);
  TRACE_X(TRACE_fs, 1, 0x7B140042, "PVXPushSnapshotFile: inode %d snap %d into snap %d err %d\n", fileId.inodeNum,
          fileId.snapId, olderId, err);
  return err;
}

void pushOutOfEmptiedSnapshot(StripeGroup *sgP, int32_t inodeNum)
{
  int beingDeleted = 0;
  const int32_t emptied = sgP->getPrevSnapshotId(0, &beingDeleted);
  if (emptied == -1 || beingDeleted == 0 || inodeNum < 0)
    return;
  const int32_t older = sgP->getPrevSnapshotId(emptied, &beingDeleted);
  if (older == -1 || beingDeleted != 0)
    return;
  // What fails here fails again, and is answered, in the change's own push.
  Errno err = PVXPushSnapshotFile(sgP, FileUID::anyGeneration(inodeNum, emptied), older);
  TRACE_X(TRACE_fs, 1, 0x7B140047, "pushOutOfEmptiedSnapshot: inode %d snap %d into snap %d err %d\n", inodeNum,
          emptied, older, err);
}
