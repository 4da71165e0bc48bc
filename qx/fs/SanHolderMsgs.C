// The SAN service's messages between a file's metanode and the other
// holders of its metanode token (SanHolderMsgs.h): the senders on the
// metanode (OpenFile::sanFlushFile, OpenFile::sanUnlockMap) and the three
// handlers with their common prologue.
#include "qx/fs/SanHolderMsgs.h"

#include <memory>
#include <new>
#include <string.h>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FluxarMNodeState.h"
#include "qx/fs/FluxarOpenFileState.h"
#include "qx/fs/MNodeMsgs.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/sanMdcConfig.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tm/TokenClass.h"

namespace {

const int SanHolderService = 17;
const int SanHolderVersion = 1;
const int SanMsgQuery = 0;
const int SanMsgUnlock = 1;
const int SanMsgFlush = 2;
const int MaxHolderDests = 4096;
const Errno E_SAN_SENDER_FAILED = 248;
const Errno E_SAN_NO_FS = 19;

const unsigned HOOK_SAN_SEND = 0x4B2F0050;
const unsigned HOOK_SAN_SEND_FAILED = 0x4B2F0051;
const unsigned HOOK_SAN_MH = 0x4B2F0052;
const unsigned HOOK_SAN_FLUSH = 0x4B2F0053;

// Holds the messages to a file's other holders, once their destinations
// are known, until the point is disarmed (count -1), so that a test can
// change a destination meanwhile.
TriggerPoint holdSanHolderSend("holdSanHolderSend", "Hold SAN messages to a file's other holders until disarmed");

void holdWhileArmed()
{
  if (!holdSanHolderSend.goesOffStanding())
    return;
  while (holdSanHolderSend.isEnabled())
    Thread::delayFor(HiResTime(0u, 10000000u), 0, "holdSanHolderSend trigger");
}

// The other nodes that hold the file's metanode token, and those that
// hold its inode token: a node that reads or writes the file through its
// mount holds the inode token and may cache the file's blocks, whether or
// not it also keeps the metanode token.  None when this node holds both
// exclusively or the cluster has one node.
Errno holderDests(OpenFile *ofP, NodeAddr *destsP, int *countP)
{
  *countP = 0;
  TokenClass *tcP = ofP->sgP.get()->tokenDomainP.get();
  if (tcP == nullptr)
    return E_OK;
  int n = 0;
  Errno err = GetTokenDests(tcP, ofP->key, objTypeMnode, destsP, MaxHolderDests, &n, 0);
  if (err == E_OK && (n < 0 || n > MaxHolderDests))
    err = E_INVAL;
  if (err != E_OK)
    return err;
  std::unique_ptr<NodeAddr[]> inodeP(new (std::nothrow) NodeAddr[MaxHolderDests]);
  if (!inodeP)
    return E_NOMEM;
  int m = 0;
  err = GetTokenDests(tcP, ofP->key, objTypeInode, inodeP.get(), MaxHolderDests, &m, 0);
  if (err == E_OK && (m < 0 || m > MaxHolderDests))
    err = E_INVAL;
  for (int i = 0; err == E_OK && i < m; i++)
  {
    bool listed = inodeP[i] == NodeAddr(-1);
    for (int j = 0; j < n && !listed; j++)
      listed = destsP[j] == inodeP[i];
    if (!listed && n < MaxHolderDests)
      destsP[n++] = inodeP[i];
  }
  *countP = n;
  return err;
}

// The request of one message type to every destination; the first
// destination whose reply is not a success gives the error (traced with
// its address), the later ones are not looked at.
Errno sendToHolders(OpenFile *ofP, int type, uint32_t flags, int n, NodeAddr *destsP, QxcReply *repliesP)
{
  sanMdcMHInfo info;
  memset(static_cast<void *>(&info), 0, sizeof info);
  info.fileId = sanFileId::of(ofP);
  info.flags = flags;
  for (int i = 0; i < n; i++)
    repliesP[i].clear();
  TRACE_X(TRACE_fluxar, 3, HOOK_SAN_SEND, "sanSendToHolders: inode %d type %d flags %u to %d node(s)",
          static_cast<int>(ofP->getInodeNum()), type, flags, n);
  holdWhileArmed();
  (void)qxcSendVa(ofP->sgP.get()->homeClusterP.get(), QXC_SVC(SanHolderService, SanHolderVersion), type, n, destsP, repliesP,
                  nullptr, static_cast<int>(SAN_MH_INFO_LEN), &info, QXC_PL_END);
  Errno err = E_OK;
  for (int i = 0; i < n && err == E_OK; i++)
    if (repliesP[i].status != QxcReply::success)
    {
      err = repliesP[i].err != E_OK ? repliesP[i].err : E_NODE_FAILED;
      TRACE_X(TRACE_fluxar, 2, HOOK_SAN_SEND_FAILED, "sanSendToHolders: inode %d type %d node %d err %d",
              static_cast<int>(ofP->getInodeNum()), type, destsP[i].value(), err);
    }
  qxcFreeReplyData(n, repliesP);
  return err;
}

// The arrays of a send, allocated before anything else is done.
struct HolderArrays
{
  std::unique_ptr<NodeAddr[]> dests{new (std::nothrow) NodeAddr[MaxHolderDests]};
  std::unique_ptr<QxcReply[]> replies{new (std::nothrow) QxcReply[MaxHolderDests]};
  bool ok() const { return dests && replies; }
};

// The other holders of the file's tokens, into arrays cleared first.
Errno otherHolders(OpenFile *ofP, HolderArrays &a, int *nP)
{
  for (int i = 0; i < MaxHolderDests; i++)
    a.dests[i] = NodeAddr(-1);
  *nP = 0;
  return holderDests(ofP, a.dests.get(), nP);
}

bool fluxarEnabled(const OpenFile *ofP)
{
  return ofP->sgP.get()->sgDesc.EnableFluxar != 0;
}

Errno writeBackWholeFile(OpenFile *ofP, int options)
{
  return ofP->metadata.flushFile(options, WholeFileRange, nullptr, nullptr, nullptr);
}

}  // namespace

