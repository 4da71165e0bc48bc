// Session recovery at daemon start and its abandonment (dmSessRecovery.h).
#include "qx/dmapi/dmSessRecovery.h"

#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/NodeRecordTerms.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/dmapi/shared/dmConvert.h"
#include "qx/dmapi/dmNodeSessList.h"
#include "qx/dmapi/shared/dmRecords.h"
#include "qx/dmapi/dmService.h"
#include "qx/dmapi/dmSessionMgr.h"
#include "qx/dmapi/dmSessionsAtNode.h"
#include "qx/fs/GlobalFS.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {

// The session manager's answer, checked against its length.
struct RecoveryReply
{
  int32_t num = 0;
  bool newSessions = false;
  dmRecoverySessInfo *recsP = nullptr;  // segment pool, `num` of them
  int32_t maxNum = 0;
  int32_t numReg = 0;
  dmSessionLocatorAndInfo *locsP = nullptr;  // `maxNum` of them

  ~RecoveryReply()
  {
    if (recsP != nullptr)
      shSeg()->ephemeralMallocPool.shFree(recsP, muGeneral);
    free(locsP);
  }
};

int32_t int32At(const char *p, bool swap)
{
  uint32_t v;
  memcpy(&v, p, sizeof v);
  if (swap)
    dmConvert32(v);
  return static_cast<int32_t>(v);
}

// A sender's counts are not trusted: every array must lie in the reply.
Errno parseReply(const QxcReply &r, RecoveryReply *outP)
{
  const bool swap = r.peer != nullptr && r.peer->otherByteOrder != 0;
  const size_t len = r.reply_data != nullptr && r.reply_len > 0 ? static_cast<size_t>(r.reply_len) : 0;
  if (len < 8)
    return E_INVAL;
  const int32_t num = int32At(r.reply_data, swap);
  if (num < 0 || static_cast<size_t>(num) > (len - 8) / sizeof(dmRecoverySessInfo))
    return E_INVAL;
  size_t off = 8 + static_cast<size_t>(num) * sizeof(dmRecoverySessInfo);
  if (len - off < 8)
    return E_INVAL;
  const int32_t maxNum = int32At(r.reply_data + off, swap);
  const int32_t numReg = int32At(r.reply_data + off + 4, swap);
  off += 8;
  if (maxNum < 0 || numReg < 0 || numReg > maxNum ||
      static_cast<size_t>(maxNum) > (len - off) / sizeof(dmSessionLocatorAndInfo))
    return E_INVAL;
  Errno err = E_OK;
  if (num > 0)
  {
    outP->recsP = static_cast<dmRecoverySessInfo *>(shSeg()->ephemeralMallocPool.shAlloc(
      static_cast<int>(num * sizeof(dmRecoverySessInfo)), mdTemp, muGeneral, &err, "dmRecoverySessInfo"));
    if (outP->recsP == nullptr)
      return E_NOMEM;
    memcpy(outP->recsP, r.reply_data + 8, static_cast<size_t>(num) * sizeof(dmRecoverySessInfo));
    for (int32_t i = 0; i < num; i++)
    {
      dmRecoverySessInfo &e = outP->recsP[i];
      if (swap)
        dmConvert(e);
      e.info[sizeof e.info - 1] = '\0';
      e.regForMount = e.regForMount != 0 ? 1 : 0;
      e.state = dmSessRecover;
    }
  }
  if (maxNum > 0)
  {
    outP->locsP = static_cast<dmSessionLocatorAndInfo *>(calloc(static_cast<size_t>(maxNum),
                                                                sizeof(dmSessionLocatorAndInfo)));
    if (outP->locsP == nullptr)
      return E_NOMEM;
    memcpy(outP->locsP, r.reply_data + off, static_cast<size_t>(maxNum) * sizeof(dmSessionLocatorAndInfo));
    for (int32_t i = 0; i < maxNum; i++)
    {
      dmSessionLocatorAndInfo &e = outP->locsP[i];
      if (swap)
        dmConvert(e);
      // The replying node's cluster index on every ordinary address.
      NodeAddr node(static_cast<int32_t>(e.node));
      if (!node.isReserved() && r.peer != nullptr && r.peer->clusterIdx >= 0)
        e.node = (node.value() & NODEADDR_NODE_PART) | static_cast<uint32_t>(r.peer->clusterIdx) << 24;
    }
  }
  outP->num = num;
  outP->newSessions = int32At(r.reply_data + 4, false) != 0;
  outP->maxNum = maxNum;
  outP->numReg = numReg;
  return E_OK;
}

