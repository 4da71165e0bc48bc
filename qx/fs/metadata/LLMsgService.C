// The metadata-file message service (service 5): its registration and the
// handlers of its seven message types up to the operation that acts on a
// validated message.
//
// Every message names its file system (by id) and file; a message for a
// file system or file this node does not have is answered as the type
// says (success on a mounting node, the lookup's error or 231 at the
// manager).  A message whose record or counts do not fit its data, or
// that asks for what no sender may ask, is refused with 22 and a console
// line naming the sender; the state of this node is not touched.  A
// message whose sender failed meanwhile is answered by node messaging
// with 248 before any handler runs (handler flags 0).
//
// Not built yet, and refused as "not supported" (38) where a valid message
// would need them: the copy of a block of a metadata file other than the
// inode file (type 5) and the address check at the manager (type 6).
#include <stdio.h>
#include <string.h>

#include <memory>
#include <new>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/metadata/LLMsgRecords.h"
#include "qx/fs/metadata/LLMsgService.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/metadata/SnapInodeBlock.h"
#include "qx/fs/metadata/SnapMetaFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

TriggerPoint llLockRangeKill("llLockRangeKill", "Kill daemon on receiving llMsgLockRangeOrSet message");
TriggerPoint llLockRangePanic("llLockRangePanic", "Panic SG on receiving llMsgLockRangeOrSet message");

const int MgrOpLevel = 6;  // the level of a snapshot request among manager operations

size_t msgLength(const RpcContext *rctxP)
{
  return rctxP->msgP != nullptr ? rctxP->msgP->msg_len : 0;
}

// The refusal of a message that does not fit its record or asks for what
// it may not: a console line, then the error reply.
Errno refuse(const RpcContext *rctxP, const char *what)
{
  char who[IPADDR_STRLEN];
  consprintf(stdout, "Metadata-file message %s from %s refused: %s\n",
             qxcMsgName(LLMsgService, rctxP->msgP->msg_type), rctxP->sender.addr.tostring(who), what);
  return E_INVAL;
}

Errno replyEmpty(RpcContext *rctxP)
{
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, 0);
  return E_OK;
}

// The metadata file of the message on this node, a snapshot's inode file
// the snapshot's own; with `open`, that one is opened when it is not.
// LowLevelMetadata mutex held.
LLOpenFile *lookupFile(StripeGroup *sgP, uint64_t inodeNum, int32_t snapId, bool open, Errno *errP)
{
  const int ino = static_cast<int>(static_cast<uint32_t>(inodeNum));
  return snapId != SNAPID_ROOT && ino == INODENUM_INODE_FILE ? sgP->getSnapshotFileP(snapId, open ? 1 : 0, errP)
                                                             : InodeToOpenFile(sgP, ino, snapId, open ? 1 : 0, errP);
}

LLOpenFile *findFile(StripeGroup *sgP, uint64_t inodeNum, int32_t snapId, bool open, Errno *errP)
{
  sgP->llMetadataMutex.acquire();
  LLOpenFile *fP = lookupFile(sgP, inodeNum, snapId, open, errP);
  sgP->llMetadataMutex.release();
  if (fP == nullptr && *errP == E_OK)
    *errP = E_NOENT;
  return fP;
}

// Only these files are ever locked by the manager.
bool mayBeLocked(const StripeGroup *sgP, uint64_t inodeNum)
{
  if (inodeNum > 0x7FFFFFFFu)
    return false;
  const int32_t ino = static_cast<int32_t>(inodeNum);
  return ino == INODENUM_INODE_FILE || ino == INODENUM_IALLOC_FILE || ino == INODENUM_BLOCKALLOC_FILE ||
         sgP->sgDesc.isAllocMapInode(ino) ||
         (sgP->sgDesc.curFmtVersion >= 902 && ino == sgP->sgDesc.filesetMetadataFileInode);
}

// The prefix of types 0, 1, 2, 5 and 6, converted in place, and a use of
// its file system when this node has one (*sgPP null otherwise); 22 for a
// record shorter than the prefix.
Errno usePrefixFS(RpcContext *rctxP, char *dataP, StripeGroup **sgPP)
{
  rpc_llMsgMetadataUpdate pre(dataP, msgLength(rctxP));
  if (pre.cnvmsg(rctxP->ncP) != E_OK)
    return refuse(rctxP, "shorter than its record");
  const DiskUID uid = pre.uid();
  if (StripeGroupCfg::useStripeGroup(sgPP, nullptr, &uid, 0, 0, -1) != E_OK)
    *sgPP = nullptr;
  return E_OK;
}

