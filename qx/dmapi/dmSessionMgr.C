// The DMAPI session manager (dmSessionMgr.h).
#include "qx/dmapi/dmSessionMgr.h"

#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/SGInfo.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/NodeRecordTerms.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/dmapi/shared/dmConvert.h"
#include "qx/dmapi/dmDisp.h"
#include "qx/dmapi/dmDispMsgs.h"
#include "qx/dmapi/dmEventRecovery.h"
#include "qx/dmapi/dmMountinfo.h"
#include "qx/dmapi/dmReturnOnDestroy.h"
#include "qx/dmapi/dmNodeSessList.h"
#include "qx/dmapi/shared/dmRecords.h"
#include "qx/dmapi/dmSGEventListMsgs.h"
#include "qx/dmapi/shared/dmSeqGen.h"
#include "qx/dmapi/dmService.h"
#include "qx/dmapi/dmSessionsAtNode.h"
#include "qx/fs/GlobalFS.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/dmapiTicks.h"
#include "qx/tasking/synch.h"

namespace {

// Under the manager mutex of the local configuration.
dmSessionsAtNode *registryP = nullptr;

// Held, instead of the manager mutex, while the changes made under the
// latter go out: changes leave in the order they were made, and the
// session manager's own handler of them (which takes only the session
// mutex) runs while the sender waits.
const MutexName SessMgrSendMutexName = 127;  // "DMAPI session mgr mutex"
StaticThMutex sendMutex;

// From the manager mutex to the sending mutex.
void handOver(ClusterConfiguration *ccP)
{
  sendMutex.acquire();
  ccP->cfgMutex.release();
}

// One session's entry of the node lists.
dmSessionLocatorAndInfo locator(uint64_t sid, uint32_t node, const char *info, int32_t cleanupTicks)
{
  dmSessionLocatorAndInfo e = {};
  e.sid.set(sid);
  e.node = node;
  // The first characters only, unterminated when they fill the field.
  if (info != nullptr)
    memcpy(e.info, info, strnlen(info, sizeof e.info));
  e.cleanupTicks = cleanupTicks;
  return e;
}

// Announces one session to every node; the caller has handed over.
Errno announce(const dmSessionLocatorAndInfo &e, bool registered, bool removal)
{
  Errno err = SendNewMountDisp(registered ? 1 : 0, 1, &e, removal ? 1 : 0);
  sendMutex.release();
  return err;
}

bool swapped(const RpcContext *rctxP)
{
  return rctxP->ncP != nullptr && rctxP->ncP->otherByteOrder != 0;
}

uint32_t word32(const char *p, bool swap)
{
  uint32_t v;
  memcpy(&v, p, sizeof v);
  if (swap)
    dmConvert32(v);
  return v;
}

uint64_t sid64(const char *p, bool swap)
{
  dmWord64 w;
  memcpy(&w, p, sizeof w);
  if (swap)
    dmConvert(w);
  return w.get();
}

void lockManager(ClusterConfiguration *ccP)
{
  dmLockSessionMgr(ccP);
}

// Sessions the clean-up clock ended, remembered under the manager mutex:
// a node that was down through the whole clean-up time still has them in
// its module's list when it starts again, and must not bring them back.
// Ids never repeat in the cluster, so a match is that very session; the
// oldest are forgotten first.
const size_t ExpiredKept = 1024;
uint64_t expiredSids[ExpiredKept];
size_t expiredCount = 0;

void rememberExpired(uint64_t sid)
{
  expiredSids[expiredCount++ % ExpiredKept] = sid;
}

bool expiredEarlier(uint64_t sid)
{
  const size_t n = expiredCount < ExpiredKept ? expiredCount : ExpiredKept;
  for (size_t i = 0; i < n; i++)
    if (expiredSids[i] == sid)
      return true;
  return false;
}

// Tells `node` to give up its recovering copy of `sid`; the answer is not
// read.
void sendAbortRecovery(ClusterConfiguration *ccP, NodeAddr node, uint64_t sid)
{
  dmWord64 w;
  w.set(sid);
  QxcReply r;
  (void)qxcSendVa(ccP, QXC_SVC(DmService, DmVersion), dmMsgAbortRecovery, 1, &node, &r, nullptr,
                  static_cast<int>(sizeof w), &w, QXC_PL_END);
  qxcFreeReplyData(1, &r);
}

struct CreateReply
{
  dmWord64 sid;
  uint32_t resumed;
  uint32_t regForMount;  // the second part, when resumed
  char sessInfo[DM_SESSION_INFO_FIELD];
};

Errno handleCreate(RpcContext *rctxP, ClusterConfiguration *ccP, char *dataP)
{
  const bool swap = swapped(rctxP);
  const uint32_t len = rctxP->msgP->msg_len;
  NodeAddr node(static_cast<int32_t>(word32(dataP, swap)));
  const uint64_t oldSid = sid64(dataP + 4, swap);
  const uint32_t keep = word32(dataP + 12, swap) != 0 ? 1 : 0;
  // The string must end inside the record; at most 256 characters are kept.
  const char *infoP = dataP + 16;
  const size_t room = len - 16;
  if (memchr(infoP, '\0', room) == nullptr)
    return E_INVAL;
  if (!node.isReserved() && rctxP->ncP != nullptr)
    node = NodeAddr(static_cast<int32_t>((node.value() & NODEADDR_NODE_PART) |
                                         static_cast<uint32_t>(rctxP->ncP->clusterIdx) << 24));
  // A node makes or assumes sessions for itself only: an owner other than
  // the sender is refused.
  if (node != rctxP->sender.addr)
    return E_INVAL;
  CreateReply r = {};
  uint32_t wasRecovering = 0, oldNode = 0;
  strncpy(r.sessInfo, infoP, DM_SESSION_INFO_FIELD - 1);
  dmSGInfoChain chain;

  lockManager(ccP);
  if (!ccP->isCfgMgr())
  {
    ccP->cfgMutex.release();
    return E_INVAL;
  }
  Errno err = E_OK;
  if (oldSid == 0)
  {
    uint32_t seq = 0;
    err = dmGenUniqueSeqNum32(shSeg(), parityAny, seq);
    const uint64_t sid = static_cast<uint64_t>(seq) << 32 | ccP->myAddr.value();
    if (err == E_OK && registryP == nullptr)
      registryP = dmSessionsAtNode::create(sid, r.sessInfo, 0, node.value(), true, dmInactiveCleanupTicks(), dmSessValid,
                                           &err);
    else if (err == E_OK)
      err = registryP->AddSessionToList(sid, r.sessInfo, 0, node.value(), true, dmInactiveCleanupTicks(), dmSessValid);
    r.sid.set(sid);
  }
  else
  {
    r.sid.set(oldSid);
    uint32_t reg = 0, changed = 0;
    if (registryP != nullptr && registryP->ResumeSession(oldSid, node.value(), r.sessInfo, keep, &reg,
                                                         &wasRecovering, &oldNode, &changed,
                                                         dmInactiveCleanupTicks() - 1) == E_OK)
    {
      r.resumed = 1;
      r.regForMount = reg;
      // A new owner takes the session's dispositions with it.
      if (oldNode != node.value())
        dmDispForEverySG(ccP, oldSid, false, node, &chain);
    }
  }
  if (err != E_OK || (oldSid != 0 && r.resumed == 0))
    ccP->cfgMutex.release();
  else
  {
    handOver(ccP);
    dmSendAllDisp(ccP, chain);
    err = announce(locator(r.sid.get(), node.value(), r.sessInfo, dmInactiveCleanupTicks()), r.regForMount != 0,
                   false);
  }
  if (err != E_OK)
    return err;
  const int replyLen = r.resumed != 0 ? static_cast<int>(offsetof(CreateReply, sessInfo) + strlen(r.sessInfo) + 1)
                                      : static_cast<int>(offsetof(CreateReply, regForMount));
  qxcSendReplyVa(rctxP, nullptr, replyLen, &r, QXC_PL_END, nullptr);
  // The former owner still holds the session in recover: it gives it up.
  if (r.resumed != 0 && wasRecovering != 0 && oldNode != node.value())
    sendAbortRecovery(ccP, NodeAddr(static_cast<int32_t>(oldNode)), oldSid);
  return E_OK;
}

Errno handleDestroy(RpcContext *rctxP, ClusterConfiguration *ccP, char *dataP)
{
  const uint64_t sid = sid64(dataP, swapped(rctxP));
  lockManager(ccP);
  Errno err = registryP == nullptr || !ccP->isCfgMgr()
                ? E_INVAL
                : registryP->RemoveSessionFromList(sid, rctxP->sender.addr.value(), nullptr);
  if (err == E_OK && registryP->dmNumSessions == 0)
  {
    dmSessionsAtNode::destroy(registryP);
    registryP = nullptr;
  }
  if (err != E_OK)
  {
    ccP->cfgMutex.release();
    return err;
  }
  dmSGInfoChain chain;
  dmDispForEverySG(ccP, sid, true, NodeAddr(-1), &chain);
  handOver(ccP);
  dmSendAllDisp(ccP, chain);
  err = announce(locator(sid, rctxP->sender.addr.value(), nullptr, 0), false, true);
  if (err != E_OK)
    return err;
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, nullptr);
  return E_OK;
}

