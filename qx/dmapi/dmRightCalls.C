// The access-right calls and the token-right check at the node of the
// token's session (dmRightCalls.h), and the parts of AccessRights that
// touch the files' locks (dmAccessRights.h).
#include "qx/dmapi/dmRightCalls.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/dmapi/dmAccessRights.h"
#include "qx/dmapi/dmCachedRights.h"
#include "qx/dmapi/dmEventQueue.h"
#include "qx/dmapi/shared/dmFileHandle.h"
#include "qx/dmapi/dmFileOp.h"
#include "qx/dmapi/dmSessionsAtNode.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/mbTables.h"

namespace {

// The operation context of the right calls: its row of the file lock
// table takes the DMAPI lock in wf for a shared right and in xw for an
// exclusive one.
const int rightCallOpContext = 8;
const int kWaitBroadcast = 34823;

// Codes of these calls that Errno.h has no name for.
const Errno E_DM_NOT_OUTSTANDING = 3;
const Errno E_DM_NOT_HELD = 13;

class RightOpContext
{
 public:
  RightOpContext() : prev(threadOpContext()) { setThreadOpContext(rightCallOpContext); }
  ~RightOpContext() { setThreadOpContext(prev); }
  RightOpContext(const RightOpContext &) = delete;
  RightOpContext &operator=(const RightOpContext &) = delete;

 private:
  int prev;
};

// The DMAPI session mutex, which guards every session's queue and the
// rights of its elements, held while `held`.
class SessionLock
{
 public:
  explicit SessionLock(GlobalFS *gArgP) : gP(gArgP) { acquire(); }
  ~SessionLock() { release(); }
  SessionLock(const SessionLock &) = delete;
  SessionLock &operator=(const SessionLock &) = delete;
  void acquire()
  {
    if (!held)
      gP->dmSessionMutex.acquire();
    held = true;
  }
  void release()
  {
    if (held)
      gP->dmSessionMutex.release();
    held = false;
  }