// ---- Types 0, 1 and 2, on every mounted node

// The body of an update for a file open here, checked and applied.
Errno applyUpdate(RpcContext *rctxP, char *dataP, StripeGroup *sgP, LLOpenFile *fP)
{
  const size_t len = msgLength(rctxP);
  switch (rctxP->msgP->msg_type)
  {
    case llMsgIndBlockUpdate:
    {
      rpc_llMsgIndBlockUpdate m(dataP, len);
      if (m.cnvmsg(rctxP->ncP) != E_OK)
        return refuse(rctxP, "its address updates do not fit the message");
      Errno err = fP->indBlockUpdate(rctxP->sender, m);
      return err == E_INVAL ? refuse(rctxP, "its address updates do not fit the file or its locks") : err;
    }
    case llMsgInodeStatUpdate:
    {
      rpc_llMsgInodeStatUpdate m(dataP, len);
      if (m.cnvmsg(rctxP->ncP) != E_OK)
        return refuse(rctxP, "it is not 32 bytes long");
      fP->inodeStatUpdate(rctxP->sender, m);
      return E_OK;
    }
    case llMsgFailureUpdate:
    {
      rpc_llMsgFailureUpdate m(dataP, len);
      if (m.cnvmsg(rctxP->ncP) != E_OK)
        return refuse(rctxP, "its inode image or address updates do not fit the message");
      if (m.inodeSize() != sgP->sgDesc.inodeSize)
        return refuse(rctxP, "its inode image is not of the file system's inode size");
      if (m.nUpdates() != 0 && m.nUpdates() >= fP->dataBlocksPerIndirectBlock)
        return refuse(rctxP, "it has more address updates than an indirect block holds");
      Errno err = fP->failureUpdate(rctxP->sender, m);
      return err == E_INVAL ? refuse(rctxP, "its inode or address updates do not fit the file or its locks") : err;
    }
  }
  // The handler table names no other type.
  LOGASSERT_TEXT(0, "unexpected msg type in LLOpenFile::mhMetadataUpdate");
  return E_INVAL;
}

Errno mhMetadataUpdate(RpcContext *rctxP, char *dataP)
{
  StripeGroup *sgP = nullptr;
  Errno err = usePrefixFS(rctxP, dataP, &sgP);
  if (err != E_OK)
    return err;
  if (sgP == nullptr)
    return replyEmpty(rctxP);  // moot here
  rpc_llMsgMetadataUpdate pre(dataP, msgLength(rctxP));
  sgP->llMetadataMutex.acquire();
  LLOpenFile *fP = lookupFile(sgP, pre.inodeNum(), pre.snapId(), false, &err);
  if (fP != nullptr)
    err = applyUpdate(rctxP, dataP, sgP, fP);
  else
    err = E_OK;  // not open here: nothing to update
  sgP->llMetadataMutex.release();
  sgP->EndUse();
  return err == E_OK ? replyEmpty(rctxP) : err;
}

// ---- Type 3, on every mounting node but the manager

// The lock or unlock of a valid request from the manager, with the file's
// range-lock mutex held.
Errno applyLock(LLOpenFile *fP, const rpc_llMsgLockRangeOrSet &m, const uint32_t *recsP)
{
  const NodeAddr node = m.lockNode();
  const int setSize = m.setSize();
  if (m.operation() == llUnlockOp)
  {
    if (m.isRange() && fP->lockRangeNode != NodeAddr() &&
        (fP->lockRangeNode != node || fP->lockFrom != recsP[0] || fP->lockTo != recsP[1]))
      return E_INVAL;
    if (!m.isRange() && fP->lockSetNode != NodeAddr() && fP->lockSetNode != node)
      return E_INVAL;
    fP->LocalUnlock(node, setSize, recsP, m.outOfBandUpdates());
    return E_OK;
  }
  if (llLockRangeKill.goesOff())
    llLockRangeKill.abort(__FILE__, __LINE__);
  if (llLockRangePanic.goesOff())
    return E_IO;
  if (m.migrate())
  {
    Errno err = fP->prepareMigrate(node, recsP[0], recsP[1]);
    if (err != E_OK)
      return err;
  }
  return fP->LocalLock(node, setSize, recsP, m.migrate());
}