// A session's mount registration set or reset by its owner.
Errno handleSetMountDisp(RpcContext *rctxP, ClusterConfiguration *ccP, char *dataP)
{
  const bool swap = swapped(rctxP);
  const uint64_t sid = sid64(dataP, swap);
  const uint32_t set = word32(dataP + 8, swap) != 0 ? 1 : 0;
  char info[DM_SESSION_INFO_FIELD] = {};
  lockManager(ccP);
  Errno err = registryP == nullptr || !ccP->isCfgMgr()
                ? E_INVAL
                : registryP->SetMountDisp(sid, set, rctxP->sender.addr.value(), info);
  if (err != E_OK)
  {
    ccP->cfgMutex.release();
    return err;
  }
  handOver(ccP);
  err = announce(locator(sid, rctxP->sender.addr.value(), info, dmInactiveCleanupTicks()), set != 0, false);
  if (err != E_OK)
    return err;
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, nullptr);
  return E_OK;
}

// The sessions a starting node's module still lists, as the node sent
// them (dmService.C checked the count against the body).
dmList *copyKxEntries(const RpcContext *rctxP, const char *dataP, uint32_t *nP)
{
  const bool swap = swapped(rctxP);
  *nP = word32(dataP + 4, swap);
  if (*nP == 0)
    return nullptr;
  auto *listP = static_cast<dmList *>(calloc(*nP, sizeof(dmList)));
  if (listP == nullptr)
    return nullptr;
  memcpy(listP, dataP + 8, *nP * sizeof(dmList));
  for (uint32_t i = 0; i < *nP; i++)
  {
    if (swap)
      dmConvert(listP[i]);
    listP[i].infoEnd = 0;
  }
  return listP;
}

