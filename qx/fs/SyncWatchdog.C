// The "Sync watchdog": a cycle over every file system when none has run
// for syncInterval seconds.
#include "qx/fs/GlobalFS.h"
#include "qx/fs/SyncFS.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {

const int WaitSyncWatchdog = 8254;
// The module wakes the watchdog with this code when it starts a grace
// period for record locks.
const Errno WakeRetryRecover = 82;

}  // namespace

int SyncWatchdogStarted = 0;

void PVXSyncWatchdogMain(void *)
{
  GlobalFS *g = gblFS();
  if (g == nullptr)
    return;
  g->globalMutex.acquire();
  if (SyncWatchdogStarted)
  {
    g->globalMutex.release();
    return;
  }
  SyncWatchdogStarted = 1;
  for (;;)
  {
    int seen = g->syncNum;
    HiResTime timeout(static_cast<uint32_t>(syncWatchdogInterval), 0);
    Errno woke;
    {
      // Its own period, not a hang.
      ExpectedWait periodic;
      woke = g->syncWatchdogCond.waitTimed(WaitSyncWatchdog, "Sync watchdog waiting for next check", &timeout);
    }
    if (syncWatchdogInterval == 0)
      break;
    if (disableSyncTrigger.goesOffStanding())
      continue;
    if (woke == WakeRetryRecover)
      (void)kxRetryRecover(1);
    if (g->syncNum != seen || g->syncInProgress)
      continue;
    syncWatchdogCycles(g);
  }
  SyncWatchdogStarted = 0;
  g->globalMutex.release();
}
