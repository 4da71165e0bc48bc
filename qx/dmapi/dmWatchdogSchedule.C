// The watchdog's tick schedule (dmWatchdogSchedule.h).
#include "qx/dmapi/dmWatchdogSchedule.h"

void dmWatchdogSchedule::setPeriod(Kind k, const HiResTime &period)
{
  kinds[k].on = period != HiResTime();
  kinds[k].period = period;
}

bool dmWatchdogSchedule::anyOn() const
{
  for (const KindState &s : kinds)
    if (s.on)
      return true;
  return false;
}

void dmWatchdogSchedule::start(const HiResTime &now)
{
  wakeAt = now;
  for (KindState &s : kinds)
    s.next = now;
}

bool dmWatchdogSchedule::due(Kind k)
{
  KindState &s = kinds[k];
  if (!s.on || s.next != wakeAt)
    return false;
  s.next += s.period;
  return true;
}

HiResTime dmWatchdogSchedule::runOnce(const dmWatchdogOps &ops)
{
  const bool isTimeout = due(TimeoutTicks);
  const bool isRecovery = due(RecoveryTicks);
  const bool isCleanup = due(CleanupTicks);
  const bool isOrphan = due(OrphanTicks);
  if (isTimeout || isRecovery || isOrphan)
  {
    int32_t timeoutEvents = 0, timeoutWaiters = 0, recovery = 0, orphan = 0;
    ops.countsP(ops.ctxP, &timeoutEvents, &timeoutWaiters, &recovery, &orphan);
    const bool t = isTimeout && (timeoutEvents > 0 || timeoutWaiters > 0);
    const bool r = isRecovery && recovery > 0;
    const bool o = isOrphan && orphan > 0;
    if (t || r || o)
      ops.eventPassP(ops.ctxP, t, r, o);
  }
  if (isCleanup)
    ops.cleanupTickP(ops.ctxP);
  const HiResTime now = ops.nowP(ops.ctxP);
  bool any = false;
  for (KindState &s : kinds)
  {
    if (!s.on)
      continue;
    if (s.next <= now)
      s.next = now;
    if (!any || s.next < wakeAt)
      wakeAt = s.next;
    any = true;
  }
  return wakeAt;
}