// Sessions the registry lost (a takeover) but the node's module still
// lists become the node's again, in status recover with their countdown
// running; the adopted ones are appended to `recs` at *numP.
Errno adoptKxEntries(const dmList *listP, uint32_t n, uint32_t node, dmRecoverySessInfo *recs, int32_t *numP)
{
  const int32_t counting = dmInactiveCleanupTicks() - 1;
  for (uint32_t i = 0; i < n; i++)
  {
    const dmList &e = listP[i];
    dmSessInfo *knownP = nullptr;
    if (e.sid.get() == 0 || (registryP != nullptr && registryP->GetSessInfoP(e.sid.get(), &knownP, dmSessAnyStatus) == E_OK))
      continue;
    // Left out of the answer, the node's module list loses it.
    if (expiredEarlier(e.sid.get()))
    {
      TRACE_X(TRACE_dmapi, 1, 0x1E0E0704, "handleSessRecovery: session %llx of node 0x%08X expired earlier, not taken back",
              static_cast<unsigned long long>(e.sid.get()), node);
      continue;
    }
    const int32_t ticks = e.cleanupCounter >= counting + 1 || e.cleanupCounter < 0 ? counting : e.cleanupCounter;
    const uint32_t reg = e.regForMount != 0 ? 1 : 0;
    char info[sizeof e.info + 1] = {};
    memcpy(info, e.info, sizeof e.info);
    Errno err = E_OK;
    if (registryP == nullptr)
      registryP = dmSessionsAtNode::create(e.sid.get(), info, reg, node, true, ticks, dmSessRecover, &err);
    else
      err = registryP->AddSessionToList(e.sid.get(), info, reg, node, true, ticks, dmSessRecover);
    if (err != E_OK)
      return err;
    dmRecoverySessInfo &r = recs[(*numP)++];
    r = {};
    r.sid = e.sid;
    memcpy(r.info, info, sizeof info);
    r.regForMount = reg;
    r.cleanupTicks = ticks;
    r.state = dmSessRecover;
  }
  return E_OK;
}

