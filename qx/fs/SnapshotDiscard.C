// The data of a snapshot being deleted given back (see SnapshotDiscard.h).
#include "qx/fs/SnapshotDiscard.h"

#include "qx/fs/FSOperation.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/GenNum.h"
#include "qx/fs/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

const Errno E_NO_SNAP_INODE_FILE = 228;

// The snapshot's copy of inode n destroyed when it is a file of its own.
Errno discardCopy(StripeGroup *sgP, int32_t id, int32_t n)
{
  FSOperation op;
  OpenFile *ofP = nullptr;
  Errno err = op.createLockedFile(sgP, FileUID::anyGeneration(n, id), 0, lm_xw, &ofP, nullptr, 0);
  if (err == E_OK)
    err = ofP->metadata.getInode(GenNum(AnyGeneration), 0x06, nullptr);
  if (err == E_OK && ofP->metadata.getInodeStatus() == INODE_USERFILE)
    err = ofP->metadata.destroyFile();
  op.relAllLocks();
  return err;
}

}  // namespace

Errno discardSnapshotFiles(StripeGroup *sgP, int32_t id)
{
  int beingDeleted = 0;
  if (sgP->getPrevSnapshotId(id, &beingDeleted) != -1)
    return KovaNotSupported();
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
        err = discardCopy(sgP, id, static_cast<int32_t>(n));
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