// The checks of a lock request that need no file: 0, or the refusal.
Errno checkLockRequest(RpcContext *rctxP, const rpc_llMsgLockRangeOrSet &m, uint32_t *recsP)
{
  if (m.operation() != llLockOp && m.operation() != llUnlockOp)
    return refuse(rctxP, "its operation is neither lock nor unlock");
  if (m.migrate() && (!m.isRange() || m.operation() != llLockOp))
    return refuse(rctxP, "only a range lock may migrate");
  if (m.outOfBandUpdates() && (m.isRange() || m.operation() != llUnlockOp))
    return refuse(rctxP, "only a set unlock may report out-of-band updates");
  for (int32_t i = 0; i < m.nRecords(); i++)
    recsP[i] = m.record(i);
  if (m.isRange() && recsP[1] <= recsP[0])
    return refuse(rctxP, "its range is empty");
  return E_OK;
}

Errno lockOnFile(RpcContext *rctxP, StripeGroup *sgP, const rpc_llMsgLockRangeOrSet &m, const uint32_t *recsP)
{
  Errno err = E_OK;
  LLOpenFile *fP = findFile(sgP, m.iNum(), m.snapId(), true, &err);
  if (fP == nullptr)
  {
    // A node that opens the file later asks the manager for its locks.
    if (m.operation() == llLockOp)
      __atomic_add_fetch(&sgP->llLockMask, 1, __ATOMIC_SEQ_CST);
    return replyEmpty(rctxP);
  }
  SGMgrData *mgrP = SGMgrData::of(sgP);
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  if ((ccP != nullptr && rctxP->sender.hasFailed(ccP)) || mgrP == nullptr || rctxP->sender.addr != mgrP->mgrAddr ||
      m.lockNode() != rctxP->sender.addr)
    return E_LLLOCK_STALE;
  fP->rangeLockMutex.acquire();
  err = applyLock(fP, m, recsP);
  fP->rangeLockMutex.release();
  if (err == E_OK)
    return replyEmpty(rctxP);
  if (err == E_LLLOCK_STALE)
    return err;
  if (err == E_INVAL)
    return refuse(rctxP, "it does not match the locks this node holds");
  sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
  return E_PANIC;
}

Errno mhLockRangeOrSet(RpcContext *rctxP, char *dataP)
{
  rpc_llMsgLockRangeOrSet m(dataP, msgLength(rctxP));
  if (m.cnvmsg(rctxP->ncP) != E_OK)
    return refuse(rctxP, "its records do not fit the message");
  std::unique_ptr<uint32_t[]> recs(new (std::nothrow) uint32_t[static_cast<size_t>(m.nRecords()) + 1]);
  if (recs == nullptr)
    return E_NOMEM;
  Errno err = checkLockRequest(rctxP, m, recs.get());
  if (err != E_OK)
    return err;
  const DiskUID uid = m.uid();
  StripeGroup *sgP = nullptr;
  if (SGMountRPCWait(&sgP, uid) != E_OK || sgP == nullptr)
    return replyEmpty(rctxP);  // not mounted here: no copy to lock
  if (!mayBeLocked(sgP, m.iNum()))
    err = refuse(rctxP, "its file may not be locked");
  else
    err = lockOnFile(rctxP, sgP, m, recs.get());
  sgP->EndUse();
  return err;
}

// ---- Type 4, at the manager

