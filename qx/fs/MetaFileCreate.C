// A reserved metadata file made without any directory entry and handed
// back through an open instance: a recovery log file on one disk, or
// another of the file system's own files.  The allocation is made durable
// before the inode is written, and the inode is written directly, without
// an inode log record, so that the file never exists in the log alone.
#include "qx/fs/MetaFileCreate.h"

#include <errno.h>
#include <stdio.h>

#include <algorithm>

#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileFlush.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/NamespaceFrame.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/xvfsHandlers.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/xvfsFrame.h"

TriggerPoint PVXCreateMetaFileAfterAlloc("PVXCreateMetaFileAfterAlloc",
                                         "PVXCreateMetaFile: Kill daemon after allocating inode");
TriggerPoint PVXCreateMetaFileAfterForce("PVXCreateMetaFileAfterForce", "PVXCreateMetaFile: Kill daemon after log force");
TriggerPoint PVXCreateMetaFileAfterInodeWr("PVXCreateMetaFileAfterInodeWr",
                                           "PVXCreateMetaFile: Kill daemon after writing inode");

Errno (*metaFileAfterInodeWriteP)() = nullptr;

namespace {

const uint32_t metaFileMode = 0100000;  // a regular file, no permission bits

// The new file's inode, prepared and written; *writtenP once the inode
// may be on disk.
Errno buildMetaFile(StripeGroup *sgP, OpenFile *ofP, OpenInstance *oiP, int restrictedDisk, int fbCode,
                    int64_t allocLsn, bool *preparedP, bool *writtenP)
{
  const StripeGroupDesc &g = sgP->sgDesc;
  FileMetadata &m = ofP->metadata;
  const bool logFile = restrictedDisk >= 0;
  const int status = logFile ? INODE_LOGFILE : INODE_RESERVED;
  m.clearFileAllocators();
  int meta = g.defaultMetadataReplicas, maxMeta = g.defaultMaxMetadataReplicas;
  if (logFile)
  {
    m.setRestrictedAllocationDisk(restrictedDisk);
    meta = maxMeta = 1;
  }
  Errno err = m.createFilePrepare(fbCode, meta, maxMeta, meta, maxMeta, 0, 0, HiResTime::now(), 0, 0, status,
                                  metaFileMode, nullptr, 0, 0);
  if (err != E_OK)
    return err;
  *preparedP = true;
  oiP->flags |= OI_HAS_WRITTEN;

  // The allocation durable first: the inode on disk never names an inode
  // the map may hand out again.
  const int64_t forceLsn = std::max(ofP->lastAllocLsn, allocLsn);
  err = nsForceLog(sgP->logFileP.get(), forceLsn);
  if (err != E_OK)
    return err;
  nsKillPoint(PVXCreateMetaFileAfterForce, sgP->logFileP.get(), forceLsn, __LINE__);

  err = m.beginUpdate();
  if (err != E_OK)
    return err;
  m.createFileFinish(status, 0);
  *preparedP = false;
  *writtenP = true;
  m.inodeLogger.cancelUpdate();
  err = m.writeInode(nullptr, 0x01);
  if (err != E_OK)
    return err;
  nsKillPoint(PVXCreateMetaFileAfterInodeWr, sgP->logFileP.get(), 0, __LINE__);
  if (metaFileAfterInodeWriteP != nullptr)
    err = metaFileAfterInodeWriteP();
  return err;
}

}  // namespace