// Type 10, flag 1: a starting node gets back the sessions it owned (those
// the registry marked down or failed, or, when there are none, those its
// module lists that the registry does not know) and the cluster's whole
// session list.
Errno handleSessRecovery(RpcContext *rctxP, ClusterConfiguration *ccP, char *dataP)
{
  const uint32_t node = rctxP->sender.addr.value();
  uint32_t nKx = 0;
  dmList *kxP = copyKxEntries(rctxP, dataP, &nKx);
  if (nKx > 0 && kxP == nullptr)
    return E_NOMEM;
  lockManager(ccP);
  Errno err = ccP->isCfgMgr() ? E_OK : E_INVAL;
  const size_t room = (registryP != nullptr ? static_cast<size_t>(registryP->dmNumSessions) : 0) + nKx;
  auto *recs = room > 0 ? static_cast<dmRecoverySessInfo *>(calloc(room, sizeof(dmRecoverySessInfo))) : nullptr;
  if (err == E_OK && room > 0 && recs == nullptr)
    err = E_NOMEM;
  int32_t num = 0;
  uint32_t newSessions = 0;
  if (err == E_OK && registryP != nullptr)
    registryP->GetAllFailedSessForNode(&num, recs, node);
  if (err == E_OK && num == 0 && nKx > 0)
  {
    err = adoptKxEntries(kxP, nKx, node, recs, &num);
    newSessions = num > 0 ? 1 : 0;
  }
  int32_t maxNum = err == E_OK && registryP != nullptr ? registryP->dmNumSessions : 0;
  int32_t numReg = 0;
  auto *locs = maxNum > 0 ? static_cast<dmSessionLocatorAndInfo *>(calloc(static_cast<size_t>(maxNum),
                                                                           sizeof(dmSessionLocatorAndInfo)))
                          : nullptr;
  if (maxNum > 0 && locs == nullptr)
    err = E_NOMEM;
  else if (maxNum > 0)
    registryP->GetAllSessRegAndNotRegForMount(&maxNum, &numReg, locs);
  ccP->cfgMutex.release();
  free(kxP);
  if (err == E_OK)
  {
    const int32_t head[2] = {num, static_cast<int32_t>(newSessions)};
    const int32_t counts[2] = {maxNum, numReg};
    qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof head), head,
                   static_cast<int>(static_cast<size_t>(num) * sizeof(dmRecoverySessInfo)), recs,
                   static_cast<int>(sizeof counts), counts,
                   static_cast<int>(static_cast<size_t>(maxNum) * sizeof(dmSessionLocatorAndInfo)), locs, QXC_PL_END,
                   nullptr);
  }
  free(recs);
  free(locs);
  return err;
}

// Sessions by flag: flag 0, the valid sessions registered for the mount
// event; flag 1, the session recovery of a starting node.
Errno handleGetSessByFlag(RpcContext *rctxP, ClusterConfiguration *ccP, char *dataP)
{
  const uint32_t flag = word32(dataP, swapped(rctxP));
  if (flag == 1)
    return handleSessRecovery(rctxP, ccP, dataP);
  if (flag != 0)
    return E_INVAL;
  lockManager(ccP);
  const int32_t room = registryP != nullptr && ccP->isCfgMgr() ? registryP->dmNumSessions : 0;
  dmSessionLocator *locsP = room > 0 ? static_cast<dmSessionLocator *>(calloc(static_cast<size_t>(room),
                                                                               sizeof(dmSessionLocator)))
                                     : nullptr;
  if (room > 0 && locsP == nullptr)
  {
    ccP->cfgMutex.release();
    return E_NOMEM;
  }
  int32_t n = 0;
  if (room > 0)
    registryP->GetAllSessRegForMount(&n, locsP);
  ccP->cfgMutex.release();
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof n), &n, static_cast<int>(n * sizeof(dmSessionLocator)),
                 locsP, QXC_PL_END, nullptr);
  free(locsP);
  return E_OK;
}

