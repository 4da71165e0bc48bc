// The lease state's own data: tick-time arithmetic and printing, the
// settings and their derivation, the lease messages' words, and the dumps
// (see DiskLease.h).  Kept apart from the renewal and grant code, which
// sends messages, so that programs that only hold a configuration do not
// link that code.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "qx/cfgmgr/DiskLease.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Histogram.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"

// ---- Tick times

TickTime tickAddSecs(TickTime t, double seconds)
{
  if (tickIsNever(t))
    return t;
  double c = static_cast<double>(tickCount(t)) + seconds * tickRate();
  if (c <= 0)
    return TickTime{};
  if (c >= 18446744073709549568.0)
    return tickFromCount(UINT64_MAX - 1);
  return tickFromCount(static_cast<uint64_t>(c));
}

double tickDiffSecs(TickTime a, TickTime b)
{
  uint64_t x = tickCount(a), y = tickCount(b);
  double d = x >= y ? static_cast<double>(x - y) : -static_cast<double>(y - x);
  return d / tickRate();
}

TickTime tickNow()
{
  TickTime t;
  t.now();
  return t;
}

// ---- Settings and messages

bool leaseCfgInRange(int32_t duration, int32_t recoveryWait, int32_t dmsTimeout)
{
  return duration >= LEASE_DURATION_MIN && duration <= LEASE_DURATION_MAX &&
         recoveryWait >= LEASE_RECOVERY_WAIT_MIN && recoveryWait <= LEASE_RECOVERY_WAIT_MAX &&
         dmsTimeout >= LEASE_DMS_TIMEOUT_MIN && dmsTimeout <= LEASE_DMS_TIMEOUT_MAX;
}

Errno ccMsgWord(const char *dataP, size_t len, bool otherByteOrder, bool boolean, int32_t *outP)
{
  if (dataP == nullptr || len < sizeof(int32_t))
    return E_BADMSG;
  uint32_t w;
  memcpy(&w, dataP, sizeof w);
  if (boolean)
    *outP = w != 0;
  else
    *outP = static_cast<int32_t>(otherByteOrder ? __builtin_bswap32(w) : w);
  return E_OK;
}

Errno ccMsgWord(const RpcContext *rctxP, const char *dataP, bool boolean, int32_t *outP)
{
  return ccMsgWord(dataP, rctxP->msgP->msg_len, rctxP->ncP->otherByteOrder != 0, boolean, outP);
}

// ---- The lease state

MyLeaseState::MyLeaseState(ClusterConfiguration *ccP)
  : ccP(ccP), lastLeaseReplyReceived(tickNever()), roundTrips(new Histogram(0.5))
{
  setLeaseCfg(cfgUseDiskLease != 0, cfgLeaseDuration, cfgLeaseRecoveryWait, cfgLeaseDMSTimeout);
}

MyLeaseState::~MyLeaseState()
{
  delete roundTrips;
}

void MyLeaseState::reset()
{
  lastLeaseObtained = leaseRequestTime = joinArrivalTime = lastFailedLeaseGranted = leaseEnd = leaseRegained =
      TickTime{};
  lastLeaseReplyReceived = tickNever();
  while (!renewalList.isNull())
  {
    NodeInfo *p = renewalList.get();
    renewalList = p->lease.renewalNext.get();
    p->lease.renewalNext = nullptr;
  }
  renewalListCount = 0;
}

void MyLeaseState::setLeaseCfg(bool use, int32_t duration, int32_t rw, int32_t dms)
{
  LOGASSERT_TEXT(duration >= 5, "newLeaseDuration >= 5");
  LOGASSERT_TEXT(rw >= 1, "newRecoveryWait >= 1");
  useDiskLease = use;
  leaseDuration = duration;
  recoveryWait = rw;
  leaseRenewalInterval = duration <= 9 ? duration / 2 : duration - 5;
  LOGASSERT_TEXT(leaseRenewalInterval >= 2, "leaseRenewalInterval >= 2");
  requestCheckInterval = 2;
  jitter = leaseRenewalInterval / 10 > 1 ? leaseRenewalInterval / 10 : 1;
  retryInterval = leaseRenewalInterval / 4 > 1 ? leaseRenewalInterval / 4 : 1;
  if (dms < 0)
    dms = 2 * rw / 3 > 1 ? 2 * rw / 3 : 1;
  else if (dms >= rw)
    dms = rw - 1 > 1 ? rw - 1 : 1;
  dmsTimeout = dms;
  pingCheckInterval = duration / 5 > 1 ? duration / 5 : 1;
  int period = cfgPingPeriod > 0 ? cfgPingPeriod : 1;
  int m = rw - pingCheckInterval;
  if (m < minMissedPingTimeout)
    m = minMissedPingTimeout;
  else if (m > maxMissedPingTimeout)
    m = maxMissedPingTimeout;
  missedPingLimit = m / period;
  sentPingLimit = totalPingTimeout / period;
}

