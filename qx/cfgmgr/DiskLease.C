// Disk leases on every node: this node's own lease and the dead-man
// switch that backs it, the member's renewal with the group leader, the
// disk lease thread, the I/O check, the use-disk-lease switch and the
// debug changes (see DiskLease.h).  What the leader does with requests is
// LeaseGrant.C.
#include "qx/cfgmgr/DiskLease.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/Histogram.h"
#include "qx/classes/basic/RandomDraw.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {

const int ccMsgDiskLease = 14;
const int ccMsgChangeDiskLease = 15;
const ThreadName DiskLeaseThreadName = 54;
const MutexName StartLeaseMutexName = 154;  // "Start disk lease mutex"
// The kernel's dead-man timers are numbered 0 to 31.
const int DMS_TIMERS = 32;

TriggerPoint disableLeaseRenewal("DisableLeaseRenewal", "Stop renewing disk leases");

// Serialises the use-disk-lease switch.
ThMutex &startLeaseMutex()
{
  static ThMutex m(StartLeaseMutexName);
  return m;
}

// A lease request on its way: what the completion needs.
struct LeaseRequest
{
  ClusterConfiguration *ccP;
  NodeAddr dest;
  QxcReply reply;
  int32_t seconds;
  IpAddr leaderIp;
};

IpAddr nodeIp(ClusterConfiguration *ccP, NodeAddr a)
{
  if (a == NODE_NONE || a.isReserved() || a.getClusterIdx() != ccP->clusterIdx)
    return IpAddr();
  ccP->nodeTableMutex.acquire();
  NodeInfo *p = ccP->addr2NodeInfo(a);
  IpAddr ip = p != nullptr ? p->iaddr : IpAddr();
  ccP->nodeTableMutex.release();
  return ip;
}

}  // namespace

// ---- This node's lease

void MyLeaseState::armDMS(int delay)
{
  if (ccP->clusterIdx < DMS_TIMERS)
    (void)kxStartDMS(ccP->clusterIdx, delay);
}

void MyLeaseState::stopDMS()
{
  if (ccP->clusterIdx < DMS_TIMERS)
    (void)kxStopDMS(ccP->clusterIdx);
}

void MyLeaseState::updateMyLease(TickTime start)
{
  LOGASSERT_TEXT(ccP->gpdMutex.isLockedByCaller(), "ccP->gpdMutex.isLockedByCaller()");
  if (ccP->leasingSuspended)
    return;
  TickTime now = tickNow();
  if (now > leaseEnd && !tickIsZero(lastLeaseObtained))
    nTemporaryLeaseLoss++;
  // On the leader: whether what it may do had run out (a first lease
  // within the time its taking the group allows is no return).
  bool lapsed = now > ccP->leaderAuthorityEnd_m();
  lastLeaseObtained = start;
  if (tickIsNever(start))
  {
    stopDMS();
    leaseEnd = tickNever();
  }
  else
  {
    leaseEnd = tickAddSecs(start, leaseDuration);
    int r = static_cast<int>(tickDiffSecs(leaseEnd, now));  // truncated toward zero
    if (useDiskLease && dmsTimeout > 0 && r + dmsTimeout > 0)
      armDMS(r + dmsTimeout);
  }
  if (lapsed && now <= leaseEnd)
    leaseRegained = now;
  ccP->leaseWaitCond.broadcast(E_OK);
}

TickTime MyLeaseState::jitteredRenewal() const
{
  int span = jitter * 100;
  double j = span > 0 ? (randomDraw() % span) * 0.01 : 0;
  return tickAddSecs(lastLeaseObtained, leaseRenewalInterval - j);
}

