// The oldest snapshot a directory's snapshot link directory shows (see
// SnapDirOldest.h).
#include "qx/fs/SnapDirOldest.h"

#include <sys/stat.h>

#include "qx/classes/basic/GenNum.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/KernelObjects.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/PVXOpen.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/MBXVFSParms.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/xvfsFrame.h"

namespace {

// What one snapshot's copy of the directory is: whether it is a directory
// in use, and its generation.
struct DirCopy
{
  bool isDir = false;
  uint32_t gen = 0;
};

Errno readDirCopy(StripeGroup *sgP, const FileUID &id, DirCopy *outP)
{
  FSOperation op;
  OpenFile *ofP = nullptr;
  Errno err = op.createLockedFile(sgP, id, 0, lm_rf, &ofP, nullptr, 0);
  if (err == E_OK)
    err = ofP->metadata.getInode(GenNum(AnyGeneration), 0x06, nullptr);
  if (err == E_OK)
  {
    const CachedInodeHeader &ino = ofP->metadata.inode;
    outP->isDir = ofP->metadata.getInodeStatus() == INODE_USERFILE && S_ISDIR(ino.mode);
    outP->gen = ino.generation.get();
  }
  op.relAllLocks();
  return err;
}

void HandleMBGetSnapDirMinSnapId(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBGetSnapDirMinSnapIdParms>(mbP);
  if (!xvfsDaemonActive())
  {
    p->result = E_XVFS_STALE;
    return;
  }
  StripeGroup *sgP = kernelStripeGroup(p->sgP.kernelForm());
  const FileUID id = fileUIDFrom(p->dirUID);
  // The module names an active directory or one of a snapshot the table
  // holds (one deleted since the module looked it up is gone), never a
  // file of the file system's own.
  if (sgP == nullptr || id.inodeNum < 0 || id.snapId < 0 ||
      (id.snapId != 0 && sgP->getSnapStatus(id.snapId) == SnapInvalid) ||
      sgP->isMetadataFileNumber(static_cast<uint32_t>(id.inodeNum), id.snapId))
  {
    p->result = E_INVAL;
    return;
  }
  SGSnapId minId = -1;
  p->result = PVXGetSnapDirMinSnapId(sgP, id, &minId);
  p->minSnapId = minId;
}

}  // namespace

Errno PVXGetSnapDirMinSnapId(StripeGroup *sgP, const FileUID &dirId, int32_t *minIdP)
{
  *minIdP = sgP->getMaxSnapId() + 1;
  FileUID id = dirId;
  uint32_t gen = dirId.gen.get();
  if (gen == AnyGeneration)
  {
    DirCopy own;
    Errno err = readDirCopy(sgP, dirId, &own);
    if (err != E_OK)
      return err;
    gen = own.gen;
  }
  int beingDeleted = 0;
  Errno err = E_OK;
  // Newest to oldest from the directory's own snapshot on; the id list
  // is short (31 at most), each step moves to an older record.
  for (SGSnapId s = sgP->getPrevSnapshotId(dirId.snapId, &beingDeleted); s != -1;
       s = sgP->getPrevSnapshotId(s, &beingDeleted))
  {
    id.snapId = s;
    id.gen.set(AnyGeneration);
    DirCopy copy;
    err = readDirCopy(sgP, id, &copy);
    // A snapshot whose inode file ends before the inode does not hold
    // the directory: the listing goes on without it.  One made after the
    // snapshot in an inode block the snapshot has reads as the free
    // record the create copied there; 214 is damage and stays an error.
    if (err == E_HOLE || err == E_NOENT)
      err = E_OK;
    else if (err == E_OK && copy.isDir && genSame(copy.gen, gen))
    {
      *minIdP = s;
      continue;
    }
    break;
  }
  TRACE_X(TRACE_fs, 3, 0x7B140041, "PVXGetSnapDirMinSnapId: dir %d snap %d -> %d err %d\n", dirId.inodeNum,
          dirId.snapId, *minIdP, err);
  return err;
}

void registerSnapDirOldestHandler()
{
  setXVFSHandler(107, HandleMBGetSnapDirMinSnapId);
}