// The module's list of this node's sessions, copied out under the session
// mutex; none when the module cannot give it.
dmList *kernelSessions(GlobalFS *gP, int *countP)
{
  uint32_t bufK = 0;
  int count = 0, len = 0;
  gP->dmSessionMutex.acquire();
  if (kxDmGetSessions(&bufK, &count, &len) != 0)
    bufK = 0, count = 0, len = 0;
  gP->dmSessionMutex.release();
  dmList *bufP = bufK != 0 ? static_cast<dmList *>(fromKernelForm(bufK)) : nullptr;
  LOGASSERT((bufP != nullptr) || (len == 0));
  LOGASSERT((bufP == nullptr) || (len > 0));
  LOGASSERT(count * static_cast<int>(sizeof(dmList)) == len);
  *countP = count;
  return bufP;
}

// Under the session mutex: the recovered sessions into the local registry,
// in status recover, whatever the records they replace said.
Errno installLocal(GlobalFS *gP, const RecoveryReply &rep)
{
  const uint32_t me = shSeg()->clusterCfg->myAddr.value();
  auto *regP = static_cast<dmSessionsAtNode *>(gP->dmSessionsP.get());
  for (int32_t i = 0; i < rep.num; i++)
  {
    const dmRecoverySessInfo &e = rep.recsP[i];
    Errno err = E_OK;
    dmSessInfo *recP = nullptr;
    if (regP == nullptr)
    {
      regP = dmSessionsAtNode::create(e.sid.get(), e.info, e.regForMount, me, false, e.cleanupTicks, dmSessRecover,
                                      &err);
      if (regP == nullptr)
        return E_NOMEM;
      gP->dmSessionsP = regP;
    }
    else if (regP->GetSessInfoP(e.sid.get(), &recP, dmSessAnyStatus) != E_OK)
      err = regP->AddSessionToList(e.sid.get(), e.info, e.regForMount, me, false, e.cleanupTicks, dmSessRecover);
    else
    {
      recP->status = dmSessRecover;
      memcpy(recP->sessInfo, e.info, sizeof recP->sessInfo);
      recP->regformount = e.regForMount;
      recP->cleanupTicks = e.cleanupTicks;
    }
    if (err != E_OK)
      return err;
  }
  return E_OK;
}

// The adopted sessions as locators, registered ones from the front.
dmSessionLocatorAndInfo *adoptedLocators(const RecoveryReply &rep, int *numRegP)
{
  auto *locs = static_cast<dmSessionLocatorAndInfo *>(calloc(static_cast<size_t>(rep.num),
                                                             sizeof(dmSessionLocatorAndInfo)));
  if (locs == nullptr)
    return nullptr;
  int front = 0, back = rep.num - 1;
  for (int32_t i = 0; i < rep.num; i++)
  {
    const dmRecoverySessInfo &e = rep.recsP[i];
    dmSessionLocatorAndInfo &l = locs[e.regForMount != 0 ? front++ : back--];
    l.sid = e.sid;
    l.node = shSeg()->clusterCfg->myAddr.value();
    memcpy(l.info, e.info, sizeof l.info);
    l.cleanupTicks = e.cleanupTicks;
  }
  *numRegP = front;
  return locs;
}

// Steps after the answer: the local registry, the module's list, every
// node's list, and the announcement of adopted sessions.
Errno applyReply(GlobalFS *gP, const RecoveryReply &rep, int kxCount)
{
  int numReg = 0;
  dmSessionLocatorAndInfo *adoptedP = nullptr;
  if (rep.newSessions && rep.num > 0 && (adoptedP = adoptedLocators(rep, &numReg)) == nullptr)
    return E_NOMEM;
  gP->dmSessionMutex.acquire();
  Errno err = installLocal(gP, rep);
  // The module keeps exactly what the session manager gave back.
  if (err == E_OK && (rep.num != 0 || kxCount != 0))
    err = kxDmUpdateSessions(rep.recsP != nullptr ? toKernelForm(rep.recsP) : 0, rep.num, 1);
  gP->dmSessionMutex.release();
  if (err == E_OK && rep.maxNum > 0)
  {
    err = dmUpdateRegForMountList(gP, 1, rep.numReg, rep.locsP, 0);
    if (err == E_OK)
      err = dmUpdateRegForMountList(gP, 0, rep.maxNum - rep.numReg, rep.locsP + rep.numReg, 0);
  }
  if (err == E_OK && adoptedP != nullptr)
    err = SendNewMountDisp(numReg, rep.num, adoptedP, 0);
  free(adoptedP);
  return err;
}