Errno mhQueryLlLock(RpcContext *rctxP, char *dataP)
{
  rpc_llMsgQueryLlLock m(dataP, msgLength(rctxP));
  if (m.cnvmsg(rctxP->ncP) != E_OK)
    return refuse(rctxP, "it is not 20 bytes long");
  const DiskUID uid = m.uid();
  StripeGroup *sgP = nullptr;
  Errno err = StripeGroupCfg::useStripeGroup(&sgP, nullptr, &uid, 0, 0, -1);
  if (err != E_OK || sgP == nullptr)
    return err != E_OK ? err : E_NOENT;
  LLOpenFile *fP = findFile(sgP, m.inodeNum(), m.snapId(), false, &err);
  if (fP == nullptr)
  {
    sgP->EndUse();
    return err;
  }
  fP->rangeLockMutex.acquire();
  // A range still 0 to 0 is a migration being prepared: no range yet.
  const bool range = fP->lockRangeNode != NodeAddr() && !(fP->lockFrom == 0 && fP->lockTo == 0);
  const int32_t n = fP->lockSetNode != NodeAddr() ? fP->lockSetSize : 0;
  std::unique_ptr<char[]> reply(new (std::nothrow) char[rpc_llReplyQueryLlLock::length(n)]);
  if (reply != nullptr)
    rpc_llReplyQueryLlLock::build(reply.get(), range ? fP->lockRangeNode : NodeAddr(), fP->lockSetNode, n,
                                  range ? fP->lockFrom : 0, range ? fP->lockTo : 0, fP->lockSetP);
  fP->rangeLockMutex.release();
  sgP->EndUse();
  if (reply == nullptr)
    return E_NOMEM;
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(rpc_llReplyQueryLlLock::length(n)), reply.get(), QXC_PL_END, 0);
  return E_OK;
}

// ---- Types 5 and 6, at the manager

// Type 6: whether the block holding the record has an address of its own
// in the file (0, also past the file's end) or not (E_HOLE); a copy of
// that block under way is waited for.
Errno checkRecordAddr(LLOpenFile *fP, int64_t record)
{
  if (fP->recordsPerBlock <= 0)
    return E_INVAL;
  const int64_t block = record / fP->recordsPerBlock;
  if (block >= fP->nBlocks())
    return E_OK;
  RepDiskAddr da;
  Errno err = fP->getBlockAddr(block, &da, LLOpenFile::gbaMayRead);
  if (err == E_OK && (da.isNULL() || da.isDITTO()))
    err = E_HOLE;
  if (err == E_OK && block == __atomic_load_n(&fP->inodeBlockCopyPending, __ATOMIC_SEQ_CST))
  {
    fP->appendTruncMutex.acquire();
    fP->appendTruncMutex.release();
  }
  return err;
}

Errno snapshotRequestBody(RpcContext *rctxP, char *dataP, StripeGroup *sgP)
{
  const size_t len = msgLength(rctxP);
  const bool copy = rctxP->msgP->msg_type == llMsgCopyInodeBlock;
  int64_t record = -1;
  if (copy)
  {
    rpc_llMsgCopyInodeBlock m(dataP, len);
    if (m.cnvmsg(rctxP->ncP) != E_OK)
      return refuse(rctxP, "it is not 36 bytes long");
    if (m.inodeNum() > 0x7FFFFFFFu)
      return refuse(rctxP, "its record number is out of range");
    record = static_cast<int64_t>(m.inodeNum());
  }
  else
  {
    rpc_llMsgCheckInodeAddr m(dataP, len);
    if (m.cnvmsg(rctxP->ncP) != E_OK)
      return refuse(rctxP, "it is not 32 or 36 bytes long");
    if (m.inodeNum() > 0x7FFFFFFFu)
      return refuse(rctxP, "its record number is out of range");
    record = static_cast<int64_t>(m.inodeNum());
  }
  rpc_llMsgMetadataUpdate pre(dataP, len);
  if (!sgP->isSnapshotValid(pre.snapId()) && !sgP->isSnapshotDeleting(pre.snapId()) && pre.snapId() != SNAPID_ROOT)
    return refuse(rctxP, "it names no snapshot of the file system");
  if (pre.inodeNum() != INODENUM_INODE_FILE &&
      (pre.inodeNum() > 0x7FFFFFFFu || !snapshotsKeepMetaFile(sgP, static_cast<int32_t>(pre.inodeNum()))))
    return refuse(rctxP, "it names a file snapshots keep no copy of");
  Errno err = E_OK;
  LLOpenFile *fP = findFile(sgP, pre.inodeNum(), pre.snapId(), true, &err);
  if (fP == nullptr)
  {
    sgP->SGPanic(__FILE__, __LINE__, E_LLFILE_NOT_OPEN, 0, 0);
    return E_PANIC;
  }
  if (!copy)
    return checkRecordAddr(fP, record);
  // A move travels from a snapshot's file being emptied, a copy from the
  // active one (an inode-file copy also from an emptied one).
  rpc_llMsgCopyInodeBlock m(dataP, len);
  if (pre.inodeNum() == INODENUM_INODE_FILE && m.filesetId() != -1)
    return copyInodeBlockAtManager(sgP, pre.snapId(), record);
  if (pre.inodeNum() == INODENUM_INODE_FILE)
    return sgP->isSnapshotDeleting(pre.snapId())
             ? moveInodeBlockAtManager(sgP, pre.snapId(), record)
             : refuse(rctxP, "it moves blocks out of a snapshot not being deleted");
  if ((pre.snapId() == SNAPID_ROOT) == (m.filesetId() == -1))
    return refuse(rctxP, "it asks for a copy out of a snapshot or a move out of the active file");
  if (pre.snapId() != SNAPID_ROOT && !sgP->isSnapshotDeleting(pre.snapId()))
    return refuse(rctxP, "it moves blocks out of a snapshot not being deleted");
  return copyMetaBlockAtManager(sgP, pre.snapId(), static_cast<int32_t>(pre.inodeNum()), record);
}

