// A DMAPI session registry (dmSessionsAtNode.h).
#include "qx/dmapi/dmSessionsAtNode.h"

#include <string.h>

#include <new>

#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/dmapiTicks.h"

const char *dmSessionStatusText(int32_t status)
{
  static const char *const texts[] = {"valid",   "deleted", "created",  "down",
                                      "failed",  "recover", "resuming", "recovering"};
  return status >= 0 && status < 8 ? texts[status] : "unknown";
}

int32_t dmInactiveCleanupTicks()
{
  return shSeg()->dmapiWaitTicks[DmSessCleanupTimer][0] + 1;
}

namespace {

MemoryPool &pool()
{
  return shSeg()->unpinnedMallocPool;
}

// The caller's string, cut to the field with its NUL.
void copyInfo(char *to, const char *from)
{
  strncpy(to, from != nullptr ? from : "", DM_SESSION_INFO_FIELD - 1);
  to[DM_SESSION_INFO_FIELD - 1] = '\0';
}

bool sameInfo(const dmSessInfo *recP, const char *s)
{
  return strncmp(recP->sessInfo, s, DM_SESSION_INFO_FIELD) == 0;
}

void fillRecovery(dmRecoverySessInfo *outP, const dmSessInfo *recP, int32_t status)
{
  memset(outP, 0, sizeof *outP);
  outP->sid = recP->sid;
  memcpy(outP->info, recP->sessInfo, DM_SESSION_INFO_FIELD);
  outP->regForMount = recP->regformount;
  outP->cleanupTicks = recP->cleanupTicks;
  outP->state = status;
}

}  // namespace

dmSessInfo *dmSessionsAtNode::newRecord(uint64_t sid, const char *sessInfo, uint32_t regformount, uint32_t node,
                                        bool remote, int32_t cleanupTicks, int32_t status, Errno *errP)
{
  Errno err = E_OK;
  auto *recP = static_cast<dmSessInfo *>(pool().shAlloc(sizeof(dmSessInfo), mdLong, muGeneral, &err, "dmSessInfo"));
  if (recP == nullptr)
  {
    *errP = E_NOMEM;
    return nullptr;
  }
  memset(recP, 0, sizeof *recP);
  if (!remote)
  {
    auto *localP = new (std::nothrow) dmSessLocal;
    if (localP == nullptr)
    {
      pool().shFree(recP, muGeneral);
      *errP = E_NOMEM;
      return nullptr;
    }
    recP->isLocal = 1;
    recP->localP = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(localP));
  }
  recP->status = status;
  recP->sid.set(sid);
  copyInfo(recP->sessInfo, sessInfo);
  recP->node = node;
  recP->regformount = regformount != 0 ? 1 : 0;
  recP->cleanupTicks = cleanupTicks;
  recP->next = nullptr;
  recP->prev = nullptr;
  *errP = E_OK;
  return recP;
}

void dmSessionsAtNode::freeRecord(dmSessInfo *recP)
{
  delete localOf(recP);
  pool().shFree(recP, muGeneral);
}

dmSessionsAtNode *dmSessionsAtNode::create(uint64_t sid, const char *sessInfo, uint32_t regformount,
                                           uint32_t node, bool remote, int32_t cleanupTicks, int32_t status,
                                           Errno *errP)
{
  Errno err = E_OK;
  auto *regP = static_cast<dmSessionsAtNode *>(
    pool().shAlloc(sizeof(dmSessionsAtNodeRec), mdLong, muGeneral, &err, "dmSessionsAtNode"));
  if (regP == nullptr)
  {
    *errP = E_NOMEM;
    return nullptr;
  }
  regP->firstSession = nullptr;
  regP->lastSession = nullptr;
  regP->dmNumSessions = 0;
  *errP = regP->AddSessionToList(sid, sessInfo, regformount, node, remote, cleanupTicks, status);
  if (*errP != E_OK)
  {
    pool().shFree(regP, muGeneral);
    return nullptr;
  }
  return regP;
}

void dmSessionsAtNode::destroy(dmSessionsAtNode *regP)
{
  if (regP == nullptr)
    return;
  while (dmSessInfo *recP = regP->lastSession.get())
    regP->RemoveThisSessionFromList(recP);
  pool().shFree(regP, muGeneral);
}

