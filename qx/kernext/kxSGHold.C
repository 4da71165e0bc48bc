#include "qx/kernext/kxSGHold.h"

#include "qx/cxi/cxi.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/base/kLogger.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kx.h"
#include "qx/kernext/kxQuiesce.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/linux/swapd.h"

namespace {

const char *const kSGHoldSrc = "qx/kernext/kxSGHold";

// The gate: parks the calling thread while its stripe group is quiesced.
// Called and returns with SegmentLock held.
Errno quiesceGate(StripeGroup *sgP)
{
  // The daemon's own threads pass: they are the ones that resume.
  if (!sgP->quiesceAllOps || cxiIsKovaThread())
    return E_OK;
  while (sgP->quiesceAllOps)
  {
    if (DaemonPID < 1)
      return E_DAEMON_DEATH;
    sgP->nQuiesceUsers++;
    // This arrival may be the one the quiesce command waits for.
    if (sgP->nQuiesceUsers == sgP->nVfsUsers)
      cxiWaitEventBroadcast(&quiesceSGCommandCond);
    int rc = cxiWaitEventWait(&quiesceSGThreadsCond, &SegmentLock, CXI_WAIT_INTERRUPTIBLE);
    sgP->nQuiesceUsers--;
    if (rc == E_INTR)
      return E_INTR;
    // Any other wake-up retests the flag (the event is global).
  }
  return E_OK;
}

// Steps shared by both holds, under SegmentLock: the segment, the mount's
// stripe group and its user count.  On an error nothing is held.
Errno holdSegAndCount(SegMapStatus *statusP, kovaVfsData_t *vfsP, StripeGroup **sgPP, uint32_t *newUseP)
{
  *statusP = SegNotMapped;
  *newUseP = 0;
  *sgPP = nullptr;
  if (!CanMapSharedSeg || NeedToUnmapSharedSeg == 1)
    return E_DAEMON_DEATH;
  if (vfsP == nullptr)
    return E_INVAL;
  StripeGroup *sgP = vfsP->sgP;
  if (sgP == nullptr)
    return E_STALE;
  SegmentHoldCount++;
  *statusP = SegMapped;
  sgP->nVfsUsers++;
  if (sgP->vfsUserTransition)
  {
    sgP->newVfsUserCount++;
    *newUseP = 1;
  }
  *sgPP = sgP;
  return E_OK;
}

}  // namespace

StripeGroup *stripeGroupInSegment(unsigned long sgW)
{
  if (sgW > 0xFFFFFFFFul || (sgW & 7) != 0 || !kInSegment(static_cast<uint32_t>(sgW), sizeof(StripeGroup)))
    return nullptr;
  return kPtr<StripeGroup>(static_cast<uint32_t>(sgW));
}

StripeGroup *stripeGroupFromDaemon(unsigned long sgW)
{
  StripeGroup *sgP = stripeGroupInSegment(sgW);
  if (sgP == nullptr)
    return nullptr;
  // Only a stripe group the daemon gave a mount: the kernel changes its
  // counts in place.
  bool known = false;
  brix_mounts_lock();
  for (kovaVfsData_t *v = brix_mount_list; v != nullptr && !known; v = v->next)
    known = v->sgP == sgP;
  brix_mounts_unlock();
  return known ? sgP : nullptr;
}

int32_t stripeGroupLocalId(const StripeGroup *sgP)
{
  return sgP == nullptr ? -1 : sgP->localSGId;
}

uint32_t stripeGroupMountId(unsigned long sgW)
{
  StripeGroup *sgP = stripeGroupFromDaemon(sgW);
  return sgP == nullptr ? 0 : static_cast<uint32_t>(sgP->mountId);
}