Errno mhSnapshotUpdate(RpcContext *rctxP, char *dataP)
{
  StripeGroup *sgP = nullptr;
  Errno err = usePrefixFS(rctxP, dataP, &sgP);
  if (err != E_OK)
    return err;
  if (sgP == nullptr)
    return E_NOT_MANAGER;
  SGMgrData *mgrP = SGMgrData::of(sgP);
  err = mgrP != nullptr ? mgrP->sgm_rpc_mh_check(rctxP->sender, 0) : E_NOT_MANAGER;
  if (err == E_OK)
  {
    mgrP->mgrMutex.acquire();
    err = mgrP->sgm_op_start(MgrOpLevel, 0);
    mgrP->mgrMutex.release();
    if (err == E_OK)
    {
      err = snapshotRequestBody(rctxP, dataP, sgP);
      mgrP->mgrMutex.acquire();
      mgrP->sgm_op_end(MgrOpLevel, 0);
      mgrP->mgrMutex.release();
    }
  }
  sgP->EndUse();
  return err == E_OK ? replyEmpty(rctxP) : err;
}

const QxcMsgDesc llMsgHandlers[llMsgNTypes] = {
    {mhMetadataUpdate, "llMsgIndBlockUpdate", 0}, {mhMetadataUpdate, "llMsgInodeStatUpdate", 0},
    {mhMetadataUpdate, "llMsgFailureUpdate", 0},  {mhLockRangeOrSet, "llMsgLockRangeOrSet", 0},
    {mhQueryLlLock, "llMsgQueryLlLock", 0},       {mhSnapshotUpdate, "llMsgCopyInodeBlock", 0},
    {mhSnapshotUpdate, "llMsgCheckInodeAddr", 0},
};

// What a request of these services carries to its run on the manager's
// own node.
struct ThroughMgrCtx
{
  StripeGroup *sgP;
  int32_t snapId;
  int32_t fileInode;
  int64_t recordNum;
};

// One request of this service to the file system's manager, found again
// after it failed or moved; on the manager's own node localP runs with
// ctx instead of a message.
Errno requestThroughManager(ThroughMgrCtx &ctx, int msgType, const void *recP, int recLen,
                            Errno (*localP)(SGMgrData *, NodeIncarnation, void *))
{
  SgmRequest req;
  req.service = LLMsgService;
  req.msgType = msgType;
  req.withUid = false;
  req.recP = recP;
  req.recLen = recLen;
  req.ctxP = &ctx;
  req.localP = localP;
  return sgmRequestLoop(ctx.sgP, req, nullptr);
}