void MyLeaseState::renewLease(NodeAddr leader, TickTime now)
{
  if (!tickIsZero(leaseRequestTime))
  {
    ccP->nextLeaseCheck = tickAddSecs(now, requestCheckInterval);
    return;
  }
  if (now < tickAddSecs(lastLeaseObtained, leaseRenewalInterval - jitter))
  {
    ccP->nextLeaseCheck = tickAddSecs(lastLeaseObtained, leaseRenewalInterval);
    return;
  }
  if (leader == NODE_NONE || disableLeaseRenewal.goesOffStanding())
  {
    ccP->nextLeaseCheck = tickAddSecs(now, retryInterval);
    return;
  }
  auto *rq = new (std::nothrow) LeaseRequest{ccP, leader, {}, 0, IpAddr()};
  if (rq == nullptr)
  {
    ccP->nextLeaseCheck = tickAddSecs(now, retryInterval);
    return;
  }
  rq->seconds = tickIsNever(lastLeaseReplyReceived)
                    ? 0
                    : static_cast<int32_t>(tickDiffSecs(now, lastLeaseReplyReceived));
  rq->leaderIp = nodeIp(ccP, leader);
  leaseRequestTime = now;
  ccP->nextLeaseCheck = tickAddSecs(now, requestCheckInterval);
  ccP->gpdMutex.release();
  (void)qxcSendWithCallback(ccP, QXC_SVC(CC_SERVICE, 1), ccMsgDiskLease, 1, &rq->dest, &rq->reply,
                            ClusterConfiguration::CCHandleLeaseReply, rq, static_cast<int>(sizeof rq->seconds),
                            &rq->seconds, QXC_PL_END);
  ccP->gpdMutex.acquire();
}

TickTime MyLeaseState::leaseReplyReceived(bool granted)
{
  TickTime now = tickNow();
  lastLeaseReplyReceived = now;
  TickTime next;
  // A grant counts from its request's time; without one outstanding
  // (cleared by a new leader meanwhile) it gives no lease.
  if (granted && !tickIsZero(leaseRequestTime))
  {
    updateMyLease(leaseRequestTime);
    next = jitteredRenewal();
  }
  else
    next = tickAddSecs(now, retryInterval);
  if (!tickIsZero(leaseRequestTime))
  {
    roundTrips->increment(tickDiffSecs(now, leaseRequestTime), 1);
    leaseRequestTime = TickTime{};
  }
  return next;
}

TickTime MyLeaseState::newLeader()
{
  TickTime now = tickNow();
  leaseRequestTime = TickTime{};
  lastLeaseReplyReceived = now;
  return tickAddSecs(now, retryInterval);
}

TickTime MyLeaseState::phase1JoinReceived()
{
  updateMyLease(joinArrivalTime);
  return jitteredRenewal();
}

void MyLeaseState::setUseDiskLease(bool v)
{
  startLeaseMutex().acquire();
  useDiskLease = v;
  if (!v)
    stopDMS();
  consprintf(stdout, "useDiskLease new value: %s\n", v ? "yes" : "no");
  startLeaseMutex().release();
}

// ---- The configuration's side

void ClusterConfiguration::CCHandleLeaseReply(void *cbArgP, ClusterConfiguration *, int n, NodeAddr *,
                                              QxcReply *replies)
{
  auto *rq = static_cast<LeaseRequest *>(cbArgP);
  LOGASSERT_TEXT(n == 1, "n_dest == 1");
  ClusterConfiguration *ccP = rq->ccP;
  Errno outcome = E_OK;
  switch (replies->status)
  {
    case QxcReply::handler_error:
      outcome = replies->err;
      break;
    case QxcReply::success:
    {
      int32_t w = 0;
      // A reply shorter than its Errno counts as refused.
      if (ccMsgWord(replies->reply_data, static_cast<size_t>(replies->reply_len),
                       replies->peer != nullptr && replies->peer->otherByteOrder != 0, false, &w) != E_OK)
        w = E_BADMSG;
      outcome = w;
      break;
    }
    case QxcReply::node_failed:
      outcome = E_NODE_FAILED;
      break;
    default:
      logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, replies->err, replies->status, 0);
  }
  ccP->gpdMutex.acquire();
  IpAddr leaderIp = nodeIp(ccP, ccP->gpdLeader);
  if (leaderIp == rq->leaderIp && outcome != E_NODE_FAILED)
    ccP->nextLeaseCheck = ccP->leaseState.leaseReplyReceived(outcome == E_OK);
  ccP->gpdMutex.release();
  qxcFreeReplyData(1, replies);
  delete rq;
}