// The sessions the module kept that the session manager did not give back
// (their clean-up time ran out while this node was down, or another node
// took them over): the module's list no longer holds them, and whoever
// ran the application learns why its session is gone.
void reportGivenUp(const dmList *kxP, int kxCount, const RecoveryReply &rep)
{
  for (int i = 0; i < kxCount; i++)
  {
    const uint64_t sid = kxP[i].sid.get();
    bool kept = false;
    for (int32_t j = 0; j < rep.num && !kept; j++)
      kept = rep.recsP[j].sid.get() == sid;
    if (!kept && sid != 0)
      (void)cprintf(1, -1, -1,
                    "DMAPI session %llX of this node is no longer known to the session manager as this node's "
                    "(it expired or was taken over while the daemon was down); given up.\n",
                    static_cast<unsigned long long>(sid));
  }
}

}  // namespace

Errno ClusterConfiguration::dmGetSessRecoveryInfo()
{
  GlobalFS *gP = gblFS();
  if (gP == nullptr)
    return E_NOTREADY;
  int kxCount = 0;
  dmList *kxP = kernelSessions(gP, &kxCount);
  const int32_t head[2] = {1, kxCount};
  QxcReply r;
  Errno err = dmToSessionMgr(this, ccMsgDmGetSessByFlag, &r, static_cast<int>(sizeof head), head,
                             static_cast<int>(kxCount * sizeof(dmList)), kxP);
  RecoveryReply rep;
  if (err == E_OK)
  {
    err = parseReply(r, &rep);
    qxcFreeReplyData(1, &r);
    if (err == E_OK)
      err = applyReply(gP, rep, kxCount);
    if (err == E_OK)
      reportGivenUp(kxP, kxCount, rep);
  }
  else
    TRACE_X(TRACE_dmapi, 1, 0x1E0E0301, "dmGetSessRecoveryInfo: session manager answered %d", err);
  if (kxP != nullptr)
    shSeg()->ephemeralMallocPool.shFree(kxP, muGeneral);
  TRACE_X(TRACE_dmapi, 2, 0x1E0E0302, "dmGetSessRecoveryInfo: %d recovered, %d known in the cluster, rc %d",
          rep.num, rep.maxNum, err);
  return err;
}

Errno dmHandleAbortRecovery(RpcContext *rctxP, char *dataP)
{
  GlobalFS *gP = gblFS();
  ClusterConfiguration *ccP = shSeg()->clusterCfg.get();
  if (gP == nullptr || ccP == nullptr)
    return E_NOTREADY;
  // Only the session manager takes a session from its former owner.
  if (rctxP->sender.addr != ccP->cfgMgrAddr && rctxP->sender.addr != ccP->myAddr)
    return E_INVAL;
  dmWord64 w;
  memcpy(&w, dataP, sizeof w);
  if (rctxP->ncP != nullptr && rctxP->ncP->otherByteOrder != 0)
    dmConvert(w);
  const uint64_t sid = w.get();
  Errno err = E_OK;
  gP->dmSessionMutex.acquire();
  auto *regP = static_cast<dmSessionsAtNode *>(gP->dmSessionsP.get());
  dmSessInfo *recP = nullptr;
  if (regP != nullptr && regP->GetSessInfoP(sid, &recP, dmSessRecover) == E_OK)
  {
    const dmSessLocal *localP = dmSessionsAtNode::localOf(recP);
    // Events still queued stay with the session rather than being lost.
    if (localP != nullptr && localP->EventQ.numOnQueue() != 0)
      err = E_BUSY;
    else if (regP->RemoveSessionFromList(sid, ccP->myAddr.value(), nullptr) == E_OK)
    {
      if (regP->dmNumSessions == 0)
      {
        dmSessionsAtNode::destroy(regP);
        gP->dmSessionsP = nullptr;
      }
      (void)kxDmRemoveSession(sid);
      // A thread waiting for the session's events sees it gone.
      gP->dmSessionCond.broadcast(E_OK);
    }
  }
  gP->dmSessionMutex.release();
  if (err != E_OK)
  {
    TRACE_X(TRACE_dmapi, 1, 0x1E0E0303, "dmHandleAbortRecovery: session %llx still holds events, kept",
            static_cast<unsigned long long>(sid));
    return err;
  }
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, nullptr);
  return E_OK;
}