Errno handleGetAll(RpcContext *rctxP, ClusterConfiguration *ccP)
{
  lockManager(ccP);
  uint32_t n = registryP != nullptr && ccP->isCfgMgr() ? static_cast<uint32_t>(registryP->dmNumSessions) : 0;
  uint64_t *sids = n > 0 ? static_cast<uint64_t *>(malloc(n * sizeof(uint64_t))) : nullptr;
  Errno err = n > 0 && sids == nullptr ? E_NOMEM : E_OK;
  if (err == E_OK && n > 0)
    err = registryP->GetAllSid(sids, &n);
  ccP->cfgMutex.release();
  if (err == E_OK)
  {
    const int32_t count = static_cast<int32_t>(n);
    qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof count), &count, static_cast<int>(n * sizeof(uint64_t)),
                   sids, QXC_PL_END, nullptr);
  }
  free(sids);
  return err;
}

Errno toSessionMgr(ClusterConfiguration *ccP, int type, QxcReply *rP, int len1, const void *p1, int len2 = 0,
                   const void *p2 = nullptr)
{
  return dmToSessionMgr(ccP, type, rP, len1, p1, len2, p2);
}

// On every node: the events waiting for a session of the node that went
// down or failed start their session-failure wait; on the cluster
// manager the node's sessions are marked and their clean-up starts.
void nodeDown(ClusterConfiguration *ccP, NodeAddr node, int32_t status)
{
  ccP->cfgMutex.acquire();
  if (registryP != nullptr && ccP->isCfgMgr())
    registryP->updateSessionState(node.value(), status, dmInactiveCleanupTicks() - 1);
  ccP->cfgMutex.release();
  if (shSeg()->dmapiEnable != 0)
    (void)dmActivateClientEventRecovery(dmRecoverCountdown | dmRecoverMatchNode, 0,
                                        static_cast<uint32_t>(node.value()), DiskUID());
}

// The expired sessions out of every file system's table; a table that
// lost any of them goes onto the chain once.  Under the manager mutex.
void removeFromEveryDisp(ClusterConfiguration *ccP, const dmSessionLocatorAndInfo *expired, int32_t n,
                         dmSGInfoChain *chainP)
{
  for (SGInfo *p = ccP->sgiListP; p != nullptr; p = p->next)
  {
    if (p->dispP == nullptr)
      continue;
    p->sgiHold++;
    p->acquireAccessM();
    bool changed = false;
    for (int32_t i = 0; i < n; i++)
      changed = dmDispRemoveSession(p->dispP, expired[i].sid.get()) || changed;
    if (changed)
      dmUpdateDispToSend(p, chainP);
    p->releseAccessM();
    p->sgiHold--;
  }
}

// This node's answer to a new session manager.
Errno takeoverQuery(char **bufP, int *lenP, bool local)
{
  GlobalFS *gP = gblFS();
  int32_t n = 0;
  dmRecoverySessInfo *recsP = nullptr;
  if (local && gP != nullptr)
  {
    gP->dmSessionMutex.acquire();
    const auto *regP = static_cast<const dmSessionsAtNode *>(gP->dmSessionsP.get());
    if (regP != nullptr && regP->dmNumSessions > 0)
    {
      recsP = static_cast<dmRecoverySessInfo *>(calloc(static_cast<size_t>(regP->dmNumSessions), sizeof *recsP));
      if (recsP == nullptr)
        logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, 0, 0);
      regP->dmTakeoverQuery(recsP, &n);
    }
    gP->dmSessionMutex.release();
  }
  const size_t len = 8 + static_cast<size_t>(n) * sizeof(dmRecoverySessInfo);
  char *bufP0 = static_cast<char *>(calloc(1, len));
  if (bufP0 == nullptr)
    logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, 0, 0);
  memcpy(bufP0, &n, sizeof n);
  if (n > 0)
    memcpy(bufP0 + 4, recsP, static_cast<size_t>(n) * sizeof(dmRecoverySessInfo));
  free(recsP);
  *bufP = bufP0;
  *lenP = static_cast<int>(len);
  return E_OK;
}

