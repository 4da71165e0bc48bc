// What the namespace operations share (NamespaceFrame.h) and their kill
// points.
#include "qx/fs/NamespaceFrame.h"

#include "qx/fs/DirFileCached.h"
#include "qx/fs/DirUpdate.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/LockTab.h"
#include "qx/fs/NamespaceOps.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/tasking/MBRemapParms.h"
#include "qx/tasking/TriggerPoint.h"

TriggerPoint PVXLinkFileForceAndKill("PVXLinkFileForceAndKill",
                                     "PVXLinkFile: Force log and kill daemon after spooling all log records");
TriggerPoint PVXSymlinkForceAndKill("PVXSymlinkForceAndKill",
                                    "PVXSymlink: Force log and kill daemon after spooling all log records");
TriggerPoint PVXMkdirForceAndKill("PVXMkdirForceAndKill",
                                  "PVXMkdir: Force log and kill daemon after spooling all log records");
TriggerPoint PVXRmdirForceAndKill("PVXRmdirForceAndKill",
                                  "PVXRmdir: Force log and kill daemon after spooling all log records");
TriggerPoint PVXRemoveForceAndKill("PVXRemoveForceAndKill",
                                   "PVXRemove: Force log and kill daemon after spooling all log records");
TriggerPoint PVXRemoveForceFlushAndKill("PVXRemoveForceFlushAndKill",
                                        "PVXRemove: Force log, flush dir block, and kill daemon");
TriggerPoint PVXSymlinkFail("PVXSymlinkFail", "PVXSymlink: fail symlink after flushing data block");

Errno NsReservations::reserve(LogRecordType type, int varLen)
{
  for (int i = 0; i < nKinds; i++)
    if (kinds[i].type == type && kinds[i].varLen == varLen)
    {
      Errno err = lf->reserve(type, varLen, 1);
      if (err == E_OK)
        kinds[i].left++;
      return err;
    }
  LOGASSERT_TEXT(nKinds < maxKinds, "nKinds < maxKinds");
  Errno err = lf->reserve(type, varLen, 1);
  if (err == E_OK)
    kinds[nKinds++] = Kind{type, varLen, 1};
  return err;
}

void NsReservations::consumed(LogRecordType type)
{
  for (int i = 0; i < nKinds; i++)
    if (kinds[i].type == type && kinds[i].left > 0)
    {
      kinds[i].left--;
      return;
    }
}

void NsReservations::releaseAll()
{
  for (int i = 0; i < nKinds; i++)
    if (kinds[i].left > 0)
      lf->releaseReservation(kinds[i].type, kinds[i].varLen, kinds[i].left);
  nKinds = 0;
}

Errno nsReadInode(OpenFile *ofP, uint32_t gen, int flags)
{
  Errno err = ofP->metadata.getInode(GenNum(gen), flags, nullptr);
  if (err == E_OK)
    ofP->inodeLk.obj_status = LkObj::valid;
  return err;
}

uint32_t nsFilesetOf(const FileUID &id, OpenFile *ofP)
{
  return id.filesetId != -1 ? static_cast<uint32_t>(id.filesetId) : ofP->metadata.inode.filesetId;
}

Errno nsForceLog(LogFile *lfP, int64_t lsn)
{
  if (lsn == 0)
    return E_OK;
  return lfP->force(lsn);
}

void nsKillPoint(TriggerPoint &tp, LogFile *lfP, int64_t lsn, int line)
{
  if (!tp.goesOff())
    return;
  (void)nsForceLog(lfP, lsn);
  tp.abort("qx/fs/direct", line);
}

void NsNewInode::takeParent(const OpenFile *dirOfP, const ext_cred_t *credP)
{
  uid = credP != nullptr ? credP->uid : 0;
  gid = credP != nullptr ? credP->gid : 0;
  if (dirOfP->metadata.getMode() & 02000)
    gid = dirOfP->metadata.getOwnerGid();
  filesetId = dirOfP->metadata.getFilesetId();
}