Errno dmSessionsAtNode::AddSessionToList(uint64_t sid, const char *sessInfo, uint32_t regformount, uint32_t node,
                                         bool remote, int32_t cleanupTicks, int32_t status)
{
  Errno err = E_OK;
  dmSessInfo *recP = newRecord(sid, sessInfo, regformount, node, remote, cleanupTicks, status, &err);
  if (recP == nullptr)
    return err;
  dmSessInfo *lastP = lastSession.get();
  recP->prev = lastP;
  if (lastP != nullptr)
    lastP->next = recP;
  else
    firstSession = recP;
  lastSession = recP;
  dmNumSessions++;
  return E_OK;
}

Errno dmSessionsAtNode::GetNodeAddr(uint64_t sid, uint32_t *nodeP) const
{
  for (dmSessInfo *recP = firstSession.get(); recP != nullptr; recP = recP->next.get())
    if (recP->sid.get() == sid && recP->status == dmSessValid)
    {
      *nodeP = recP->node;
      return E_OK;
    }
  return E_INVAL;
}

Errno dmSessionsAtNode::GetSessInfoP(uint64_t sid, dmSessInfo **outP, int32_t wanted) const
{
  for (dmSessInfo *recP = firstSession.get(); recP != nullptr; recP = recP->next.get())
    if (recP->sid.get() == sid && (wanted == dmSessAnyStatus || recP->status == wanted))
    {
      *outP = recP;
      return E_OK;
    }
  *outP = nullptr;
  return E_INVAL;
}

Errno dmSessionsAtNode::ResumeSession(uint64_t sid, uint32_t newNode, char *sessInfo, uint32_t keepInfo,
                                      uint32_t *regformountP, uint32_t *wasRecoveringP, uint32_t *oldNodeP,
                                      uint32_t *changedP, int32_t cleanupTicks)
{
  *wasRecoveringP = 0;
  for (dmSessInfo *recP = firstSession.get(); recP != nullptr; recP = recP->next.get())
  {
    if (recP->sid.get() != sid)
      continue;
    const int32_t st = recP->status;
    if (st == dmSessDown || st == dmSessFailed || st == dmSessRecover)
    {
      *oldNodeP = recP->node;
      if (st == dmSessRecover && newNode != recP->node)
        *wasRecoveringP = 1;
      *regformountP = recP->regformount;
      recP->status = dmSessValid;
      recP->cleanupTicks = cleanupTicks + 1;
      if (newNode != recP->node)
      {
        *changedP = 1;
        recP->node = newNode;
      }
      if (keepInfo != 0 || sameInfo(recP, sessInfo))
        memcpy(sessInfo, recP->sessInfo, DM_SESSION_INFO_FIELD);
      else
      {
        *changedP = 1;
        copyInfo(recP->sessInfo, sessInfo);
      }
      return E_OK;
    }
    if (st == dmSessValid)
    {
      if (recP->node != newNode)
        return E_INVAL;
      *regformountP = recP->regformount;
      if (keepInfo == 0 && !sameInfo(recP, sessInfo))
      {
        *changedP = 1;
        copyInfo(recP->sessInfo, sessInfo);
      }
      *oldNodeP = recP->node;
      return E_OK;  // ids are unique
    }
  }
  return E_INVAL;
}

void dmSessionsAtNode::updateSessionState(uint32_t node, int32_t status, int32_t cleanupTicks)
{
  const bool starts = status == dmSessDown || status == dmSessFailed || status == dmSessRecover;
  for (dmSessInfo *recP = firstSession.get(); recP != nullptr; recP = recP->next.get())
  {
    if (recP->node != node)
      continue;
    if (starts && recP->cleanupTicks == cleanupTicks + 1)
      recP->cleanupTicks = cleanupTicks;
    recP->status = status;
  }
}

Errno dmSessionsAtNode::SetMountDisp(uint64_t sid, uint32_t set, uint32_t node, char *sessInfoOut)
{
  for (dmSessInfo *recP = firstSession.get(); recP != nullptr; recP = recP->next.get())
    if (recP->sid.get() == sid && recP->node == node && recP->status == dmSessValid)
    {
      recP->regformount = set != 0 ? 1 : 0;
      if (sessInfoOut != nullptr)
        memcpy(sessInfoOut, recP->sessInfo, DM_SESSION_INFO_FIELD);
      return E_OK;
    }
  return E_INVAL;
}

