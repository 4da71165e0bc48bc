// The hand-down of what a snapshot being emptied holds (see SnapPush.h).
#include "qx/fs/SnapPush.h"

#include "qx/fs/FSOperation.h"
#include "qx/fs/GenNum.h"
#include "qx/fs/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/SnapCopyOnWrite.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

// The address of the block of fileP's holding inode inodeNum's record:
// E_HOLE when the file has no block of its own there (a hole or ditto),
// a null address without error past its end.
Errno inodeBlockAddr(LLOpenFile *fileP, int32_t inodeNum, RepDiskAddr *daP)
{
  daP->setNULL();
  if (fileP->recordsPerBlock <= 0 || inodeNum < 0)
    return E_INVAL;
  const int64_t b = inodeNum / fileP->recordsPerBlock;
  if (b >= fileP->nBlocks())
    return E_OK;
  Errno err = fileP->getBlockAddr(b, daP, LLOpenFile::gbaMayRead);
  if (err == E_OK && (daP->isNULL() || daP->isDITTO()))
    err = E_HOLE;
  return err;
}

// The snapshot's copy locked xw and its inode read: whether it is a file
// of its own.
Errno lockSnapCopy(StripeGroup *sgP, FSOperation &op, const FileUID &fid, OpenFile **ofPP, bool *ownP)
{
  Errno err = op.createLockedFile(sgP, fid, 0, lm_xw, ofPP, nullptr, 0);
  if (err == E_OK)
    err = (*ofPP)->metadata.getInode(GenNum(AnyGeneration), 0x06, nullptr);
  *ownP = err == E_OK && (*ofPP)->inodeLk.get_obj_status() == LkObj::valid &&
          (*ofPP)->metadata.getInodeStatus() == INODE_USERFILE;
  return err;
}

}  // namespace

Errno PVXDeleteSnapshotBlock(int32_t inodeNum, LLOpenFile *snapP, LLOpenFile *olderP)
{
  RepDiskAddr own;
  Errno err = inodeBlockAddr(snapP, inodeNum, &own);
  if (err == E_HOLE || (err == E_OK && own.isNULL()))
    return E_OK;
  if (err != E_OK)
    return err;
  if (olderP == nullptr)
    return E_SNAP_BLOCK_PER_FILE;
  RepDiskAddr older;
  err = inodeBlockAddr(olderP, inodeNum, &older);
  if (err != E_OK && err != E_HOLE)
    return err;
  // The older snapshot has a block of its own there: the inodes go one by
  // one.  The same block is a move cut short after the hand-over.
  if (err == E_OK && !(older == own))
    return E_SNAP_BLOCK_PER_FILE;
  err = snapP->moveBlockToSnapshot(inodeNum, olderP);
  TRACE_X(TRACE_fs, 1, 0x7B140041, "PVXDeleteSnapshotBlock: inode %d snap %d into snap %d err %d\n", inodeNum,
          snapP->snapId, olderP->snapId, err);
  return err;
}

Errno PVXDeleteSnapshotFile(StripeGroup *sgP, const FileUID &fileId, int32_t olderId)
{
  if (!sgP->isSnapshotDeleting(fileId.snapId) || (olderId != -1 && !sgP->isSnapshotValid(olderId)))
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
  if (olderP == nullptr)
    return E_OK;
  err = PVXDeleteSnapshotBlock(fileId.inodeNum, snapP, olderP);
  if (err == E_SNAP_BLOCK_PER_FILE)
    err = PVXDeleteSnapshotFile(sgP, fileId, olderId);
  TRACE_X(TRACE_fs, 1, 0x7B140042, "PVXPushSnapshotFile: inode %d snap %d into snap %d err %d\n", fileId.inodeNum,
          fileId.snapId, olderId, err);
  return err;
}
