// The copy an older snapshot keeps of an active inode before the check
// changes it from what the active file system's directories say, of a
// directory's blocks before the check changes its entries, and of a
// fileset record before the check rewrites it (Fsck.h).
// A snapshot reads every inode-file block it holds no copy of from the
// active file system.  Damage found in such a block is the snapshot's as
// much as the active file system's, and its repair mends both.  A link
// count worked out from the active file system's directories is not the
// snapshot's: its directories are its own.  Before such a change the
// newest snapshot takes its copy of the block, as a change made through
// the file system gives it.
#include <stdint.h>

#include "qx/fs/FilesetFile.h"
#include "qx/fs/SnapCopyOnWrite.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/metadata/SnapInodeBlock.h"
#include "qx/pfsck/Fsck.h"
#include "qx/stripe/StripeGroup.h"

Errno Fsck::keepSnapshotInode(int iNum, int snapId)
{
  if (snapId != SNAPID_ROOT || inode0.count() <= 1 || (fsckFlags & (FsckOnline | FsckNoChanges)) != 0)
    return E_OK;
  // The check reads each snapshot through the stripe group's own inode
  // file of it (Fsck::openInodeFiles), which the copy tells of the new
  // block.
  return copyInodeBlockAtManager(sgP, SNAPID_ROOT, iNum);
}

Errno Fsck::keepSnapshotFile(const FileUID &id)
{
  if (id.snapId != SNAPID_ROOT || inode0.count() <= 1 || (fsckFlags & (FsckOnline | FsckNoChanges)) != 0)
    return E_OK;
  return PVXCopyDataOnWrite(sgP, id, 0, 0, INT64_MAX);
}

Errno Fsck::keepSnapshotFilesetRecord(int64_t recordNum)
{
  if (inode0.count() <= 1 || (fsckFlags & (FsckOnline | FsckNoChanges)) != 0)
    return E_OK;
  FilesetMetadata *fmP = FilesetMetadata::of(sgP);
  if (fmP == nullptr || fmP->fileP == nullptr)
    return E_INVAL;
  LLOpenFile *fP = fmP->fileP;
  const int32_t latest = static_cast<int32_t>(sgP->getMaxSnapId());
  Errno err = E_OK;
  // As a fileset change through the file system makes it: the file's
  // inode first, once, then the block of the record.
  if (fP->copyInodeToPrevSnapshotNeeded())
  {
    err = fP->copyInodeToPrevSnapshot();
    if (err == E_OK && static_cast<int32_t>(fP->inodeP->fileModifiedSnapId.get()) < latest)
    {
      fP->inodeP->fileModifiedSnapId.set(static_cast<uint32_t>(latest));
      err = fP->writeInode(0);
    }
  }
  return err == E_OK ? fP->copyBlockToSnapshot(recordNum, 0) : err;
}