Errno dmSessionsAtNode::RemoveSessionFromList(uint64_t sid, uint32_t node, uint32_t *regformountP)
{
  for (dmSessInfo *recP = firstSession.get(); recP != nullptr; recP = recP->next.get())
    if (recP->sid.get() == sid && recP->node == node)
    {
      if (regformountP != nullptr)
        *regformountP = recP->regformount;
      RemoveThisSessionFromList(recP);
      return E_OK;
    }
  return E_INVAL;
}

void dmSessionsAtNode::RemoveThisSessionFromList(dmSessInfo *recP)
{
  dmSessInfo *prevP = recP->prev.get();
  dmSessInfo *nextP = recP->next.get();
  if (prevP != nullptr)
    prevP->next = nextP;
  else
    firstSession = nextP;
  if (nextP != nullptr)
    nextP->prev = prevP;
  else
    lastSession = prevP;
  freeRecord(recP);
  dmNumSessions--;
}

Errno dmSessionsAtNode::GetAllSid(uint64_t *sids, uint32_t *countP) const
{
  uint32_t n = 0;
  for (dmSessInfo *recP = firstSession.get(); recP != nullptr; recP = recP->next.get())
  {
    if (n >= *countP)
      return E_INVAL;
    sids[n++] = recP->sid.get();
  }
  *countP = n;
  return E_OK;
}

void dmSessionsAtNode::GetAllSessRegForMount(int32_t *numP, dmSessionLocator *out) const
{
  int32_t n = 0;
  for (dmSessInfo *recP = firstSession.get(); recP != nullptr; recP = recP->next.get())
    if (recP->status == dmSessValid && recP->regformount != 0)
    {
      out[n].sid = recP->sid;
      out[n].node = recP->node;
      n++;
    }
  *numP = n;
}

void dmSessionsAtNode::GetAllSessRegAndNotRegForMount(int32_t *totalP, int32_t *numRegP,
                                                      dmSessionLocatorAndInfo *out) const
{
  int32_t front = 0;
  int32_t back = *totalP - 1;
  for (dmSessInfo *recP = firstSession.get(); recP != nullptr; recP = recP->next.get())
  {
    LOGASSERT(front <= back);
    dmSessionLocatorAndInfo &e = out[recP->regformount != 0 ? front++ : back--];
    e.sid = recP->sid;
    e.node = recP->node;
    memcpy(e.info, recP->sessInfo, sizeof e.info);
    e.infoEnd[0] = 0;
    e.cleanupTicks = recP->cleanupTicks;
  }
  LOGASSERT(front - 1 == back);
  *numRegP = front;
}

void dmSessionsAtNode::GetAllFailedSessForNode(int32_t *numP, dmRecoverySessInfo *out, uint32_t node)
{
  int32_t n = 0;
  for (dmSessInfo *recP = firstSession.get(); recP != nullptr; recP = recP->next.get())
    if (recP->node == node && (recP->status == dmSessDown || recP->status == dmSessFailed))
    {
      fillRecovery(&out[n++], recP, dmSessRecover);
      recP->status = dmSessRecover;
    }
  *numP = n;
}

void dmSessionsAtNode::dmTakeoverQuery(dmRecoverySessInfo *out, int32_t *numP) const
{
  int32_t n = 0;
  for (dmSessInfo *recP = firstSession.get(); recP != nullptr; recP = recP->next.get())
    if (recP->status == dmSessValid || recP->status == dmSessRecover)
    {
      LOGASSERT(n < dmNumSessions);
      fillRecovery(&out[n++], recP, recP->status);
    }
  *numP = n;
}

