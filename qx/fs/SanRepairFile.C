// The repair of one file for the SAN repair command (SanRepairFile.h):
// on the metanode the holds of SAN clients are ended once their lease has
// run out, then the blocks beyond the size are given back and, for a
// hyper-allocated file whose blocks now fit its size, the flag cleared.
// Elsewhere the file is sent to its metanode (service 7 type 17).
#include "qx/fs/SanRepairFile.h"

#include <string.h>

#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FluxarMNodeState.h"
#include "qx/fs/FluxarOpenFileState.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/MNodeMsgs.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/SizeChange.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"

namespace {

const Errno E_SAN_REPAIR_NOT_MOUNTED = 208;
const int SanRepairLeaseWait = 1;
const unsigned HOOK_SAN_REPAIR = 0x4B2F0060;
const unsigned HOOK_SAN_REPAIR_RETRY = 0x4B2F0061;

// Where a file is repaired when this node is not its metanode.
struct Elsewhere
{
  bool set = false;
  NodeAddr mnode{static_cast<int>(MN_NODE_UNKNOWN)};
  FileKey key;
  uint32_t genNum = 0;
};

// The SAN clients' holds of the file ended once their lease has run out:
// new grants refused meanwhile (the conflict flag), the wait under the
// state's command mutex at most a lease.
Errno endSanHolds(FSOperation *opP, OpenFile *ofP, repairSanFileAns *ansP)
{
  // Pinned while the repair works on it: the cleanup then neither clears
  // the state nor removes its instance under the repair.
  FluxarMNodeState *stP = nullptr;
  if (ofP->lockSanMNodeState() == E_OK && ofP->sanMNOFStateP.get()->sanMNState != noFluxarMDC)
  {
    stP = ofP->sanMNOFStateP.get();
    stP->sanMNStatePin++;
  }
  ofP->unlockSanMNodeState();
  if (stP == nullptr)
    return E_OK;
  stP->cmdMutex.acquire();
  stP->sanMNConflictCmdWaiting = 1;
  if (stP->sanMNInstP != nullptr && stP->latestExpirationTime != *HiResTime::neverP)
  {
    const uint32_t early = FluxarLeaseLong > FluxarLease ? static_cast<uint32_t>(FluxarLeaseLong - FluxarLease) : 0;
    HiResTime effective = stP->latestExpirationTime;
    effective = effective.tv_sec > early ? HiResTime(effective.tv_sec - early, effective.tv_nsec) : HiResTime(0, 0);
    const HiResTime now = HiResTime::now();
    if (effective > now)
    {
      HiResTime wait = effective - now;
      if (wait > HiResTime(static_cast<uint32_t>(FluxarLease), 0))
        wait = HiResTime(static_cast<uint32_t>(FluxarLease), 0);
      Thread::delayFor(wait, SanRepairLeaseWait, "Waiting for Fluxar lease to expire");
    }
  }
  stP->cmdMutex.release();
  Errno err = ofP->sanUnlockMap();
  stP->cmdMutex.acquire();
  ansP->status = SAN_REPAIR_UNLOCKED;
  // The inode lock given up and taken again, so that what the holders
  // changed is read afresh; new grants are let in again in between.
  const int mode = opP->lockmode;
  opP->relFileLock();
  stP->sanMNConflictCmdWaiting = 0;
  stP->cmdMutex.release();
  sanUnpinMnodeState(ofP, false);
  Errno lockErr = opP->getFileLock(ofP, mode, 0, 0x1000);
  if (lockErr != E_OK)
  {
    ansP->status = SAN_REPAIR_RELOCK_FAILED;
    return lockErr;
  }
  return err;
}

// The blocks a file's inode counts, a last fragment counted whole.
int64_t usedBlocks(FileMetadata &m)
{
  int64_t n = m.inode.nFullBlocks;
  const int lbs = m.inode.lastBlockSubblocks;
  if (lbs != 0 && lbs != m.getSubblocksPerFileBlock())
    n++;
  return n;
}

// The repair on the metanode; the operation holds the file locked.
Errno repairHere(FSOperation *opP, OpenFile *ofP, const FileUID &fileId, int16_t kind, repairSanFileAns *ansP)
{
  Errno err = endSanHolds(opP, ofP, ansP);
  if (err != E_OK || kind == SAN_REPAIR_UNLOCK)
    return err;
  FileMetadata &m = ofP->metadata;
  const int status = m.getInodeStatus();
  if (status == INODE_DELETED || m.getGeneration().get() != fileId.gen.get())
  {
    ansP->status = SAN_REPAIR_GONE;
    return E_NOENT;
  }
  if (status != INODE_USERFILE && status != INODE_RESERVED)
  {
    ansP->status = SAN_REPAIR_NOT_USER_FILE;
    return E_BADF;
  }
  uint32_t dropped = 0;
  if (opP->lockmode != lm_xw && (err = opP->changeFileLock(lm_xw, &dropped, 0)) != E_OK)
  {
    ansP->status = SAN_REPAIR_RELOCK_FAILED;
    return err;
  }
  const int64_t size = m.getFileSize();
  const int64_t alloc = m.sanRetrieveAllocSize(opP);
  ansP->fileSize = size;
  ansP->allocSize = alloc;
  ansP->nFullBlocks = m.inode.nFullBlocks;
  err = opP->sanTruncFile(ofP, 2, size, alloc, 1);
  if (err != E_OK)
  {
    ansP->status = SAN_REPAIR_FREE_FAILED;
    return err;
  }
  err = opP->truncFile(ofP, 2, size, 0, 1, 0);
  if (err != E_OK || kind != SAN_REPAIR_HYPER)
    return err;
  err = ofP->AcquireFlushFlag(0, 0);
  if (err != E_OK)
    return err;
  err = m.flushFile(FLUSH_HAVE_FLAG, WholeFileRange, nullptr, nullptr, nullptr);
  refreshKernelInode(ofP, 0x28);
  const int64_t bpb = m.getDataBytesPerFileBlock();
  const int64_t sizeBlocks = bpb > 0 ? (m.getFileSize() + bpb - 1) / bpb : 0;
  if (err == E_OK && sizeBlocks >= usedBlocks(m))
  {
    IB_sanHyperAllocated.set(m.inode.summaryBits, 0);
    m.setInodeDirtyAndVerify(1);
    // The repaired inode on disk before the command reports it.
    err = m.flushFile(FLUSH_HAVE_FLAG, WholeFileRange, nullptr, nullptr, nullptr);
  }
  ofP->ReleaseFlushFlag(0);
  return err;
}

// One pass: the file opened, repaired here when this node is or becomes
// its metanode, else where to send it.
Errno repairPass(StripeGroup *sgP, const FileUID &fileId, int16_t kind, repairSanFileAns *ansP, Elsewhere *thereP)
{
  FSOperation op;
  Errno err = op.CheckSGUse(sgP);
  if (err != E_OK)
    return err;
  const FileUID anyGen = FileUID::anyGeneration(fileId.inodeNum, 0, -1);
  OpenInstance *oiP = nullptr;
  uint32_t isNew = 0;
  err = op.createOpenInstance(&oiP, sgP, anyGen, 2, lm_ro, 0, oiAffectedFile, &isNew, 0, 0, 0);
  if (err != E_OK)
  {
    ansP->status = SAN_REPAIR_OPEN_FAILED;
    return err;
  }
  OpenFile *ofP = oiP->ofP.get();
  if (!mnodeStatusIs(ofP, MN_ACTIVE) && MNodeMgr::metanodeOf(ofP).value() == MN_NODE_UNKNOWN)
  {
    // No metanode known: the only user takes the role; a file whose
    // token another node keeps for its SAN clients goes to that node.
    uint32_t dropped = 0;
    err = op.changeFileLock(lm_xw, &dropped, 0);
    if (err == E_OK)
      (void)mnTryToBecomeMnode(ofP, lm_xw, 0);
    else if (err == E_FLUXAR_LOCK)
      err = op.getFileLock(ofP, lm_ro, 0, 0x1000);
    if (err != E_OK)
      ansP->status = SAN_REPAIR_LOCK_FAILED;
  }
  if (err == E_OK && mnodeStatusIs(ofP, MN_ACTIVE))
    err = repairHere(&op, ofP, fileId, kind, ansP);
  else if (err == E_OK)
  {
    thereP->set = true;
    thereP->mnode = MNodeMgr::metanodeOf(ofP);
    thereP->key = FileKey(ofP);
    thereP->genNum = fileId.gen.get();
  }
  closeWalkedFile(&op, oiP, ofP, isNew, true);
  return err;
}

}  // namespace