Errno OpenFile::sanFlushFile()
{
  LOGASSERT_TEXT(mnodeStatusIs(this, MN_BECOMING | MN_ACTIVE), "mnodeStatusIs(0x2 | 0x4)");
  HolderArrays a;
  if (!a.ok())
    return E_NOMEM;
  if (!fluxarEnabled(this))
    return E_OK;
  int n = 0;
  Errno err = otherHolders(this, a, &n);
  TRACE_X(TRACE_fluxar, 3, HOOK_SAN_FLUSH, "sanFlushFile: inode %d, %d other holder(s), err %d",
          static_cast<int>(getInodeNum()), n, err);
  if (err != E_OK)
    return err;
  // Any other holder may cache blocks a SAN client is about to read from
  // the disks, so one other holder is sent to as well as several.
  if (n >= 1)
    (void)sendToHolders(this, SanMsgFlush, SAN_MH_FLUSH, n, a.dests.get(), a.replies.get());
  return writeBackWholeFile(this, 0);
}

Errno OpenFile::sanUnlockMap()
{
  LOGASSERT_TEXT(mnodeStatusIs(this, MN_BECOMING | MN_ACTIVE), "mnodeStatusIs(0x2 | 0x4)");
  LOGASSERT_TEXT(sanMNOFStateP.get() != nullptr, "sanMNOFStateP != __null");
  HolderArrays a;
  if (!a.ok())
    return E_NOMEM;
  if (!fluxarEnabled(this))
    return E_OK;
  int n = 0;
  Errno err = otherHolders(this, a, &n);
  if (err == E_OK && n > 0)
    err = sendToHolders(this, SanMsgUnlock, 0, n, a.dests.get(), a.replies.get());
  if (err != E_OK)
    return err;
  // This node's own hold.
  mutex.acquire();
  if (sanOFState.sanState == inFluxarActiveMapState && sanOFState.sanInstP.get() != nullptr)
    sanOFState.sanInstP.get()->leaseExpiration = *HiResTime::neverP;
  mutex.release();
  err = sanUpdateMnodeState(this, *HiResTime::neverP, 0);
  mutex.acquire();
  sanOFState.sanState = noFluxarMDC;
  mutex.release();
  return err;
}