[[nodiscard]] Errno HoldDaemonSegAndSG(SegMapStatus *statusP, int32_t *savedP, kovaVfsData_t *vfsP,
                                       StripeGroup **sgPP, uint32_t *newUseP, int32_t *nPagesP)
{
  cxiBlockingMutexAcquire(&SegmentLock);
  StripeGroup *sgP;
  Errno err = holdSegAndCount(statusP, vfsP, &sgP, newUseP);
  if (err == E_OK)
    err = quiesceGate(sgP);
  if (err != E_OK)
  {
    cxiBlockingMutexRelease(&SegmentLock);
    ReleaseDaemonSegAndSG(*statusP, *savedP, sgP, *newUseP, 0);
    *statusP = SegNotMapped;
    *newUseP = 0;
    return err;
  }
  if (nPagesP != nullptr)
  {
    if (*nPagesP != 0)
      kAssertFailed(kSGHoldSrc, __LINE__, "*nPagesDeclaredP == 0");
    int32_t n = vfsP->pagesPerOp;
    if (n > 0)
      admitPages(static_cast<uint32_t>(n));
    *nPagesP = n > 0 ? n : 0;
  }
  cxiBlockingMutexRelease(&SegmentLock);
  *sgPP = sgP;
  return E_OK;
}

[[nodiscard]] Errno HoldDaemonSegAndSGNonBlock(SegMapStatus *statusP, int32_t *, kovaVfsData_t *vfsP,
                                               StripeGroup **sgPP, uint32_t *newUseP)
{
  BlockingLock l(&SegmentLock);
  return holdSegAndCount(statusP, vfsP, sgPP, newUseP);
}

void ReleaseDaemonSegAndSG(SegMapStatus status, int32_t saved, StripeGroup *sgP, uint32_t newUse,
                           int32_t nPages)
{
  if (status == SegNotMapped)
    return;
  bool wakeTransition = false;
  cxiBlockingMutexAcquire(&SegmentLock);
  if (nPages > 0)
  {
    nPagesDeclared -= static_cast<uint32_t>(nPages);
    wakeupSimplePageDeclWaiters();
  }
  if (sgP != nullptr)
  {
    sgP->nVfsUsers--;
    if (newUse)
      sgP->newVfsUserCount--;
    if (sgP->vfsUserTransition && sgP->nVfsUsers == sgP->newVfsUserCount)
    {
      sgP->vfsUserTransition = 0;
      wakeTransition = true;
    }
    // This departure may be the one the quiesce command waits for.
    if (sgP->quiesceAllOps && sgP->nQuiesceUsers == sgP->nVfsUsers)
      cxiWaitEventBroadcast(&quiesceSGCommandCond);
  }
  cxiBlockingMutexRelease(&SegmentLock);
  // The stripe group's mutex is never taken under SegmentLock.
  if (wakeTransition && sgP->vfsUserMutex.kAcquire() == E_OK)
  {
    sgP->vfsUserCond.broadcast(E_OK);
    sgP->vfsUserMutex.release();
  }
  ReleaseDaemonSeg(status, saved);
}

[[nodiscard]] Errno stripeGroupUseTransition(kovaVfsData_t *vfsP)
{
  SegMapStatus status = SegNotMapped;
  int32_t saved = 0;
  StripeGroup *sgP = nullptr;
  uint32_t newUse = 0;
  Errno err = HoldDaemonSegAndSG(&status, &saved, vfsP, &sgP, &newUse, nullptr);
  if (err != E_OK)
    return err;
  err = sgP->vfsUserMutex.kAcquire();
  if (err != E_OK)
  {
    ReleaseDaemonSegAndSG(status, saved, sgP, newUse, 0);
    return err;
  }
  cxiBlockingMutexAcquire(&SegmentLock);
  // During another transition the hold already counted this thread as new.
  if (!newUse)
  {
    sgP->newVfsUserCount++;
    newUse = 1;
  }
  if (sgP->nVfsUsers != sgP->newVfsUserCount)
  {
    // The last of the operations already inside clears the flag.
    sgP->vfsUserTransition = 1;
    while (sgP->vfsUserTransition)
    {
      cxiBlockingMutexRelease(&SegmentLock);
      err = sgP->vfsUserCond.kWait(0x5004, "Waiting for VFS threads to complete");
      cxiBlockingMutexAcquire(&SegmentLock);
      if (err != E_OK)
        break;
    }
  }
  cxiBlockingMutexRelease(&SegmentLock);
  sgP->vfsUserMutex.release();
  ReleaseDaemonSegAndSG(status, saved, sgP, newUse, 0);
  return err;
}
