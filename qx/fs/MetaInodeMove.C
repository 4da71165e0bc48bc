// A recovery log file moved to a new inode number on the file system
// manager, so that its old inode can be taken by a restore: the new inode
// is built with the old one's addresses and size and written directly,
// the log table names it, and the old inode is retired with an empty
// address array, so that its deletion frees none of the blocks the new
// inode owns.
#include "qx/fs/MetaInodeMove.h"

#include <errno.h>
#include <string.h>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileFlush.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/LockTab.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/NamespaceFrame.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/metadata/BlockMapRoad.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/xvfsFrame.h"

Errno (*metaInodeMoveDescWriteP)(StripeGroup *sgP) = nullptr;

namespace {

// The log table's item of the inode, under the manager's mutex: -1 none.
int logItemOf(StripeGroup *sgP, int32_t ino)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  for (int i = 0; d.logDataP != nullptr && i < d.nLogDataItems; i++)
    if (d.logDataP[i].logInodeNum == ino)
      return i;
  return -1;
}

DiskAddrContainer addrsOf(FileMetadata &m, const StripeGroupDesc &d)
{
  DiskAddrContainer c;
  indBlockDesc *ibdP = m.pseudoIbdP.get();
  c.init(reinterpret_cast<IndirectBlock *>(dataOf(ibdP->bufferP.get())), d.diskAddrSize);
  return c;
}

Errno writeLogTable(StripeGroup *sgP)
{
  if (metaInodeMoveDescWriteP != nullptr)
    return metaInodeMoveDescWriteP(sgP);
  return writeSGDescAndBcastLogdata(sgP);
}

// The new inode made the old one's copy and written, the log table
// pointed at it.
Errno moveLocked(StripeGroup *sgP, SGMgrData *mgrP, OpenFile *oldOfP, OpenFile *newOfP, int32_t oldIno,
                 int64_t allocLsn)
{
  const StripeGroupDesc &g = sgP->sgDesc;
  FileMetadata &om = oldOfP->metadata;
  FileMetadata &nm = newOfP->metadata;
  if (om.getInodeStatus() != INODE_LOGFILE)
    return E_NOENT;
  // Only a log file whose addresses are all in its inode moves: the
  // indirect blocks of a deeper one name the old inode.
  if (om.getIndirectionLevel() != INDIRECTION_DIRECT)
    return KovaErrno(ENOSYS);
  Errno err = sgP->fsP->inodeMapP->markToBeDeleted(oldIno);
  if (err == E_OK)
    err = nsForceLog(sgP->logFileP.get(), allocLsn);
  int fbCode = -1;
  if (err == E_OK)
    err = GetFblockSize(g.subblocksPerFullBlock, &fbCode);
  if (err != E_OK)
    return err;
  nm.clearFileAllocators();
  err = nm.createFilePrepare(fbCode, 1, 1, 1, 1, 0, static_cast<uint32_t>(om.getFilesetId()), HiResTime::now(), 0,
                             0, INODE_LOGFILE, 0100000, nullptr, 0, 0);
  if (err != E_OK)
    return err;
  err = nm.beginUpdate();
  if (err != E_OK)
  {
    nm.createFileCancel();
    return err;
  }
  nm.createFileFinish(INODE_LOGFILE, 0);
  DiskAddrContainer dst = addrsOf(nm, g), src = addrsOf(om, g);
  dst.copyInArray(src, g.getDiskAddrsPerInode());
  int64_t size = 0, lastBlock = -1;
  om.getFileSizeAndLDB(&size, &lastBlock);
  (void)nm.setFileSizeIfBigger(size, lastBlock, 1);
  nm.inode.nFullBlocks = om.inode.nFullBlocks;
  nm.inode.lastBlockSubblocks = om.inode.lastBlockSubblocks;
  nm.synchedFileSize = size;
  nm.setInodeDirty();
  nm.inodeLogger.cancelUpdate();
  err = nm.writeInode(nullptr, 0x01);
  if (err != E_OK)
    return err;

  err = mgrP->acquireMgrMutex();
  const int item = err == E_OK ? logItemOf(sgP, oldIno) : -1;
  if (err == E_OK && item < 0)
    err = E_NOENT;
  if (err == E_OK)
  {
    SGLogData &l = sgP->sgDesc.logDataP[item];
    l.logInodeNum = static_cast<int32_t>(newOfP->getInodeNum());
    const uint32_t gen = nm.getGeneration().get();
    memcpy(l.logGenNum, &gen, sizeof l.logGenNum);
    sgP->sgDesc.logDataVersion++;
  }
  mgrP->releaseMgrMutex();
  if (err == E_OK)
    err = writeLogTable(sgP);
  return err;
}

}  // namespace