void dmSessionsAtNode::handleSessionMgrCleanupTimeoutTick(int32_t inactive, dmSessionLocatorAndInfo *expired,
                                                          int32_t *numP)
{
  int32_t n = 0;
  dmSessInfo *nextP = nullptr;
  for (dmSessInfo *recP = firstSession.get(); recP != nullptr; recP = nextP)
  {
    nextP = recP->next.get();
    if (recP->cleanupTicks == inactive)
      continue;
    if (--recP->cleanupTicks >= 1)
      continue;
    dmSessionLocatorAndInfo &e = expired[n++];
    e.sid = recP->sid;
    e.node = recP->node;
    memcpy(e.info, recP->sessInfo, sizeof e.info);
    e.cleanupTicks = recP->cleanupTicks;
    RemoveThisSessionFromList(recP);
  }
  *numP = n;
}

void dmSessionsAtNode::handleSessionNodeCleanupTimeoutTick(int32_t inactive, dmRecoverySessInfo *changed,
                                                           int32_t *numP)
{
  int32_t n = 0;
  for (dmSessInfo *recP = firstSession.get(); recP != nullptr; recP = recP->next.get())
  {
    if (recP->cleanupTicks == inactive)
      continue;
    recP->cleanupTicks--;
    fillRecovery(&changed[n++], recP, recP->status);
  }
  *numP = n;
}

namespace {

// The counters of a local session's queue.
void dumpEventQueue(const dmEventQueue &q)
{
  dprintf("     DMAPI event queue:\n");
  dprintf("       Number of events on queue (total/inactive/outstanding): %d/%d/%d\n", q.numOnQueue(),
          q.numInactive(), q.numOutstanding());
  dprintf("                                 (sync/async): %d/%d\n", q.numSync(), q.numOnQueue() - q.numSync());
  dprintf("                                 (repost): %d\n", q.numReposted());
  dprintf("       Event queue accumulative statistics:\n");
  dprintf("         Total number of events added (total/sync/async): %d/%d/%d\n", q.numAdded(), q.numAddedSync(),
          q.numAdded() - q.numAddedSync());
  const char *const names[] = {"reposted", "moved from another queue", "added as user event",
                               "received by the DM application", "responded by the DM application",
                               "moved to another queue"};
  const int32_t values[] = {q.numAddedReposted(), q.numMovedIn(), q.numAddedUser(),
                            q.numReceived(), q.numResponded(), q.numMovedOut()};
  for (int i = 0; i < 6; i++)
    dprintf("                                %s: %d\n", names[i], values[i]);
  dprintf("\n");
  const char *const statusNames[] = {"EV_INACTIVE", "EV_VALID", "EV_INVALID", "EV_ISRESPONDED"};
  int n = 1;
  for (const dmEventQueueElement *elP = q.head(); elP != nullptr; elP = elP->next, n++)
  {
    char addr[IPADDR_STRLEN + 16];
    dprintf("       Event Q element %d:\n", n);
    dprintf("          Status: %s %s\n",
            elP->status >= EV_INACTIVE && elP->status <= EV_ISRESPONDED ? statusNames[elP->status] : "??INVALID??",
            elP->repost != 0 ? "(repost)" : "");
    dprintf("          node %s\n", NodeAddr(static_cast<int32_t>(elP->origin)).tostring(addr));
    elP->event.dump();
    if (!(elP->event.token() == dmInvalidToken))
      elP->rights.dump();
  }
}

}  // namespace

void dmSessionsAtNode::dump() const
{
  dprintf("\n  DM sessions:  %d\n", dmNumSessions);
  if (firstSession.get() == nullptr)
    return;
  dprintf("     node address        id (hex)     regformount  status  cleanupTicks info\n");
  const int32_t inactive = dmInactiveCleanupTicks();
  for (dmSessInfo *recP = firstSession.get(); recP != nullptr; recP = recP->next.get())
  {
    char addr[IPADDR_STRLEN + 16];
    char ticks[16];
    if (recP->cleanupTicks == inactive)
      snprintf(ticks, sizeof ticks, "inactive");
    else
      snprintf(ticks, sizeof ticks, "%d", recP->cleanupTicks);
    dprintf("     %-15s %016llx %11s  %-7s %-12s %s\n", NodeAddr(static_cast<int32_t>(recP->node)).tostring(addr),
            static_cast<unsigned long long>(recP->sid.get()), recP->regformount != 0 ? "y" : "n",
            dmSessionStatusText(recP->status), ticks, recP->sessInfo);
    if (const dmSessLocal *localP = localOf(recP))
      dumpEventQueue(localP->EventQ);
  }
}