void takeoverBegin(ClusterConfiguration *ccP)
{
  ccP->cfgMutex.acquire();
  dmSessionsAtNode::destroy(registryP);
  registryP = nullptr;
  ccP->cfgMutex.release();
}

// One session a node reported, owned by that node, into the new manager's
// registry; a record that is not a session refused.
Errno takeoverAdd(ClusterConfiguration *ccP, NodeAddr owner, const char *recP)
{
  dmRecoverySessInfo rec;
  memcpy(&rec, recP, sizeof rec);
  rec.info[DM_SESSION_INFO_FIELD - 1] = '\0';
  if (rec.state != dmSessValid && rec.state != dmSessRecover)
    return E_OK;
  ccP->cfgMutex.acquire();
  Errno err = E_OK;
  dmSessInfo *dupP = nullptr;
  if (registryP == nullptr)
    registryP = dmSessionsAtNode::create(rec.sid.get(), rec.info, rec.regForMount, owner.value(), true,
                                         rec.cleanupTicks, rec.state, &err);
  else if (registryP->GetSessInfoP(rec.sid.get(), &dupP, dmSessAnyStatus) != E_OK)
    err = registryP->AddSessionToList(rec.sid.get(), rec.info, rec.regForMount, owner.value(), true,
                                      rec.cleanupTicks, rec.state);
  ccP->cfgMutex.release();
  return err;
}

}  // namespace

void dmLockSessionMgr(ClusterConfiguration *ccP)
{
  ccP->cfgMutex.acquire();
  while (ccP->takeoverPending != 0)
    (void)ccP->cfgCond.wait(WaitCCTakeover, "waiting for cc takeover");
}

StaticThMutex &dmSessMgrSendMutex()
{
  return sendMutex;
}

Errno dmToSessionMgr(ClusterConfiguration *ccP, int type, QxcReply *rP, int len1, const void *p1, int len2,
                     const void *p2)
{
  NodeAddr last = NODE_NONE;
  for (;;)
  {
    NodeAddr mgr = ccP->awaitCfgMgr(last);
    if (mgr == NODE_NONE)
      return E_NO_CFGMGR;
    last = mgr;
    rP->clear();
    (void)qxcSendVa(ccP, QXC_SVC(DmService, DmVersion), type, 1, &mgr, rP, nullptr, len1, p1, len2, p2,
                    QXC_PL_END);
    if (rP->status == QxcReply::node_failed)
    {
      qxcFreeReplyData(1, rP);
      continue;
    }
    if (rP->status == QxcReply::success)
      return E_OK;
    Errno err = rP->err != E_OK ? rP->err : E_INVAL;
    qxcFreeReplyData(1, rP);
    return err;
  }
}

Errno dmSessMgrCleanupTick(ClusterConfiguration *ccP)
{
  lockManager(ccP);
  if (registryP == nullptr || !ccP->isCfgMgr())
  {
    ccP->cfgMutex.release();
    return E_OK;
  }
  const size_t room = static_cast<size_t>(registryP->dmNumSessions);
  auto *expired = static_cast<dmSessionLocatorAndInfo *>(calloc(room, sizeof(dmSessionLocatorAndInfo)));
  if (expired == nullptr)
  {
    ccP->cfgMutex.release();
    return E_NOMEM;
  }
  for (size_t i = 0; i < room; i++)
    expired[i].node = static_cast<uint32_t>(-1);
  int32_t n = 0;
  registryP->handleSessionMgrCleanupTimeoutTick(dmInactiveCleanupTicks(), expired, &n);
  if (n == 0)
  {
    ccP->cfgMutex.release();
    free(expired);
    return E_OK;
  }
  if (registryP->dmNumSessions == 0)
  {
    dmSessionsAtNode::destroy(registryP);
    registryP = nullptr;
  }
  for (int32_t i = 0; i < n; i++)
    rememberExpired(expired[i].sid.get());
  dmSGInfoChain chain;
  removeFromEveryDisp(ccP, expired, n, &chain);
  handOver(ccP);
  dmSendAllDisp(ccP, chain);
  Errno err = SendNewMountDisp(0, n, expired, 1);
  sendMutex.release();
  for (int32_t i = 0; i < n; i++)
    TRACE_X(TRACE_dmapi, 1, 0x1E0E0701, "dmSessMgrCleanupTick: session %llx of node 0x%08X expired, withdrawal %d",
            static_cast<unsigned long long>(expired[i].sid.get()), expired[i].node, err);
  // The former owners give their recovering copies up, once every node's
  // list no longer names the sessions.
  if (err == E_OK)
    for (int32_t i = 0; i < n; i++)
      sendAbortRecovery(ccP, NodeAddr(static_cast<int32_t>(expired[i].node)), expired[i].sid.get());
  free(expired);
  return err;
}

