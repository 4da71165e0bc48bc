// The data of a snapshot being deleted given back (see SnapshotDiscard.h).
#include "qx/fs/SnapshotDiscard.h"

#include "qx/fs/FSOperation.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/FileUID.h"
#include "qx/classes/basic/GenNum.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/SnapCopyOnWrite.h"
#include "qx/fs/SnapPush.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

Errno discardSnapshotFiles(StripeGroup *sgP, int32_t id)
{
  int beingDeleted = 0;
  const int32_t older = sgP->getPrevSnapshotId(id, &beingDeleted);
  Errno err = E_OK;
  LLOpenFile *fileP = sgP->getSnapshotFileP(id, 1, &err);
  if (fileP == nullptr)
    return err != E_OK ? err : E_LLFILE_NOT_OPEN;
  // Without the older snapshot's inode file (or with that one being
  // emptied too) every block goes file by file.
  Errno olderErr = E_OK;
  LLOpenFile *olderP = older != -1 && beingDeleted == 0 ? sgP->getSnapshotFileP(older, 1, &olderErr) : nullptr;
  const int64_t perBlock = fileP->recordsPerBlock;
  for (int64_t b = 0; err == E_OK && b < fileP->nBlocks() && b * perBlock <= INT32_MAX; b++)
  {
    // The whole block where the older snapshot reads it through this one,
    // else file by file (see SnapPush.h).
    err = PVXDeleteSnapshotBlock(sgP, static_cast<int32_t>(b * perBlock), fileP, olderP);
    if (err != E_FILE_MUST_BE_COPIED)
      continue;
    err = E_OK;
    for (int64_t r = 0; err == E_OK && r < perBlock; r++)
    {
      const int64_t n = b * perBlock + r;
      if (n <= INT32_MAX && !sgP->isMetadataFileNumber(static_cast<uint32_t>(n), id))
        err = PVXDeleteSnapshotFile(sgP, FileUID::anyGeneration(static_cast<int32_t>(n), id), older);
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
