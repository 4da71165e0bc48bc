#include "qx/cfgmgr/EEWatchDog.h"

#include <string.h>

#include "qx/cfgmgr/HungThreadReports.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Thread.h"

namespace {

const ThreadName EEWatchDogThreadName = 181;  // "EE WatchDog Thread"
const int WaitWatchDogDelay = 1 * 1024 + 28;  // "EEWatchDog delaying between checks for hung threads"
const uint32_t kStepSeconds = 10;

int setting(const int *p)
{
  return __atomic_load_n(p, __ATOMIC_RELAXED);
}

// One step of the scanner's wait: ten seconds, the wait marked as
// expected.
void sleepStep(void *)
{
  Thread *me = Thread::currentThP();
  if (me != nullptr)
    me->waitMark = 2;
  Thread::delayFor(HiResTime(kStepSeconds, 0), WaitWatchDogDelay,
                   "EEWatchDog delaying between checks for hung threads");
  if (me != nullptr)
    me->waitMark = 1;
}

}  // namespace

uint32_t EEWatchDog::numCfgmgrUpdates = 0;
time_t EEWatchDog::lastCfgmgrUpdate = 0;
HungThreadInfo EEWatchDog::oldhti = HungThreadInfo::empty(NodeAddr());
NodeAddr EEWatchDog::lastCfgMgr;

Errno EEWatchDog::classInit()
{
  HungThreadReports::classInit();
  HungThreadReports::classMutex().acquire();
  numCfgmgrUpdates = 0;
  lastCfgmgrUpdate = 0;
  oldhti = HungThreadInfo::empty(myNodeAddr);
  lastCfgMgr = NodeAddr();
  HungThreadReports::classMutex().release();
  return newThread(EEWatchDogThreadName, eeWatchDogThreadBody, nullptr) != nullptr ? E_OK : E_NOMEM;
}

int EEWatchDog::waitForNextScan(void (*step)(void *ctxP), void *ctxP)
{
  int slept = 0;
  for (;;)
  {
    step(ctxP);
    const int interval = setting(&eeWatchDogInterval);
    if (interval <= 0)
      continue;
    slept += static_cast<int>(kStepSeconds);
    if (slept >= interval)
      return slept;
  }
}

void EEWatchDog::eeWatchDogThreadBody(void *)
{
  for (;;)
  {
    (void)waitForNextScan(sleepStep, nullptr);
    scanOnce();
  }
}

void EEWatchDog::scanOnce()
{
  const int cutoff = setting(&eeWatchDogHungThreadCutoff);
  ClusterConfiguration *ccP = myClusterCfg();
  if (cutoff <= 0 || ccP == nullptr)
    return;
  HungThreadInfo report;
  Thread::lookForHungThreads(HiResTime(static_cast<uint32_t>(cutoff), 0), ccP->myAddr, &report);
  const NodeAddr mgr = ccP->cfgMgrAddr;
  HungThreadReports::classMutex().acquire();
  const bool same = report.sameWait(oldhti) && mgr == lastCfgMgr;
  HungThreadReports::classMutex().release();
  if (same)
    return;
  // With no cluster manager known the report goes nowhere, yet counts as
  // handed on: the next cluster manager gets the next one.
  (void)ccP->updateHungThreadInfo(report);
  HungThreadReports::classMutex().acquire();
  lastCfgMgr = mgr;
  oldhti = report;
  numCfgmgrUpdates++;
  lastCfgmgrUpdate = time(nullptr);
  HungThreadReports::classMutex().release();
}

void EEWatchDog::getHungThreadInfo(NodeAddr node, HungThreadInfo *outP)
{
  HungThreadReports::getHungThreadInfo(node, outP);
}

void EEWatchDog::dump()
{
  HungThreadReports::classInit();
  HungThreadReports::classMutex().acquire();
  dprintf("Events Exporter WatchDog:\n");
  dprintf("  Time between daemon scans for anomalies is %d seconds\n", setting(&eeWatchDogInterval));
  dprintf("  Time interval before idle thread is considered hung is %d seconds\n",
          setting(&eeWatchDogHungThreadCutoff));
  dprintf("  EE Hung Thread Info found and forwarded most recently to cfgmgr:\n");
  if (numCfgmgrUpdates > 0)
  {
    char when[32];
    ctime_r(&lastCfgmgrUpdate, when);
    when[strcspn(when, "\n")] = '\0';
    dprintf("    %u updates forwarded so far\n", numCfgmgrUpdates);
    dprintf("    Most recent update at %s\n", when);
    oldhti.dump("    ");
  }
  else
    dprintf("    No hung thread info found\n");
  dprintf("  EE Hung Threads(if cfgmgr):\n");
  for (const HungThreadEntry *p = HungThreadReports::first(); p != nullptr; p = p->nextP)
    p->hti.dump("    ");
  dprintf("  %u reports refused (short, or not from a member)\n", HungThreadReports::refusedCount());
  HungThreadReports::classMutex().release();
}
