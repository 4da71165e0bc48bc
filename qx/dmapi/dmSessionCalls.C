// The daemon's half of the DMAPI session calls (dmSessionCalls.h).
#include "qx/dmapi/dmSessionCalls.h"

#include <string.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/dmapi/dmDispMsgs.h"
#include "qx/dmapi/dmEventRecovery.h"
#include "qx/dmapi/shared/dmFileHandle.h"
#include "qx/dmapi/dmNodeSessList.h"
#include "qx/dmapi/dmSessionMgr.h"
#include "qx/dmapi/dmSessionsAtNode.h"
#include "qx/fs/GlobalFS.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/dmapiTicks.h"
#include "qx/tasking/mbTables.h"

namespace {

dmSessionsAtNode *localRegistry(GlobalFS *gP)
{
  return static_cast<dmSessionsAtNode *>(gP->dmSessionsP.get());
}

// Under the session mutex: the record this call made is dropped, and the
// registry with it when it was the last.
void dropRecord(GlobalFS *gP, dmSessInfo *recP)
{
  dmSessionsAtNode *regP = localRegistry(gP);
  regP->RemoveThisSessionFromList(recP);
  if (regP->dmNumSessions == 0)
  {
    dmSessionsAtNode::destroy(regP);
    gP->dmSessionsP = nullptr;
  }
}

// Step 3 of a create: the request registered here in its working status.
Errno registerLocally(GlobalFS *gP, uint64_t oldSid, const char *sessInfo, uint32_t keepInfo, int32_t *workingP,
                      bool *alreadyValidP, uint64_t *newSidP)
{
  const uint32_t me = shSeg()->clusterCfg->myAddr.value();
  dmSessionsAtNode *regP = localRegistry(gP);
  if (regP == nullptr)
  {
    Errno err = E_OK;
    regP = dmSessionsAtNode::create(oldSid, sessInfo, 0, me, false, dmInactiveCleanupTicks(), *workingP, &err);
    if (regP == nullptr)
      return err;
    gP->dmSessionsP = regP;
    return E_OK;
  }
  dmSessInfo *recP = nullptr;
  if (oldSid == 0 || regP->GetSessInfoP(oldSid, &recP, dmSessAnyStatus) != E_OK)
    return regP->AddSessionToList(oldSid, sessInfo, 0, me, false, dmInactiveCleanupTicks(), *workingP);
  if (recP->status == dmSessRecover)
  {
    recP->status = dmSessRecovering;
    *workingP = dmSessRecovering;
    return E_OK;
  }
  if (recP->status != dmSessValid)
    return E_INVAL;
  *newSidP = oldSid;
  *alreadyValidP = true;
  *workingP = dmSessValid;
  return E_OK;
}

void HandleMBdmCreateSession(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmCreateSessionParm *>(mbP);
  char info[DM_SESSION_INFO_FIELD];
  memcpy(info, p->info, sizeof info);
  info[DM_SESSION_INFO_LEN] = '\0';
  uint64_t newSid = 0;
  uint32_t reg = 0;
  p->result = PVXdmCreateSession(p->oldSid.get(), info, p->keepInfo, &newSid, &reg);
  p->newSid.set(newSid);
  p->regForMount = reg;
  memcpy(p->info, info, sizeof info);
}

void HandleMBdmDestroySession(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmDestroySessionParm *>(mbP);
  p->result = PVXdmDestroySession(p->sid.get());
}

void HandleMBdmGetAllSessions(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmGetAllSessionsParm *>(mbP);
  uint64_t *sids = p->bufP != 0 ? static_cast<uint64_t *>(fromKernelForm(p->bufP)) : nullptr;
  uint32_t n = 0;
  p->result = PVXdmGetAllSessions(sids, sids != nullptr ? p->capacity : 0, &n);
  p->nsessions = n;
}

void HandleMBdmSetDisp(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmSetDispParm *>(mbP);
  p->result = PVXdmSetDisp(p->sid.get(), p->handle, p->eventSet, p->knownHere);
}

void HandleMBdmGetAllDisp(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmGetAllDispParm *>(mbP);
  char *bufP = p->bufP != 0 ? static_cast<char *>(fromKernelForm(p->bufP)) : nullptr;
  uint64_t rlen = 0;
  p->result = PVXdmGetAllDisp(p->sid.get(), bufP, p->bufLen.get(), &rlen);
  p->retLen.set(rlen);
}

// The sessions the module asks a mount event of: the session manager of
// the stripe group's cluster (the local one for none).
void HandleMBdmGetAllDispForMount(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmGetAllDispForMountParm *>(mbP);
  p->locatorsP = 0;
  p->nlocators = 0;
  ClusterConfiguration *ccP = shSeg()->clusterCfg.get();
  if (p->sgP != 0)
    ccP = static_cast<StripeGroup *>(fromKernelForm(p->sgP))->homeClusterP.get();
  if (ccP == nullptr)
  {
    p->result = E_NOTREADY;
    return;
  }
  dmSessionLocator *locsP = nullptr;
  int32_t n = 0;
  p->result = dmGetAllDispForMount(ccP, &locsP, &n);
  if (p->result == E_OK && locsP != nullptr)
  {
    p->locatorsP = toKernelForm(locsP);
    p->nlocators = static_cast<uint32_t>(n);
  }
}

}  // namespace