Errno NsNewInode::alloc()
{
  Errno err = sgP->fsP->inodeMapP->allocInode(&ino, &allocLsn);
  if (err == E_OK && ino == -1)
    err = E_NOSPC;
  if (err != E_OK)
    ino = -1;
  return err;
}

Errno NsNewInode::chargeQuota()
{
  if (quotaCharged)
    return E_OK;
  Errno err = sgP->allocInodeQuota(ino, 0, uid, gid, static_cast<uint32_t>(filesetId));
  quotaCharged = err == E_OK;
  return err;
}

Errno nsCopyInodeToSnapshot(StripeGroup *sgP, OpenFile *ofP)
{
  FileMetadata &m = ofP->metadata;
  if (static_cast<int32_t>(m.getInodeCopiedSnapId()) >= sgP->sgDesc.maxSGSnapId)
    return E_OK;
  return m.copyInodeToPrevSnapshot();
}

Errno NsNewInode::read(OpenFile *ofP)
{
  // Any link count and a deleted inode accepted, not counted.
  Errno err = nsReadInode(ofP, 0xFFFFFFFFu, 0x24);
  if (err != E_OK)
    return err;
  if (ofP->metadata.getInodeStatus() != INODE_DELETED)
  {
    inUse = true;
    return E_VALIDATE;
  }
  // The snapshot keeps the inode free.
  return nsCopyInodeToSnapshot(sgP, ofP);
}

void NsNewInode::giveBack(Errno result, int64_t insertLsn)
{
  if (ino < 0)
    return;
  SGInodeMap *mapP = sgP->fsP->inodeMapP;
  if (result == E_OK || inUse)
  {
    (void)mapP->finishAllocation(ino, insertLsn);
    return;
  }
  if (quotaCharged)
    (void)sgP->deallocInode(ino, 0, 0, sgP->fsP.get(), uid, gid, static_cast<uint32_t>(filesetId));
  else
  {
    int wasFree = 0;
    (void)mapP->deallocInode(ino, 0, &wasFree);
  }
}

Errno nsLogCreate(OpenFile *ofP, LogRecordType type, int kind, int varLen, const char *varP, int64_t *lsnP)
{
  // The largest inode record an image is built for.
  const int maxInodeImage = 4096;
  StripeGroup *sgP = ofP->sgP.get();
  FileMetadata &m = ofP->metadata;
  if (sgP->sgDesc.inodeSize > maxInodeImage)
    return E_VALIDATE;
  char image[maxInodeImage];
  Errno err = m.marshallInode(image, sizeof image);
  if (err != E_OK)
    return err;
  return sgP->logFileP->append(type, kind, 0, varLen, lsnP, "r2iv", &m.inodeDAm.recDA,
                               static_cast<int>(m.inodeDAm.nSectors), image, varLen, varP);
}

Errno nsPanicAfterRecords(StripeGroup *sgP, Errno err, int line)
{
  if (err != E_PANIC)
    sgP->SGPanic("qx/fs/direct", line, err, 0, 0);
  return E_PANIC;
}

NsInsertRetry nsRetryInsert(Errno &err, DirOp &dop, LockTab &lt, StripeGroup *sgP, int dirIno, int needed,
                            FSOperation &dirOp, bool &relock)
{
  if (err == E_WOULDBLOCK)
  {
    dop.releaseAll();
    err = lt.upgradeLock(sgP, dirIno, needed);
    if (err != E_OK)
      return NsInsertRetry::stop;
    relock = true;
    return NsInsertRetry::again;
  }
  if (err == E_NEED_RANGE)
  {
    dop.releaseAll();
    err = dirOp.lockRange(br_xw);
    return err == E_OK ? NsInsertRetry::again : NsInsertRetry::stop;
  }
  return NsInsertRetry::proceed;
}

Errno nsBeginEntryAndInode(DirOp &dop, CachedDirFile &df, DirUpdateDesc *dudP, FileMetadata &fm)
{
  Errno err = dop.lockBufDesc(dudP);
  if (err == E_OK)
    err = df.beginUpdates(dudP, &fm, false);
  return err;
}