Errno PVXMoveMetaInode(StripeGroup *sgP, int32_t oldIno, int status)
{
  TRACE_X(TRACE_fs, 3, 0x4d4d4f56, "move_meta_inode: inode %d status %d", oldIno, status);
  SGMgrData *mgrP = SGMgrData::of(sgP);
  FileSystem *fsP = sgP->fsP.get();
  if (mgrP == nullptr || fsP == nullptr || fsP->inodeMapP == nullptr || sgP->logFileP.get() == nullptr)
    return E_XVFS_STALE;
  Errno err = mgrP->acquireMgrMutex();
  const bool known = err == E_OK && logItemOf(sgP, oldIno) >= 0;
  mgrP->releaseMgrMutex();
  if (err != E_OK)
    return err;
  if (!known)
    return E_NOENT;

  SGInodeMap *mapP = fsP->inodeMapP;
  int32_t newIno = -1;
  int64_t allocLsn = 0;
  err = mapP->allocInode(&newIno, &allocLsn);
  if (newIno == -1)
    return KovaErrno(ENOSPC);
  if (err != E_OK)
    return err;

  FSOperation oldOp, newOp;
  OpenInstance *oldOI = nullptr, *newOI = nullptr;
  const FileUID oldId = FileUID::anyGeneration(oldIno);
  const FileUID newId = FileUID::anyGeneration(newIno);
  LockTab lt;
  InstLTE *oldLTE = InstLTE::ILTECreate(oldId, &oldOp, 0, oiAffectedFile, &oldOI, 0, 0x6000000);
  InstLTE *newLTE = InstLTE::ILTECreate(newId, &newOp, allocLsn, oiCreateFile, &newOI, 0, nsNewInodeFlags);
  lt.add(oldLTE, LockTab::addPermanent);
  lt.add(newLTE, LockTab::addPermanent);
  err = lt.lockAll(sgP);
  OpenFile *oldOfP = err == E_OK && oldOI != nullptr ? oldOI->ofP.get() : nullptr;
  OpenFile *newOfP = err == E_OK && newOI != nullptr ? newOI->ofP.get() : nullptr;
  if (err == E_OK && (oldOfP == nullptr || newOfP == nullptr))
    err = E_NOENT;
  if (err == E_OK && (!mnodeStatusIs(oldOfP, MN_ACTIVE) || !mnodeStatusIs(newOfP, MN_ACTIVE)))
    err = E_NO_MNODE;
  if (err == E_OK)
    err = moveLocked(sgP, mgrP, oldOfP, newOfP, oldIno, allocLsn);
  if (err == E_OK)
  {
    err = mapP->finishAllocation(newIno, allocLsn);
    // The old inode keeps no address: its deletion frees nothing of what
    // the new inode owns.
    FileMetadata &om = oldOfP->metadata;
    DiskAddrContainer old = addrsOf(om, sgP->sgDesc);
    for (int i = 0; i < sgP->sgDesc.getDiskAddrsPerInode(); i++)
      old.setDA(i, *DiskAddr96::invalidDiskAddrP);
    om.inode.nFullBlocks = 0;
    om.inode.lastBlockSubblocks = 0;
    om.setNlink(0);
    om.setInodeDirty();
    oldOfP->destroyOnLastClose = 1;
  }
  const bool newMade = newOfP != nullptr && newOfP->metadata.getInodeStatus() != INODE_DELETED;
  if (err != E_OK && newMade)
  {
    // The new inode was made: it goes when its instance goes.
    newOfP->metadata.setNlink(0);
    newOfP->destroyOnLastClose = 1;
  }
  lt.releaseAll();
  if (err != E_OK && !newMade)
  {
    // Never made: the inode goes back to the map (it may be free already).
    int wasFree = 0;
    (void)mapP->deallocInode(newIno, 1, &wasFree);
  }
  return err;
}