// A non-manager's request of an inode-file block copy (type 5), found
// again after the manager failed or moved.
Errno copyInodeBlockThroughManager(StripeGroup *sgP, int32_t snapId, int32_t recordNum)
{
  LLCopyInodeBlockLayout m;
  memset(&m, 0, sizeof m);
  m.prefix = LLMsgPrefixLayout{sgP->sgUid, snapId, 0, static_cast<uint64_t>(INODENUM_INODE_FILE)};
  m.inodeNum = static_cast<uint64_t>(recordNum);
  m.filesetId = 0;
  ThroughMgrCtx ctx{sgP, snapId, INODENUM_INODE_FILE, recordNum};
  return requestThroughManager(ctx, llMsgCopyInodeBlock, &m, static_cast<int>(sizeof m),
                               [](SGMgrData *, NodeIncarnation, void *ctxP) {
                                 auto *c = static_cast<ThroughMgrCtx *>(ctxP);
                                 return copyInodeBlockAtManager(c->sgP, c->snapId,
                                                                static_cast<int32_t>(c->recordNum));
                               });
}

// The same for a block of another metadata file (SnapMetaFile.h).
Errno copyMetaBlockThroughManager(StripeGroup *sgP, int32_t snapId, int32_t fileInode, int64_t recordNum,
                                  int32_t filesetId)
{
  if (fileInode == INODENUM_INODE_FILE && filesetId != -1)
    return recordNum < 0 || recordNum > INT32_MAX ? E_INVAL
                                                  : copyInodeBlockThroughManager(sgP, snapId, static_cast<int32_t>(recordNum));
  if (recordNum < 0 || (fileInode == INODENUM_INODE_FILE && recordNum > INT32_MAX))
    return E_INVAL;
  LLCopyInodeBlockLayout m;
  memset(&m, 0, sizeof m);
  m.prefix = LLMsgPrefixLayout{sgP->sgUid, snapId, 0, static_cast<uint64_t>(static_cast<uint32_t>(fileInode))};
  m.inodeNum = static_cast<uint64_t>(recordNum);
  m.filesetId = filesetId;
  ThroughMgrCtx ctx{sgP, snapId, fileInode, recordNum};
  return requestThroughManager(ctx, llMsgCopyInodeBlock, &m, static_cast<int>(sizeof m),
                               [](SGMgrData *, NodeIncarnation, void *ctxP) {
                                 auto *c = static_cast<ThroughMgrCtx *>(ctxP);
                                 return c->fileInode == INODENUM_INODE_FILE
                                          ? moveInodeBlockAtManager(c->sgP, c->snapId, c->recordNum)
                                          : copyMetaBlockAtManager(c->sgP, c->snapId, c->fileInode, c->recordNum);
                               });
}

// A node's request that the manager check where a snapshot's file holds
// a record (type 6).
Errno checkRecordAddrThroughManager(StripeGroup *sgP, int32_t snapId, int32_t fileInode, int64_t recordNum)
{
  if (recordNum < 0 || recordNum > INT32_MAX || fileInode < 0)
    return E_INVAL;
  struct __attribute__((packed))
  {
    LLCheckInodeAddrLayout m;
    uint32_t unused;
  } msg;
  static_assert(sizeof msg == LLCheckInodeAddrSent);
  memset(&msg, 0, sizeof msg);
  msg.m.prefix = LLMsgPrefixLayout{sgP->sgUid, snapId, 0, static_cast<uint64_t>(static_cast<uint32_t>(fileInode))};
  msg.m.inodeNum = static_cast<uint64_t>(recordNum);
  ThroughMgrCtx ctx{sgP, snapId, fileInode, recordNum};
  return requestThroughManager(ctx, llMsgCheckInodeAddr, &msg, static_cast<int>(sizeof msg),
                               [](SGMgrData *, NodeIncarnation, void *ctxP) {
                                 auto *c = static_cast<ThroughMgrCtx *>(ctxP);
                                 Errno err = E_OK;
                                 LLOpenFile *fP =
                                     findFile(c->sgP, static_cast<uint64_t>(c->fileInode), c->snapId, true, &err);
                                 if (fP == nullptr)
                                   return err != E_OK ? err : E_LLFILE_NOT_OPEN;
                                 return checkRecordAddr(fP, c->recordNum);
                               });
}

}  // namespace

Errno LLMsgServiceInit()
{
  copyInodeBlockThroughManagerP = copyInodeBlockThroughManager;
  checkRecordAddrThroughManagerP = checkRecordAddrThroughManager;
  copyMetaBlockThroughManagerP = copyMetaBlockThroughManager;
  installSnapMetaFileServices();
  return qxcRegisterService(LLMsgService, LLMsgVersion, llMsgNTypes, llMsgHandlers);
}