void cnvsanMdcMHInfo(sanMdcMHInfo *p)
{
  cnvsanFileId(&p->fileId);
  p->flags = ByteSwap32(p->flags);
}

Errno sanMHRequest(const RpcContext *rctxP, const char *dataP, sanMdcMHInfo *outP)
{
  if (dataP == nullptr || rctxP->msgP->msg_len < SAN_MH_INFO_LEN)
    return E_INVAL;
  memset(static_cast<void *>(outP), 0, sizeof *outP);
  memcpy(static_cast<void *>(outP), dataP, SAN_MH_INFO_LEN);
  if (mnPeerSwapped(rctxP->ncP))
    cnvsanMdcMHInfo(outP);
  return E_OK;
}

Errno sanQueryReply(const NodeChar *ncP, const char *dataP, uint32_t len, HiResTime *outP)
{
  if (dataP == nullptr || len < sizeof(HiResTime))
    return E_INVAL;
  memcpy(static_cast<void *>(outP), dataP, sizeof *outP);
  if (mnPeerSwapped(ncP))
    cnvHiResTime(outP);
  return E_OK;
}

namespace {

// The handlers' prologue: the file system in use, mounted here, the file
// of the request locked ro with its inode read, the sender still the one
// that sent.  On failure nothing is held.
Errno sanMHProlog(const sanMdcMHInfo &r, const RpcContext *rctxP, FSOperation *opP, StripeGroup **sgPP,
                  OpenFile **ofPP)
{
  *sgPP = nullptr;
  *ofPP = nullptr;
  StripeGroup *sgP = nullptr;
  DiskUID uid = r.fileId.fsUid;
  Errno err = StripeGroupCfg::useStripeGroup(&sgP, nullptr, &uid, 0, 0, -1);
  if (err != E_OK)
    return err;
  if (sgP == nullptr)
    return E_SAN_NO_FS;
  if (sgP->sgOpen == 0 || sgP->fsP.get() == nullptr)
  {
    sgP->EndUse();
    return E_SAN_NO_FS;
  }
  FileUID id;
  id.inodeNum = static_cast<int32_t>(r.fileId.fileId.inodeNum & 0xFFFFFFFFu);
  id.gen.set(r.fileId.fileId.genNum);
  id.snapId = static_cast<int32_t>(r.fileId.fileId.snapId);
  id.filesetId = static_cast<int32_t>(r.fileId.fileId.filesetId);
  OpenFile *ofP = nullptr;
  err = opP->createLockedFile(sgP, id, 0, lm_ro, &ofP, nullptr, 0);
  if (err == E_OK && ofP == nullptr)
    err = E_NOENT;
  if (err == E_OK)
    err = ofP->metadata.getInode(GenNum(r.fileId.fileId.genNum), 0, nullptr);
  if (err == E_OK && rctxP->sender.hasFailed(sgP->homeClusterP.get()))
    err = E_SAN_SENDER_FAILED;
  if (err != E_OK)
  {
    opP->relAllLocks();
    sgP->EndUse();
    return err;
  }
  *sgPP = sgP;
  *ofPP = ofP;
  return E_OK;
}

// The common frame: the request read, the prologue run, `act` on success;
// the file lock and the use given back whatever happened.  A prologue that
// found no file system (19) or no file (2) is answered with that value.
template <typename Act>
Errno sanMHFrame(RpcContext *rctxP, char *dataP, int type, Act act)
{
  sanMdcMHInfo r;
  Errno err = sanMHRequest(rctxP, dataP, &r);
  if (err != E_OK)
    return err;
  FSOperation op;
  StripeGroup *sgP = nullptr;
  OpenFile *ofP = nullptr;
  err = sanMHProlog(r, rctxP, &op, &sgP, &ofP);
  TRACE_X(TRACE_fluxar, 3, HOOK_SAN_MH, "sanMH type %d inode %lld from node %d: prologue err %d", type,
          static_cast<long long>(r.fileId.fileId.inodeNum & 0xFFFFFFFFu), rctxP->sender.addr.value(), err);
  if (err == E_NOENT || err == E_SAN_NO_FS)
  {
    if (type == SanMsgQuery)
    {
      HiResTime never = *HiResTime::neverP;
      qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof never), &never, QXC_PL_END);
    }
    else
    {
      Errno v = err;
      qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof v), &v, QXC_PL_END);
    }
    return E_OK;
  }
  if (err != E_OK)
    return err;
  err = act(rctxP, r, ofP);
  op.relAllLocks();
  sgP->EndUse();
  return err;
}