void cnvMnSanRepairInfo(MnSanRepairInfo *p)
{
  cnvFileKey(&p->key);
  mnSwapField(&p->genNum);
  p->repairMode = static_cast<int16_t>(ByteSwap16(static_cast<uint16_t>(p->repairMode)));
}

void cnvRepairSanFileAns(repairSanFileAns *p)
{
  mnSwapField(&p->fileSize);
  mnSwapField(&p->allocSize);
  mnSwapField(&p->nFullBlocks);
  p->status = static_cast<int16_t>(ByteSwap16(static_cast<uint16_t>(p->status)));
}

Errno repairSanFile(StripeGroup *sgP, const FileUID &fileId, int16_t kind, repairSanFileAns *ansP)
{
  memset(static_cast<void *>(ansP), 0, sizeof *ansP);
  if (sgP->fsP.isNull())
  {
    ansP->status = SAN_REPAIR_NOT_MOUNTED;
    return E_SAN_REPAIR_NOT_MOUNTED;
  }
  Errno err = E_OK;
  // A metanode that moves is followed for as long as it moves.
  for (int pass = 0;; pass++)
  {
    Elsewhere there;
    err = repairPass(sgP, fileId, kind, ansP, &there);
    if (err == E_OK && there.set)
      err = MNodeMgr::sanRepairFile(sgP->homeClusterP.get(), there.mnode, there.key, there.genNum, kind, ansP);
    if (err != E_MNODE_REDIRECT)
      break;
    TRACE_X(TRACE_fluxar, 2, HOOK_SAN_REPAIR_RETRY, "repairSanFile: inode %d pass %d: the metanode moved (235)",
            fileId.inodeNum, pass);
  }
  TRACE_X(TRACE_fluxar, 3, HOOK_SAN_REPAIR, "repairSanFile: inode %d kind %d status %d err %d", fileId.inodeNum,
          kind, ansP->status, err);
  return err;
}

