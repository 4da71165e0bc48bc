// The data of a snapshot being deleted given back (see SnapshotDiscard.h).
#include "qx/fs/SnapshotDiscard.h"

#include "qx/fs/FSOperation.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/FileUID.h"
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

const Errno E_NO_SNAP_INODE_FILE = 228;

// The snapshot's copy of inode n, locked xw and its inode read: whether
// it is a file of its own.
Errno lockCopy(StripeGroup *sgP, FSOperation &op, const FileUID &fid, OpenFile **ofPP, bool *ownP)
{
  Errno err = op.createLockedFile(sgP, fid, 0, lm_xw, ofPP, nullptr, 0);
  if (err == E_OK)
    err = (*ofPP)->metadata.getInode(GenNum(AnyGeneration), 0x06, nullptr);
  *ownP = err == E_OK && (*ofPP)->inodeLk.get_obj_status() == LkObj::valid &&
          (*ofPP)->metadata.getInodeStatus() == INODE_USERFILE;
  return err;
}

// The snapshot's copy of inode n destroyed when it is a file of its own.
// With an older snapshot, what that one still reads through this copy
// goes there first: the inode record, then the blocks it has no copy of
// its own of, handed over (moved, not copied); the rest is freed with the
// copy.  The lock is let go for the move, as for any copy-on-write.
Errno discardCopy(StripeGroup *sgP, int32_t id, int32_t older, int32_t n)
{
  FSOperation op;
  OpenFile *ofP = nullptr;
  FileUID fid = FileUID::anyGeneration(n, id);
  bool own = false;
  Errno err = lockCopy(sgP, op, fid, &ofP, &own);
  if (err == E_OK && own && older != -1)
  {
    err = ofP->metadata.copyInodeToPrevSnapshot();
    fid.filesetId = ofP->getFilesetId();
    op.relAllLocks();
    if (err == E_OK)
      err = PVXCopyDataOnWrite(sgP, fid, 1, 0, INT64_MAX);
    if (err == E_OK)
      err = lockCopy(sgP, op, fid, &ofP, &own);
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

}  // namespace

Errno discardSnapshotFiles(StripeGroup *sgP, int32_t id)
{
  int beingDeleted = 0;
  const int32_t older = sgP->getPrevSnapshotId(id, &beingDeleted);
  Errno err = E_OK;
  LLOpenFile *fileP = sgP->getSnapshotFileP(id, 1, &err);
  if (fileP == nullptr)
    return err != E_OK ? err : E_NO_SNAP_INODE_FILE;
  const int64_t perBlock = fileP->recordsPerBlock;
  for (int64_t b = 0; err == E_OK && b < fileP->nBlocks(); b++)
  {
    RepDiskAddr da;
    err = fileP->getBlockAddr(b, &da, LLOpenFile::gbaMayRead);
    if (err == E_HOLE || (err == E_OK && (da.isNULL() || da.isDITTO() || da.isBroken())))
    {
      err = E_OK;
      continue;
    }
    for (int64_t r = 0; err == E_OK && r < perBlock; r++)
    {
      const int64_t n = b * perBlock + r;
      if (n <= INT32_MAX && !sgP->isMetadataFileNumber(static_cast<uint32_t>(n), id))
        err = discardCopy(sgP, id, older, static_cast<int32_t>(n));
    }
  }
  TRACE_X(TRACE_fs, 1, 0x7B140040, "discardSnapshotFiles: snap %d err %d\n", id, err);
  return err;
}

Errno dropSnapshotOpenFiles(StripeGroup *sgP, int32_t id)
{
  FileSystem *fsP = sgP->fsP.get();
  if (fsP == nullptr)
    return E_OK;
  Errno first = E_OK;
  FileListIterator it(fsP);
  while (OpenFile *ofP = it.getNextAndHold())
  {
    if (ofP->getSnapId() == id)
    {
      Errno err = RemoveOpenFile(ofP, 0);
      if (err != E_OK && err != E_BEING_REMOVED && first == E_OK)
        first = err;
    }
    ofP->mutex.acquire();
    ofP->cacheObjReleM();
  }
  return first;
}