Errno PVXdmCreateSession(uint64_t oldSid, char *sessInfo, uint32_t keepInfo, uint64_t *newSidP,
                         uint32_t *regForMountP)
{
  GlobalFS *gP = gblFS();
  ClusterConfiguration *ccP = shSeg()->clusterCfg.get();
  *regForMountP = 0;
  if (gP == nullptr || ccP == nullptr)
    return E_NOTREADY;
  int32_t working = oldSid != 0 ? dmSessResuming : dmSessCreated;
  bool alreadyValid = false;
  gP->dmSessionMutex.acquire();
  Errno err = registerLocally(gP, oldSid, sessInfo, keepInfo, &working, &alreadyValid, newSidP);
  gP->dmSessionMutex.release();
  if (err != E_OK || (alreadyValid && keepInfo != 0))
    return err;

  uint32_t regFromMgr = 0, resumed = 0;
  uint64_t sid = 0;
  err = dmAddSession(ccP, sessInfo, keepInfo, &sid, oldSid, &regFromMgr, &resumed);

  gP->dmSessionMutex.acquire();
  dmSessInfo *recP = nullptr;
  dmSessionsAtNode *regP = localRegistry(gP);
  LOGASSERT(regP != nullptr && regP->GetSessInfoP(oldSid, &recP, working) == E_OK);
  if (err == E_OK)
  {
    if (alreadyValid)
      strncpy(recP->sessInfo, sessInfo, DM_SESSION_INFO_FIELD - 1);
    else
    {
      recP->sid.set(sid);
      recP->status = dmSessValid;
      strncpy(recP->sessInfo, sessInfo, DM_SESSION_INFO_FIELD - 1);
      recP->cleanupTicks = dmInactiveCleanupTicks();
      recP->regformount = resumed != 0 ? regFromMgr : 0;
      *regForMountP = recP->regformount;
    }
    *newSidP = sid;
  }
  else if (working == dmSessRecovering)
    recP->status = dmSessRecover;
  else if (!alreadyValid)
    dropRecord(gP, recP);
  if (working == dmSessResuming || working == dmSessRecovering)
    gP->dmSessionCond.broadcast(E_OK);
  gP->dmSessionMutex.release();
  // The events that wait for the session on any node go to it here now.
  if (err == E_OK && resumed != 0)
    err = dmRecoveryResendEvents(sid, static_cast<uint32_t>(myNodeAddr.value()));
  return err;
}