 private:
  GlobalFS *gP;
  bool held = false;
};

// Whether the registry of this node's sessions lists `sid`, in any state.
bool sessionLivesHere(GlobalFS *gP, uint64_t sid)
{
  auto *regP = static_cast<dmSessionsAtNode *>(gP->dmSessionsP.get());
  dmSessInfo *recP = nullptr;
  return regP != nullptr && regP->GetSessInfoP(sid, &recP, dmSessAnyStatus) == E_OK;
}

// A change of the element's rights sent to the nodes that keep a copy;
// the mutex is given back meanwhile.
void sendChange(GlobalFS *gP, dmEventQueueElement *elP, uint32_t type, uint64_t sid, const dmToken &token,
                const dmHandleRec &h, uint32_t right)
{
  if (elP->rights.numCachedNodes > 0)
    dmBcastUpdateAR(gP, elP->rights, &elP->rightsBroadcasting, type, sid, token, h, right);
}

// The element of `token` in the queue of the session `sid` hosted here,
// with the session mutex held, once no change of its rights is being
// sent out: 22 for no registry, no valid session here or no event of
// the token; 3 for an event no longer outstanding.
Errno findElement(GlobalFS *gP, uint64_t sid, const dmToken &token, dmEventQueueElement **elPP)
{
  for (;;)
  {
    *elPP = nullptr;
    auto *regP = static_cast<dmSessionsAtNode *>(gP->dmSessionsP.get());
    dmSessInfo *recP = nullptr;
    dmSessLocal *localP = nullptr;
    if (regP != nullptr && regP->GetSessInfoP(sid, &recP, dmSessValid) == E_OK)
      localP = dmSessionsAtNode::localOf(recP);
    dmEventQueueElement *elP = localP != nullptr ? localP->EventQ.GetEventQueueElement(token, EV_ANY) : nullptr;
    if (elP == nullptr)
      return E_INVAL;
    if (elP->status != EV_VALID)
      return E_DM_NOT_OUTSTANDING;
    if (!elP->rightsBroadcasting)
    {
      *elPP = elP;
      return E_OK;
    }
    (void)gP->dmSessionCond.wait(kWaitBroadcast, "waiting for broadcast to end");
  }
}

void countRight(StripeGroup *sgP, int delta)
{
  __atomic_fetch_add(&sgP->nDmAccessRights, delta, __ATOMIC_SEQ_CST);
}

// The stripe group of a held right's file system: the right holds one use
// of it, so it is there.
StripeGroup *heldStripeGroup(const dmHandleRec &h)
{
  DiskUID fsId = h.fsId;
  StripeGroup *sgP = nullptr;
  Errno err = StripeGroupCfg::useStripeGroup(&sgP, nullptr, &fsId, 0, 0, -1);
  LOGASSERT_TEXT(err == E_OK && sgP != nullptr, "sgP != NULL");
  return sgP;
}

// A right held on `f`'s file by the token: the entry, one open of the
// file charged as an open file's, the stripe group's count; the lock and
// the stripe-group use pass from the operation to the right.
Errno grant(GlobalFS *gP, AccessRights &ar, const dmHandleRec &h, uint32_t right, dmFileOp &f)
{
  Errno err = f.ofP->mutex.kAcquire();
  if (err != E_OK)
    return err;
  if ((err = gP->globalMutex.kAcquire()) != E_OK)
  {
    f.ofP->mutex.release();
    return err;
  }
  err = ar.AddToList(h, right, f.op.dmLockMode, f.ofP);
  if (err == E_OK)
    OpenInstance::chargeFirst(f.ofP);
  gP->globalMutex.release();
  f.ofP->mutex.release();
  if (err != E_OK)
    return err;
  ar.version++;
  countRight(f.sgP, 1);
  f.op.dmLockMode = lm_nl;
  f.sgP = nullptr;
  return E_OK;
}

// Shared to exclusive without waiting for another holder of the file's
// DMAPI lock here (16 then): 22 without a right, 0 when exclusive
// already, 1 for another level.  The lock's token may have to come from
// another node, so the lock changes without the session mutex while the
// element's change mark holds off every other operation on the token.
Errno upgradeHeld(GlobalFS *gP, SessionLock &s, dmEventQueueElement *elP, const dmHandleRec &h)
{
  fileAccessRight *arP = elP->rights.FindAccessRight(h);
  if (arP == nullptr)
    return E_INVAL;
  LOGASSERT_TEXT(arP->ofP != nullptr, "ARP->ofP != NULL");
  if (arP->ARight == DM_RIGHT_EXCL)
    return E_OK;
  if (arP->ARight != DM_RIGHT_SHARED)
    return 1;
  // A file system without DMAPI takes no DMAPI lock.
  int got = lm_xw;
  Errno err = E_OK;
  if (arP->dmLockMode != lm_nl)
  {
    LOGASSERT_TEXT(arP->dmLockMode == lm_wf, "ARP->dmLockMode == dms");
    OpenFile *ofP = arP->ofP;
    elP->rightsBroadcasting = true;
    elP->rightsLockChanging = true;
    s.release();
    err = ofP->dmLk.change_lock_pelix(ofP, lm_wf, lm_xw, &got, LK_NOWAIT_HERE, 0);
    s.acquire();
    elP->rightsBroadcasting = false;
    elP->rightsLockChanging = false;
    gP->dmSessionCond.broadcast(E_OK);
    arP = elP->rights.FindAccessRight(h);
    if (err != E_OK || got != lm_xw)
      return E_BUSY;
    got = lm_xw;
  }
  else
    got = lm_nl;
  arP->ARight = DM_RIGHT_EXCL;
  arP->dmLockMode = got;
  elP->rights.version++;
  return E_OK;
}

// A request on a handle the token holds a right on: the same level
// changes nothing; exclusive over shared upgrades without waiting (never
// with the wait flag: 13); shared over exclusive downgrades.
Errno changeHeld(GlobalFS *gP, SessionLock &s, dmEventQueueElement *elP, const dmHandleRec &h, uint32_t right,
                 uint32_t flags)
{
  const fileAccessRight *heldP = elP->rights.FindAccessRight(h);
  if (heldP->ARight == right)
    return E_OK;
  if (right == DM_RIGHT_EXCL)
  {
    if ((flags & DM_RR_WAIT) != 0)
      return E_DM_NOT_HELD;
    return upgradeHeld(gP, s, elP, h) == E_OK ? E_OK : E_BUSY;
  }
  return elP->rights.DowngradeAccessRight(h);
}

void HandleMBdmCheckAccessRight(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmCheckAccessRightParm *>(mbP);
  p->result = CheckTokenAccessRight(p->sid.get(), p->token, p->handle, p->right);
}

void HandleMBdmRequestRight(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmRequestRightParm *>(mbP);
  p->result = PVXdmRequestRight(p->sid.get(), p->handle, p->token, p->right, p->flags);
}

void HandleMBdmReleaseRight(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmReleaseRightParm *>(mbP);
  p->result = PVXdmReleaseRight(p->sid.get(), p->handle, p->token);
}

void HandleMBdmUpgradeRight(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmUpgradeRightParm *>(mbP);
  p->result = PVXdmUpgradeRight(p->sid.get(), p->handle, p->token);
}

void HandleMBdmDowngradeRight(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmDowngradeRightParm *>(mbP);
  p->result = PVXdmDowngradeRight(p->sid.get(), p->handle, p->token);
}

void HandleMBdmQueryRight(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmQueryRightParm *>(mbP);
  uint32_t right = p->right;
  p->result = PVXdmQueryRight(p->sid.get(), p->handle, p->token, &right);
  p->right = right;
}

}  // namespace