void MyLeaseState::dump(bool groupLeader) const
{
  TickTime now = tickNow();
  dprintf("useDiskLease %s, leaseDuration %d recoveryWait %d dmsTimeout %d\n", useDiskLease ? "yes" : "no",
          leaseDuration, recoveryWait, dmsTimeout);
  double rate = tickRate();
  if (!tickIsZero(lastFailedLeaseGranted))
  {
    double age = tickDiffSecs(now, lastFailedLeaseGranted);
    if (age < 3600)
      dprintf("lastFailedLeaseGranted: %.2f (%d seconds ago)\n", tickCount(lastFailedLeaseGranted) / rate,
              static_cast<int>(age));
    else
      dprintf("lastFailedLeaseGranted: %.2f\n", tickCount(lastFailedLeaseGranted) / rate);
  }
  if (tickIsZero(lastLeaseObtained))
    dprintf("no lease yet\n");
  else if (tickIsNever(lastLeaseObtained))
    dprintf("holding unlimited lease\n");
  else
    dprintf("lastLeaseObtained      %.2f, %.2f sec left (%s)\n", tickCount(lastLeaseObtained) / rate,
            tickDiffSecs(leaseEnd, now), now <= leaseEnd ? "ok" : "expired");
  if (!tickIsNever(lastLeaseReplyReceived))
    dprintf("lastLeaseReplyReceived %.2f = %.2f sec after request\n", tickCount(lastLeaseReplyReceived) / rate,
            tickDiffSecs(lastLeaseReplyReceived, lastLeaseObtained));
  if (groupLeader)
  {
    dprintf("leaseQuorum %d\n", leaseQuorum);
    dprintf("renewalList %d of %d:", renewalListCount, leaseQuorum > 0 ? leaseQuorum - 1 : 0);
    char buf[32];
    for (const NodeInfo *p = renewalList.get(); p != nullptr; p = p->lease.renewalNext.get())
      dprintf(" (%d %s)", p->naddr.isProvisional() ? -1 : static_cast<int>(p->naddr.getNodePart()),
              sPrintTimeStamp(buf, p->lease.renewalSent, "", "(never)"));
    dprintf("\n");
    dprintf("ping timeouts: period %d max missed %d max sent %d\n", cfgPingPeriod, missedPingLimit, sentPingLimit);
  }
  dprintf("stats: nTemporaryLeaseLoss %d nSupendIO %d nLeaseOverdue %d nTakeover %d nPinging %d\n",
          nTemporaryLeaseLoss, nSupendIO, nLeaseOverdue, ccP->nTakeover, nPinging);
  if (roundTrips->keyCount() > 0)
    roundTrips->dsummarize("lease renewal round-trip times");
}

char *NodeLeaseState::sdump(char *out) const
{
  char a[32], b[32], c[32];
  char pings[24] = "";
  if (pingsMissed != 0 || pingsSent != 0)
    snprintf(pings, sizeof pings, "%d/%d", pingsMissed, pingsSent);
  snprintf(out, 33, "%-8s %-8s %-8s %-5.5s", sPrintTimeStamp(a, renewalSent, "", "(never)"),
           sPrintTimeStamp(b, renewalProcessed, "", "(never)"), sPrintTimeStamp(c, heartbeatReceived, "", "(never)"),
           pings);
  return out;
}

char *sPrintTimeStamp(char *buf, TickTime t, const char *zeroText, const char *neverText)
{
  if (t.ticks == 0 && t.wraps == 0)
    strcpy(buf, zeroText);
  else if (t.ticks == UINT32_MAX && t.wraps == UINT32_MAX)
    strcpy(buf, neverText);
  else
  {
    double perSec = TickTime::ticksPerSecond != 0 ? TickTime::ticksPerSecond : 100;
    double secs = (static_cast<double>(t.wraps) * 4294967296.0 + t.ticks) / perSec;
    sprintf(buf, "%08.2f", fmod(secs, 100000.0));
  }
  return buf;
}