void dmSessMgrRegister()
{
  sendMutex.init(SessMgrSendMutexName);
  dmNodeDownHookP = nodeDown;
  dmTakeoverCalls.query = takeoverQuery;
  dmTakeoverCalls.begin = takeoverBegin;
  dmTakeoverCalls.add = takeoverAdd;
}

dmSessionsAtNode *dmSessMgrRegistry()
{
  return registryP;
}

Errno dmSessMgrHandleMsg(RpcContext *rctxP, int type, char *dataP)
{
  ClusterConfiguration *ccP = shSeg()->clusterCfg.get();
  switch (type)
  {
    case ccMsgDmCreateSession:
      return handleCreate(rctxP, ccP, dataP);
    case ccMsgDmDestroySession:
      return handleDestroy(rctxP, ccP, dataP);
    case ccMsgDmGetAllSessions:
      return handleGetAll(rctxP, ccP);
    case ccMsgDmSetMountDisp:
      return handleSetMountDisp(rctxP, ccP, dataP);
    case ccMsgDmSetDisp:
      return dmHandleSetDisp(rctxP, ccP, dataP);
    case ccMsgDmGetAllDisp:
      return dmHandleGetAllDisp(rctxP, ccP, dataP);
    case ccMsgDmGetSessByFlag:
      return handleGetSessByFlag(rctxP, ccP, dataP);
    case ccMsgDmGetMountinfo:
      return dmHandleCcGetMountinfo(rctxP, ccP, dataP);
    case ccMsgDmSetReturnOnDestroy:
      return dmHandleCcSetReturnOnDestroy(rctxP, ccP, dataP);
    case ccMsgDmSetOrGetEventlist:
      return dmHandleCcSetOrGetEventlist(rctxP, ccP, dataP);
    default:
      return KovaNotSupported();
  }
}

Errno dmAddSession(ClusterConfiguration *ccP, char *sessInfo, uint32_t keepInfo, uint64_t *newSidP, uint64_t oldSid,
                   uint32_t *regForMountP, uint32_t *resumedP)
{
  struct __attribute__((packed))
  {
    uint32_t node;
    dmWord64 oldSid;
    uint32_t keep;
  } head = {ccP->myAddr.value(), {}, keepInfo != 0 ? 1u : 0u};
  static_assert(sizeof head == 16);
  head.oldSid.set(oldSid);
  QxcReply r;
  Errno err = toSessionMgr(ccP, ccMsgDmCreateSession, &r, static_cast<int>(sizeof head), &head,
                           static_cast<int>(strnlen(sessInfo, DM_SESSION_INFO_FIELD - 1) + 1), sessInfo);
  if (err != E_OK)
    return err;
  const bool swap = r.peer != nullptr && r.peer->otherByteOrder != 0;
  if (r.reply_len < 12 || r.reply_data == nullptr)
    err = E_INVAL;
  else
  {
    *newSidP = sid64(r.reply_data, swap);
    *resumedP = word32(r.reply_data + 8, swap) != 0 ? 1 : 0;
    *regForMountP = 0;
    if (*resumedP != 0)
    {
      // The second part: the registration and the stored string, ended
      // inside the reply.
      const char *infoP = r.reply_data + 16;
      if (r.reply_len < 17 || memchr(infoP, '\0', static_cast<size_t>(r.reply_len - 16)) == nullptr)
        err = E_INVAL;
      else
      {
        *regForMountP = word32(r.reply_data + 12, swap) != 0 ? 1 : 0;
        strncpy(sessInfo, infoP, DM_SESSION_INFO_FIELD - 1);
        sessInfo[DM_SESSION_INFO_FIELD - 1] = '\0';
      }
    }
    else if (oldSid != 0)
      err = E_INVAL;
  }
  qxcFreeReplyData(1, &r);
  return err;
}