Errno PVXdmRequestRight(uint64_t sid, const dmHandleRec &h, const dmToken &token, uint32_t right, uint32_t flags)
{
  GlobalFS *gP = gblFS();
  if (gP == nullptr || (right != DM_RIGHT_SHARED && right != DM_RIGHT_EXCL))
    return E_INVAL;
  RightOpContext context;
  SessionLock s(gP);
  dmEventQueueElement *elP = nullptr;
  Errno err = findElement(gP, sid, token, &elP);
  if (err != E_OK)
    return err;
  if (const fileAccessRight *heldP = elP->rights.FindAccessRight(h))
  {
    const uint32_t was = heldP->ARight;
    err = changeHeld(gP, s, elP, h, right, flags);
    if (err == E_OK && was != right)
      sendChange(gP, elP, right == DM_RIGHT_EXCL ? arUpgradeRight : arDowngradeRight, sid, token, h, right);
    else if (err == E_OK)
      sendChange(gP, elP, arAddRight, sid, token, h, right);
    return err;
  }
  // The file is locked without the session mutex: even a request that
  // must not wait for a holder of the file's DMAPI lock here (11 then)
  // may have to fetch the lock's token from another node first.  The
  // token is looked up again afterwards.
  const bool wait = (flags & DM_RR_WAIT) != 0;
  dmFileOp f;
  s.release();
  err = f.lock(h, static_cast<int>(right), lm_ro, dmReservedAttrCalls, wait ? 0 : LK_NOWAIT_HERE);
  if (err == E_DATA_SHIPPING)
    err = E_BADF;
  // A right is held on a regular file only.
  if (err == E_OK && (f.ofP->metadata.inode.mode & S_IFMT) != S_IFREG)
    err = E_BADF;
  if (err == E_OK)
  {
    s.acquire();
    err = findElement(gP, sid, token, &elP);
    // Another request of the token was granted while this one waited:
    // its right stands, and this one's lock goes back.
    const fileAccessRight *nowP = err == E_OK ? elP->rights.FindAccessRight(h) : nullptr;
    if (nowP != nullptr && nowP->ARight != right)
      return E_BUSY;
    if (nowP != nullptr)
    {
      sendChange(gP, elP, arAddRight, sid, token, h, right);
      return E_OK;
    }
  }
  if (err == E_OK)
    err = grant(gP, elP->rights, h, right, f);
  if (err == E_OK)
    sendChange(gP, elP, arAddRight, sid, token, h, right);
  TRACE_X(TRACE_dmapi, 3, 0x1E0E0D01, "PVXdmRequestRight: inode %u right %u flags 0x%X: %d",
          static_cast<uint32_t>(h.inode.get()), right, flags, err);
  return err;
}

Errno PVXdmQueryRight(uint64_t sid, const dmHandleRec &h, const dmToken &token, uint32_t *rightP)
{
  GlobalFS *gP = gblFS();
  if (gP == nullptr)
    return E_INVAL;
  SessionLock s(gP);
  dmEventQueueElement *elP = nullptr;
  Errno err = findElement(gP, sid, token, &elP);
  if (err != E_OK)
    return err;
  const fileAccessRight *arP = elP->rights.FindAccessRight(h);
  if (arP == nullptr)
    return E_NOENT;
  *rightP = arP->ARight;
  return E_OK;
}