Errno ClusterConfiguration::checkLeaseForIO(bool wait)
{
  if (!leaseState.useDiskLease)
    return E_OK;
  gpdMutex.acquire();
  Errno rc = E_OK;
  if (!leaseState.leaseValid(tickNow()))
  {
    if (!wait)
      rc = E_LEASE_EXPIRED;
    else
    {
      // Woken by every lease change and by quorum loss handling.
      while (!quorumLossStarted && !leaseState.leaseValid(tickNow()))
        (void)leaseWaitCond.wait(0, "Waiting to acquire disklease");
      rc = quorumLossStarted ? E_QUORUM_LOST : E_OK;
    }
  }
  gpdMutex.release();
  return rc;
}

void ClusterConfiguration::checkAndRenewLease(TickTime now)
{
  gpdMutex.acquire();
  if (IamGroupLeader)
    nextLeaseCheck = leaseState.checkForLeaseRenewalTimeouts(now);
  else if (gpdLeader != NODE_NONE)
    leaseState.renewLease(gpdLeader, now);
  else if (retryRemountFlag)
    retryRemount();
  else
    nextLeaseCheck = tickNever();
  gpdMutex.release();
}

void ClusterConfiguration::retryRemount()
{
  // No file system is mounted before the file system layer exists.
  nextLeaseCheck = tickNever();
  retryRemountFlag = false;
}

void ClusterConfiguration::RunLeaseChecks(void *)
{
  TickTime lastNow = tickNever();
  int stuck = 0;
  for (;;)
  {
    TickTime now = tickNow();
    TickTime deadline = tickAddSecs(now, 5);
    // Passes are at least a few ticks apart: the same tick again means
    // the clock does not move.
    if (now == lastNow)
    {
      stuck++;
      if (stuck >= 3)
        consprintf(stderr, CatGets(1, 358, "Tick value hasn't changed for nearly %d seconds\n"), (stuck - 1) * 5);
    }
    else
    {
      stuck = 0;
      leaveUnusedClusters(now);
      for (int i = 0; i < maxClusters; i++)
      {
        ClusterConfiguration *ccP = ClusterTablePP[i];
        if (ccP == nullptr)
          continue;
        ccP->gpdMutex.acquire();
        TickTime next = ccP->nextLeaseCheck;
        ccP->gpdMutex.release();
        if (next <= now)
        {
          ccP->checkAndRenewLease(now);
          ccP->gpdMutex.acquire();
          next = ccP->nextLeaseCheck;
          ccP->gpdMutex.release();
        }
        if (next < deadline)
          deadline = next;
      }
    }
    lastNow = now;
    double secs = tickDiffSecs(deadline, tickNow());
    Thread::delayFor(HiResTime(secs > 0.05 ? secs : 0.05), 0, "RunLeaseChecks waiting for next check time");
  }
}