Errno dmRemoveSession(ClusterConfiguration *ccP, uint64_t sid)
{
  dmWord64 w;
  w.set(sid);
  QxcReply r;
  Errno err = toSessionMgr(ccP, ccMsgDmDestroySession, &r, static_cast<int>(sizeof w), &w);
  if (err == E_OK)
    qxcFreeReplyData(1, &r);
  return err;
}

Errno dmSetMountDisp(ClusterConfiguration *ccP, uint64_t sid, uint32_t set)
{
  struct __attribute__((packed))
  {
    dmWord64 sid;
    uint32_t set;
  } rec = {{}, set != 0 ? 1u : 0u};
  static_assert(sizeof rec == 12);
  rec.sid.set(sid);
  QxcReply r;
  Errno err = toSessionMgr(ccP, ccMsgDmSetMountDisp, &r, static_cast<int>(sizeof rec), &rec);
  if (err == E_OK)
    qxcFreeReplyData(1, &r);
  return err;
}

Errno dmGetAllSessions(ClusterConfiguration *ccP, uint64_t *sids, uint32_t capacity, uint32_t *countP)
{
  const uint32_t maxSessions = capacity;
  QxcReply r;
  Errno err = toSessionMgr(ccP, ccMsgDmGetAllSessions, &r, static_cast<int>(sizeof maxSessions), &maxSessions);
  if (err != E_OK)
    return err;
  const bool swap = r.peer != nullptr && r.peer->otherByteOrder != 0;
  const uint32_t n = r.reply_len >= 4 && r.reply_data != nullptr ? word32(r.reply_data, swap) : 0;
  if (r.reply_len < 4 || r.reply_data == nullptr || n > (static_cast<uint32_t>(r.reply_len) - 4) / 8)
    err = E_INVAL;
  else
  {
    *countP = n;
    for (uint32_t i = 0; i < n && n <= capacity; i++)
      sids[i] = sid64(r.reply_data + 4 + 8 * i, swap);
  }
  qxcFreeReplyData(1, &r);
  return err;
}

Errno dmGetAllDispForMount(ClusterConfiguration *ccP, dmSessionLocator **locsPP, int32_t *numP)
{
  *locsPP = nullptr;
  *numP = 0;
  const uint32_t flag = 0;
  QxcReply r;
  Errno err = toSessionMgr(ccP, ccMsgDmGetSessByFlag, &r, static_cast<int>(sizeof flag), &flag);
  if (err != E_OK)
    return err;
  const bool swap = r.peer != nullptr && r.peer->otherByteOrder != 0;
  const uint32_t n = r.reply_len >= 4 && r.reply_data != nullptr ? word32(r.reply_data, swap) : 0;
  if (r.reply_len < 4 || r.reply_data == nullptr ||
      n > (static_cast<uint32_t>(r.reply_len) - 4) / sizeof(dmSessionLocator))
    err = E_INVAL;
  else if (n > 0)
  {
    // The module frees the array once its mount event is done.
    auto *locsP = static_cast<dmSessionLocator *>(shSeg()->ephemeralMallocPool.shAlloc(
      n * sizeof(dmSessionLocator), mdTemp, muGeneral, &err, "dmGetAllDispForMount buffer"));
    if (locsP != nullptr)
    {
      memcpy(locsP, r.reply_data + 4, n * sizeof(dmSessionLocator));
      for (uint32_t i = 0; i < n; i++)
      {
        if (swap)
        {
          dmConvert(locsP[i].sid);
          dmConvert32(locsP[i].node);
        }
        NodeAddr node(static_cast<int32_t>(locsP[i].node));
        if (!node.isReserved() && r.peer != nullptr && r.peer->clusterIdx >= 0)
          locsP[i].node = (node.value() & NODEADDR_NODE_PART) | static_cast<uint32_t>(r.peer->clusterIdx) << 24;
      }
      *locsPP = locsP;
      *numP = static_cast<int32_t>(n);
    }
  }
  qxcFreeReplyData(1, &r);
  return err;
}