Errno PVXdmUpgradeRight(uint64_t sid, const dmHandleRec &h, const dmToken &token)
{
  GlobalFS *gP = gblFS();
  if (gP == nullptr)
    return E_INVAL;
  SessionLock s(gP);
  dmEventQueueElement *elP = nullptr;
  Errno err = findElement(gP, sid, token, &elP);
  if (err == E_OK && (err = upgradeHeld(gP, s, elP, h)) == E_OK)
    sendChange(gP, elP, arUpgradeRight, sid, token, h, DM_RIGHT_EXCL);
  return err;
}

Errno PVXdmDowngradeRight(uint64_t sid, const dmHandleRec &h, const dmToken &token)
{
  GlobalFS *gP = gblFS();
  if (gP == nullptr)
    return E_INVAL;
  SessionLock s(gP);
  dmEventQueueElement *elP = nullptr;
  Errno err = findElement(gP, sid, token, &elP);
  if (err == E_OK && (err = elP->rights.DowngradeAccessRight(h)) == E_OK)
    sendChange(gP, elP, arDowngradeRight, sid, token, h, DM_RIGHT_SHARED);
  return err;
}

Errno PVXdmReleaseRight(uint64_t sid, const dmHandleRec &h, const dmToken &token)
{
  GlobalFS *gP = gblFS();
  if (gP == nullptr)
    return E_INVAL;
  SessionLock s(gP);
  dmEventQueueElement *elP = nullptr;
  Errno err = findElement(gP, sid, token, &elP);
  if (err != E_OK)
    return err;
  OpenFile *ofP = nullptr;
  elP->rights.ReleaseAccessRight(h, &ofP);
  sendChange(gP, elP, arReleaseRight, sid, token, h, DM_RIGHT_NULL);
  s.release();
  if (ofP == nullptr)
    return E_DM_NOT_HELD;
  dmCleanupAccessRight(ofP);
  return E_OK;
}

Errno CheckTokenAccessRight(uint64_t sid, const dmToken &token, const dmHandleRec &h, uint32_t right)
{
  GlobalFS *gP = gblFS();
  if (gP == nullptr)
    return E_INVAL;
  SessionLock s(gP);
  dmEventQueueElement *elP = nullptr;
  Errno err = findElement(gP, sid, token, &elP);
  if (err == E_OK)
    return elP->rights.CheckAccessRight(h, right);
  // A session of another node: this node's copy of the token's rights,
  // fetched from the session's node at the first check.
  if (err == E_INVAL && !sessionLivesHere(gP, sid))
  {
    s.release();
    return dmCheckCachedAccessRight(gP, sid, token, h, right);
  }
  return err;
}

Errno dmRightsForCopy(GlobalFS *gP, uint64_t sid, const dmToken &token, const dmHandleRec &h, uint32_t node,
                      dmFileHandleAndAR **arrayPP, int32_t *countP, uint32_t *rightP, int32_t *versionP)
{
  SessionLock s(gP);
  dmEventQueueElement *elP = nullptr;
  Errno err = findElement(gP, sid, token, &elP);
  if (err == E_OK)
    err = elP->rights.getAllAccessRights(h, arrayPP, countP, rightP);
  // A token without a right keeps no copy anywhere.
  if (err == E_OK && *countP > 0 && (err = elP->rights.addNodeToCachedARList(node)) != E_OK)
  {
    free(*arrayPP);
    *arrayPP = nullptr;
  }
  if (err == E_OK)
    *versionP = elP->rights.version;
  return err;
}

Errno dmCheckTokenRight(uint64_t sid, const dmToken &token, const dmHandleRec &h, uint32_t right)
{
  return token == dmNoToken ? E_OK : CheckTokenAccessRight(sid, token, h, right);
}

namespace {

// The copies of the rights of a node's sessions go when it goes down.
void rightsNodeDown(NodeAddr node)
{
  GlobalFS *gP = gblFS();
  if (gP == nullptr)
    return;
  gP->dmSessionMutex.acquire();
  dmDropCachedRightsOfNode(gP, node.value());
  gP->dmSessionMutex.release();
}

}  // namespace

