// STAND-IN: the snapshot copy of the lock table (see lockTabStandIn.h).
#include "qx/fs/lockTabStandIn.h"

#include <errno.h>

#include "qx/fs/FSOperation.h"
#include "qx/fs/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/metadataWriteStandIn.h"
#include "qx/stripe/StripeGroup.h"

#ifdef KOVA_TEST_HOOKS
Errno (*copyDataOnWriteTestHookP)(StripeGroup *sgP, const FileUID &fileId, int flags, int64_t start,
                                  int64_t end) = nullptr;
#endif

namespace {

// A file of the active file system that no snapshot is older than (none
// made yet, or all deleted) has nothing to copy: its inode says so from
// now on.  Nothing else is locked by the caller.
Errno markCopiedWithoutTarget(StripeGroup *sgP, const FileUID &fileId)
{
  FSOperation op;
  OpenFile *ofP = nullptr;
  Errno err = op.createLockedFile(sgP, fileId, 0, lm_xw, &ofP, nullptr, 0);
  if (err != E_OK)
    return err;
  FileMetadata &m = ofP->metadata;
  err = m.getInode(GenNum(0xFFFFFFFFu), 0x26, nullptr);
  const int status = err == E_OK ? m.getInodeStatus() : -1;
  const uint32_t latest = static_cast<uint32_t>(sgP->getMaxSnapId());
  if (status == INODE_DELETED || status == INODE_USERFILE)
  {
    if (m.getInodeCopiedSnapId() < latest || !m.isInodeCopiedSnapIdValid())
      err = m.copyInodeToPrevSnapshot();
    if (err == E_OK && m.getFileModifiedSnapId() < latest)
      m.updateFileModifiedSnapId();
    if (err == E_OK && m.getDataCopiedSnapId() < latest)
    {
      m.inode.dataCopiedSnapId = latest;
      m.setInodeDirtyAndVerify(1);
    }
  }
  op.relAllLocks();
  return err;
}

}  // namespace

Errno PVXCopyDataOnWrite(StripeGroup *sgP, const FileUID &fileId, int flags, int64_t start, int64_t end)
{
#ifdef KOVA_TEST_HOOKS
  if (copyDataOnWriteTestHookP != nullptr)
    return copyDataOnWriteTestHookP(sgP, fileId, flags, start, end);
#endif
  (void)flags;
  (void)start;
  (void)end;
  int beingDeleted = 0;
  // The copy into an existing snapshot is not built.
  if (sgP->getPrevSnapshotId(fileId.snapId, &beingDeleted) != -1)
    return KovaErrno(ENOSYS);
  // A snapshot's own file without an older snapshot needs nothing.
  if (fileId.snapId != 0)
    return E_OK;
  return markCopiedWithoutTarget(sgP, fileId);
}