Errno PVXCreateMetaFile(StripeGroup *sgP, int restrictedDisk, int subblocksPerBlock, FileUID *idP,
                        OpenInstance **oiPP)
{
  *oiPP = nullptr;
  int fbCode = -1;
  if (GetFblockSize(subblocksPerBlock, &fbCode) != E_OK)
    return E_INVAL;
  FileSystem *fsP = sgP->fsP.get();
  LogFile *lfP = sgP->logFileP.get();
  if (fsP == nullptr || fsP->inodeMapP == nullptr || lfP == nullptr)
    return E_XVFS_STALE;
  SGInodeMap *mapP = fsP->inodeMapP;
  int32_t ino = -1;
  int64_t allocLsn = 0;
  Errno err = restrictedDisk >= 0 ? mapP->allocInode(&ino, &allocLsn) : mapP->allocReservedInode(&ino, &allocLsn);
  if (ino == -1)
    return KovaErrno(ENOSPC);
  if (err != E_OK)
    return err;
  TRACE_X(TRACE_fs, 3, 0x434d4554, "PVXCreateMetaFile: inode %d disk %d", ino, restrictedDisk);
  nsKillPoint(PVXCreateMetaFileAfterAlloc, lfP, allocLsn, __LINE__);

  FSOperation op;
  const FileUID id = FileUID::anyGeneration(ino);
  OpenInstance *oiP = nullptr;
  err = op.createOpenInstance(&oiP, sgP, id, 0, lm_xw, allocLsn, oiCreateFile, nullptr, 0, 0, 0);
  if (err != E_OK)
  {
    int wasFree = 0;
    (void)mapP->deallocInode(ino, 1, &wasFree);
    return err;
  }
  OpenFile *ofP = oiP->ofP.get();
  LOGASSERT_TEXT(ofP != nullptr && ofP->getInodeNum() == static_cast<uint32_t>(ino),
                 "fileOFP != NULL && fileOFP->getInodeNum() == inodeNum");
  LOGASSERT_TEXT(ofP->firstoiP.get() == oiP && oiP->nextoiP.get() == nullptr, "a single instance");
  if (!mnodeStatusIs(ofP, MN_ACTIVE))
    (void)mnTryToBecomeMnode(ofP, lm_xw, 0);
  bool prepared = false, written = false;
  err = mnodeStatusIs(ofP, MN_ACTIVE) ? buildMetaFile(sgP, ofP, oiP, restrictedDisk, fbCode, allocLsn, &prepared,
                                                      &written)
                                      : E_NO_MNODE;
  if (err == E_OK)
  {
    idP->inodeNum = ino;
    idP->gen = Be32(ofP->metadata.getGeneration().get());
    idP->snapId = 0;
    idP->filesetId = 0;
    op.relAllLocks();
    *oiPP = oiP;
    return E_OK;
  }
  if (written)
  {
    // The inode may be on disk: it goes with the instance, as a file
    // whose last link went.
    ofP->metadata.setNlink(0);
    ofP->destroyOnLastClose = 1;
  }
  else
  {
    if (prepared)
      ofP->metadata.createFileCancel();
    int wasFree = 0;
    (void)mapP->deallocInode(ino, 1, &wasFree);
  }
  op.relAllLocks();
  (void)oiP->deleteOpenInstance();
  return err;
}

Errno PVXCloseMetaFile(OpenInstance *oiP)
{
  OpenFile *ofP = oiP->ofP.get();
  ofP->mutex.acquire();
  ofP->cacheObjHoldM();
  ofP->mutex.release();
  Errno err = PVXClose(oiP, 0);
  Errno rmErr = RemoveOpenFile(ofP, 0);
  if (rmErr != E_OK)
    fprintf(stderr, "RemoveOpenFile failed with %d\n", rmErr);
  ofP->mutex.acquire();
  ofP->cacheObjReleM();
  return err;
}

Errno PVXDeleteMetaFile(StripeGroup *sgP, const FileUID &id, int status, int wantNlink)
{
  LOGASSERT_TEXT(id.inodeNum != -1, "fileId.inodeNum != INVALID_INODE_NUMBER");
  FSOperation op;
  OpenInstance *oiP = nullptr;
  // Reserved files take no DMAPI lock, as at their creation: the manager
  // deletes logs from threads that serve no kernel call.
  Errno err = op.createOpenInstance(&oiP, sgP, id, 0, lm_xw, 0, oiAffectedFile, nullptr, 0x1000000, 0, 0);
  TRACE_X(TRACE_fs, 3, 0x46534644, "delete metadata file: inode %d status %d open rc %d", id.inodeNum, status, err);
  if (err != E_OK)
    return err;
  OpenFile *ofP = oiP->ofP.get();
  LOGASSERT_TEXT(ofP != nullptr && ofP->firstoiP.get() != nullptr, "ofP != NULL && ofP->firstoiP != NULL");
  LOGASSERT_TEXT(static_cast<uint32_t>(id.inodeNum) == ofP->getInodeNum(), "fileId.inodeNum == ofP->getInodeNum()");
  // What the inode says comes from disk: another kind of file is refused,
  // never deleted.
  FileMetadata &m = ofP->metadata;
  if (m.getInodeStatus() != status || (wantNlink >= 0 && m.getNlink() != static_cast<uint32_t>(wantNlink)))
    err = E_INVAL;
  else
  {
    m.setNlink(0);
    ofP->destroyOnLastClose = 1;
  }
  op.relFileLock();
  op.fsOfP = nullptr;
  (void)oiP->deleteOpenInstance();
  return err;
}