int ClusterConfiguration::propagateUseDiskLease(bool v)
{
  gpdMutex.acquire();
  TickTime before = leaseState.lastLeaseObtained;
  gpdMutex.release();
  auto *dests = static_cast<NodeAddr *>(malloc(MAX_NODES * sizeof(NodeAddr)));
  auto *replies = static_cast<QxcReply *>(calloc(MAX_NODES, sizeof(QxcReply)));
  int rc = QXC_FAILED_OTHER;
  if (dests != nullptr && replies != nullptr)
  {
    int n = 0;
    getBcastDests(dests, &n, true);
    int32_t value = v ? 1 : 0;
    rc = n == 0 ? 0
                : qxcSendVa(this, QXC_SVC(CC_SERVICE, 1), ccMsgChangeDiskLease, n, dests, replies, nullptr,
                            static_cast<int>(sizeof value), &value, QXC_PL_END);
    qxcFreeReplyData(n, replies);
  }
  free(dests);
  free(replies);
  if (rc >= QXC_FAILED_OTHER)
  {
    consprintf(stderr, "Error in propagating useDiskLease variable rc %d\n", rc);
    return rc;
  }
  for (int i = 0; v && i < 12; i++)
  {
    gpdMutex.acquire();
    bool same = leaseState.lastLeaseObtained == before;
    gpdMutex.release();
    if (!same)
      break;
    Thread::delayFor(HiResTime(10.0), 0, "disklease start wait for goodToGo4IO");
  }
  return rc;
}

Errno ClusterConfiguration::handleChangeDiskLease(RpcContext *rctxP, char *dataP)
{
  int32_t v;
  Errno err = ccMsgWord(rctxP, dataP, true, &v);
  if (err != E_OK)
    return err;
  leaseState.setUseDiskLease(v != 0);
  int32_t zero = 0;
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof zero), &zero, QXC_PL_END);
  return E_OK;
}

void ClusterConfiguration::changeLease(int option)
{
  gpdMutex.acquire();
  TickTime now = tickNow();
  switch (option)
  {
    case LeaseSuspend:
      nextLeaseCheck = tickNever();
      leaseState.updateMyLease(tickNever());
      leasingSuspended = true;
      break;
    case LeaseResume:
      nextLeaseCheck = TickTime{};
      leasingSuspended = false;
      leaseState.updateMyLease(now);
      break;
    case LeaseExpire:
      leaseState.updateMyLease(tickAddSecs(now, -600));
      break;
    default:
      break;
  }
  gpdMutex.release();
}

void ClusterConfiguration::changeLeases(int option, int clusterIdx)
{
  for (int i = 0; i < maxClusters; i++)
    if (ClusterTablePP[i] != nullptr && (clusterIdx == -1 || clusterIdx == i))
      ClusterTablePP[i]->changeLease(option);
}

void ClusterConfiguration::checkLeaseLoss(TickTime now)
{
  gpdMutex.acquire();
  NodeAddr leader = gpdLeader;
  bool overdue = false;
  // A member whose join committed without a lease counts from its join:
  // a leader that lost the group before it granted one, and refuses its
  // requests since, would otherwise never be found gone, and the member
  // would stay joined to no group for good.
  TickTime since = leaseState.lastLeaseObtained;
  if (tickIsZero(since) && IHaveJoined)
    since = leaseState.joinArrivalTime;
  // The leader has no connection to itself to report: its own stale
  // lease is the overdue check's business.
  if (leader != NODE_NONE && leader != myAddr && !tickIsZero(since) && !tickIsNever(since))
  {
    // Signed: early after boot the difference must not wrap.
    int64_t a = static_cast<int64_t>(tickWholeSecs(now)) - 2 * static_cast<int64_t>(leaseState.leaseDuration);
    int64_t b = tickWholeSecs(since);
    if (a > b)
    {
      leaseState.nLeaseOverdue++;
      overdue = true;
    }
  }
  gpdMutex.release();
  if (overdue)
    ConnectionBroke(leader);
}

void ClusterConfiguration::CheckLeaseLoss(TickTime now)
{
  for (int i = 0; i < maxClusters; i++)
    if (ClusterTablePP[i] != nullptr)
      ClusterTablePP[i]->checkLeaseLoss(now);
}

Errno ClusterConfiguration::diskLeaseInit()
{
  (void)startLeaseMutex();
  if (newThread(DiskLeaseThreadName, RunLeaseChecks, nullptr) == nullptr)
    return E_NOMEM;
  return E_OK;
}