Errno MNodeMgr::sanRepairFile(ClusterConfiguration *ccP, NodeAddr dest, const FileKey &key, uint32_t genNum,
                              int16_t repairMode, repairSanFileAns *ansP)
{
  if (dest.value() == MN_NODE_UNKNOWN || dest.value() == MN_NODE_LOOPBACK)
    return E_MNODE_REDIRECT;
  MnSanRepairInfo req;
  memset(static_cast<void *>(&req), 0, sizeof req);
  req.key = key;
  req.genNum = genNum;
  req.repairMode = repairMode;
  QxcReply reply;
  reply.clear();
  Errno err = sendDSMNMsg(ccP, dest, QXC_SVC(MN_SERVICE, MN_VERSION), mnMsgSanRepairFile, &reply,
                          static_cast<int>(MN_SAN_REPAIR_LEN), &req);
  if (err == E_OK)
  {
    // The answer: at least its fields up to the status and error word.
    if (reply.reply_data == nullptr || reply.reply_len < 30)
      err = E_INVAL;
    else
    {
      repairSanFileAns a;
      memset(static_cast<void *>(&a), 0, sizeof a);
      memcpy(static_cast<void *>(&a), reply.reply_data,
             static_cast<size_t>(reply.reply_len) < sizeof a ? static_cast<size_t>(reply.reply_len) : sizeof a);
      if (mnPeerSwapped(reply.peer))
        cnvRepairSanFileAns(&a);
      ansP->fileSize = a.fileSize;
      ansP->allocSize = a.allocSize;
      ansP->nFullBlocks = a.nFullBlocks;
      ansP->status = a.status;
    }
  }
  if (reply.status != QxcReply::prepared)
    qxcFreeReplyData(1, &reply);
  return err;
}

Errno MNodeMgr::mhSanRepairFile(RpcContext *rctxP, char *dataP)
{
  if (dataP == nullptr || rctxP->msgP->msg_len < MN_SAN_REPAIR_LEN)
    return E_INVAL;
  MnSanRepairInfo r;
  memset(static_cast<void *>(&r), 0, sizeof r);
  memcpy(static_cast<void *>(&r), dataP, MN_SAN_REPAIR_LEN);
  if (mnPeerSwapped(rctxP->ncP))
    cnvMnSanRepairInfo(&r);
  ObjKey okey;
  if (!r.key.toObjKey(&okey) || r.key.snapId != 0 ||
      (r.repairMode != SAN_REPAIR_HYPER && r.repairMode != SAN_REPAIR_INCONSISTENT && r.repairMode != SAN_REPAIR_UNLOCK))
    return E_INVAL;
  repairSanFileAns ans;
  memset(static_cast<void *>(&ans), 0, sizeof ans);
  StripeGroup *sgP = nullptr;
  if (useFileSystemOf(r.key, &sgP) != E_OK || sgP == nullptr)
    return E_MNODE_REDIRECT;
  FileUID id;
  id.inodeNum = static_cast<int32_t>(okey.w[2]);
  id.gen.set(r.genNum);
  id.snapId = 0;
  id.filesetId = r.key.filesetId;
  Errno err = repairSanFile(sgP, id, r.repairMode, &ans);
  sgP->EndUse();
  if (err != E_OK)
    return err;
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof ans), &ans, QXC_PL_END);
  return E_OK;
}