Errno PVXdmDestroySession(uint64_t sid)
{
  GlobalFS *gP = gblFS();
  ClusterConfiguration *ccP = shSeg()->clusterCfg.get();
  if (gP == nullptr || ccP == nullptr)
    return E_NOTREADY;
  gP->dmSessionMutex.acquire();
  dmSessionsAtNode *regP = localRegistry(gP);
  dmSessInfo *recP = nullptr;
  Errno err = regP == nullptr ? E_INVAL : regP->GetSessInfoP(sid, &recP, dmSessAnyStatus);
  if (err != E_OK || (recP->status != dmSessValid && recP->status != dmSessRecover))
  {
    gP->dmSessionMutex.release();
    return err;
  }
  dmSessLocal *localP = dmSessionsAtNode::localOf(recP);
  if (localP != nullptr && localP->EventQ.numOnQueue() != 0)
  {
    gP->dmSessionMutex.release();
    return E_BUSY;
  }
  const int32_t before = recP->status;
  recP->status = dmSessDeleted;
  gP->dmSessionMutex.release();

  err = dmRemoveSession(ccP, sid);

  gP->dmSessionMutex.acquire();
  regP = localRegistry(gP);
  Errno found = regP == nullptr ? E_INVAL : regP->GetSessInfoP(sid, &recP, dmSessDeleted);
  if (found != E_OK)
    err = found;
  else if (err != E_OK)
    recP->status = before;
  else
    dropRecord(gP, recP);
  gP->dmSessionMutex.release();
  return err;
}

Errno PVXdmGetAllSessions(uint64_t *sids, uint32_t nelem, uint32_t *rnelemP)
{
  ClusterConfiguration *ccP = shSeg()->clusterCfg.get();
  if (ccP == nullptr)
    return E_NOTREADY;
  return dmGetAllSessions(ccP, sids, nelem, rnelemP);
}

Errno PVXdmSetDisp(uint64_t sid, const dmHandleRec &handle, uint32_t events, uint32_t sessionChecked)
{
  GlobalFS *gP = gblFS();
  ClusterConfiguration *ccP = shSeg()->clusterCfg.get();
  if (gP == nullptr || ccP == nullptr)
    return E_NOTREADY;
  if (!dmSameHandle(handle, dmGlobalFileHandle))
  {
    // A file system handle: its id, inode 0, generation all ones.  The
    // module passes no other kind, but the record is not trusted.
    const bool fsHandle = (handle.fsId.word[0] != 0 || handle.fsId.word[1] != 0) && handle.inode.get() == 0 &&
                          handle.generation == 0xFFFFFFFF;
    if (!fsHandle)
      return E_INVAL;
    if (sessionChecked == 0)
    {
      Errno err = PVXdmGetSessLocAndInfo(sid, nullptr);
      if (err != E_OK)
        return err;
    }
    return dmSetDispAtMgr(ccP, sid, handle.fsId, events);
  }
  const uint32_t set = (events & 1u << (DM_EVENT_MOUNT - 1)) != 0 ? 1 : 0;
  Errno err = dmSetMountDisp(ccP, sid, set);
  if (err != E_OK)
    return err;
  gP->dmSessionMutex.acquire();
  dmSessionsAtNode *regP = localRegistry(gP);
  err = regP == nullptr ? E_INVAL : regP->SetMountDisp(sid, set, ccP->myAddr.value(), nullptr);
  gP->dmSessionMutex.release();
  return err;
}

Errno PVXdmGetAllDisp(uint64_t sid, char *buffer, uint64_t buflen, uint64_t *rlenP)
{
  ClusterConfiguration *ccP = shSeg()->clusterCfg.get();
  if (ccP == nullptr)
    return E_NOTREADY;
  return dmGetAllDispAtMgr(ccP, sid, buffer, buffer != nullptr ? buflen : 0, rlenP);
}

void dmRegisterSessionRequests()
{
  dmRequestHooks[kDmGetAllDisp] = HandleMBdmGetAllDisp;
  dmRequestHooks[kDmGetAllDispForMount] = HandleMBdmGetAllDispForMount;
  dmRequestHooks[kDmSetDisp] = HandleMBdmSetDisp;
  dmRequestHooks[kDmCreateSession] = HandleMBdmCreateSession;
  dmRequestHooks[kDmDestroySession] = HandleMBdmDestroySession;
  dmRequestHooks[kDmGetAllSessions] = HandleMBdmGetAllSessions;
}