Errno replyOk(RpcContext *rctxP)
{
  Errno v = E_OK;
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof v), &v, QXC_PL_END);
  return E_OK;
}

}  // namespace

Errno mhSanQueryLockedMap(RpcContext *rctxP, char *dataP)
{
  return sanMHFrame(rctxP, dataP, SanMsgQuery, [](RpcContext *cP, const sanMdcMHInfo &, OpenFile *ofP) {
    ofP->mutex.acquire();
    FluxarInstance *instP = ofP->sanOFState.sanInstP.get();
    HiResTime lease = instP != nullptr ? instP->leaseExpiration : *HiResTime::neverP;
    ofP->mutex.release();
    qxcSendReplyVa(cP, nullptr, static_cast<int>(sizeof lease), &lease, QXC_PL_END);
    return E_OK;
  });
}

Errno mhSanUnlockMap(RpcContext *rctxP, char *dataP)
{
  return sanMHFrame(rctxP, dataP, SanMsgUnlock, [](RpcContext *cP, const sanMdcMHInfo &r, OpenFile *ofP) {
    ofP->mutex.acquire();
    FluxarInstance *instP = ofP->sanOFState.sanInstP.get();
    if (instP != nullptr)
    {
      // A map being handed out here is not taken away under it.
      if (ofP->sanOFState.sanState == enteringFluxarActiveMap)
      {
        ofP->mutex.release();
        return E_BUSY;
      }
      instP->leaseExpiration = *HiResTime::neverP;
      ofP->sanOFState.sanState = noFluxarMDC;
      ofP->sanOFState.sanInstP = nullptr;
    }
    ofP->mutex.release();
    if ((r.flags & SAN_MH_FLUSH) != 0)
    {
      Errno err = writeBackWholeFile(ofP, FLUSH_NO_MNODE_SYNC);
      if (err != E_OK)
        return err;
    }
    return replyOk(cP);
  });
}

Errno mhSanFlushFile(RpcContext *rctxP, char *dataP)
{
  return sanMHFrame(rctxP, dataP, SanMsgFlush, [](RpcContext *cP, const sanMdcMHInfo &r, OpenFile *ofP) {
    if ((r.flags & SAN_MH_FLUSH) != 0)
    {
      Errno err = writeBackWholeFile(ofP, FLUSH_NO_MNODE_SYNC);
      if (err != E_OK)
        return err;
    }
    return replyOk(cP);
  });
}

void registerSanHolderHandlers()
{
  setSanHolderHandlers(mhSanQueryLockedMap, mhSanUnlockMap, mhSanFlushFile);
}