void dmRegisterRightCalls()
{
  dmRightsNodeDownHookP = rightsNodeDown;
  dmRequestHooks[kDmCheckAccessRights] = HandleMBdmCheckAccessRight;
  dmRequestHooks[kDmRequestRight] = HandleMBdmRequestRight;
  dmRequestHooks[kDmReleaseRight] = HandleMBdmReleaseRight;
  dmRequestHooks[kDmUpgradeRight] = HandleMBdmUpgradeRight;
  dmRequestHooks[kDmDowngradeRight] = HandleMBdmDowngradeRight;
  dmRequestHooks[kDmQueryRight] = HandleMBdmQueryRight;
}

// ---- AccessRights: the parts that touch the files' locks

Errno AccessRights::DowngradeAccessRight(const dmHandleRec &h)
{
  fileAccessRight *arP = FindAccessRight(h);
  if (arP == nullptr)
    return E_INVAL;
  if (arP->ARight != DM_RIGHT_EXCL)
    return 1;
  LOGASSERT_TEXT(arP->ofP != nullptr, "ARP->ofP != NULL");
  int got = lm_nl;
  if (arP->dmLockMode != lm_nl)
  {
    LOGASSERT_TEXT(arP->dmLockMode == lm_xw, "ARP->dmLockMode == dmx");
    arP->ofP->dmLk.downgrade_lock_pelix(arP->ofP, lm_xw, lm_wf, &got);
  }
  arP->ARight = DM_RIGHT_SHARED;
  arP->dmLockMode = got;
  version++;
  return E_OK;
}

void AccessRights::ReleaseAccessRight(const dmHandleRec &h, OpenFile **ofPP)
{
  *ofPP = nullptr;
  for (int32_t i = 0; i < numAR; i++)
  {
    fileAccessRight *arP = nth(i);
    if (!dmSameHandle(arP->handle, h))
      continue;
    LOGASSERT_TEXT(arP->ofP != nullptr, "ARP->ofP != NULL");
    OpenFile *ofP = arP->ofP;
    const dmHandleRec held = arP->handle;
    if (arP->dmLockMode != lm_nl)
      ofP->dmLk.unlock_pelix(ofP, arP->dmLockMode);
    removeAt(i);
    version++;
    StripeGroup *sgP = heldStripeGroup(held);
    countRight(sgP, -1);
    sgP->EndUse();
    *ofPP = ofP;
    return;
  }
}

void AccessRights::ReleaseAll()
{
  for (int32_t i = 0; i < numAR; i++)
  {
    fileAccessRight *arP = nth(i);
    LOGASSERT_TEXT(arP->ofP != nullptr, "ARP->ofP != NULL");
    StripeGroup *sgP = heldStripeGroup(arP->handle);
    if (arP->dmLockMode != lm_nl)
      arP->ofP->dmLk.unlock_pelix(arP->ofP, arP->dmLockMode);
    sgP->EndUse();
    countRight(sgP, -1);
    dmCleanupAccessRight(arP->ofP);
  }
  version++;
}

bool AccessRights::releaseAllARforSg(StripeGroup *sgP, OpenFile **ofPs, int32_t room, int32_t *nP)
{
  bool any = false;
  for (int32_t i = 0; i < numAR;)
  {
    fileAccessRight *arP = nth(i);
    if (memcmp(&arP->handle.fsId, &sgP->sgUid, sizeof sgP->sgUid) != 0)
    {
      i++;
      continue;
    }
    LOGASSERT_TEXT(arP->ofP != nullptr, "ARP->ofP != NULL");
    // The stripe group counts every right on it held here.
    LOGASSERT_TEXT(*nP < room, "*nP < room");
    OpenFile *ofP = arP->ofP;
    if (arP->dmLockMode != lm_nl)
      ofP->dmLk.unlock_pelix(ofP, arP->dmLockMode);
    // The later rights move up into the freed place: look at it again.
    removeAt(i);
    countRight(sgP, -1);
    ofPs[(*nP)++] = ofP;
    any = true;
  }
  if (any)
    version++;
  return any;
}

void dmCleanupAccessRight(OpenFile *ofP)
{
  StripeGroup *sgP = ofP->sgP.get();
  if (ofP->mutex.kAcquire() == E_OK)
  {
    if (ofP->openInstCount == 1)
      (void)ofP->releaseOpenFile();
    else
    {
      ofP->openInstCount--;
      ofP->mutex.release();
    }
  }
  if (sgP != nullptr)
    sgP->EndUse();
}
