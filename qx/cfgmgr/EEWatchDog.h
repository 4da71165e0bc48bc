// The hung-thread watchdog: a thread that looks every
// `eeWatchDogInterval` seconds (rounded up to tens) for daemon threads that
// have waited longer than `eeWatchDogHungThreadCutoff` seconds, and hands
// the node's report to the cluster manager whenever it changed or the
// cluster manager did.  Either setting 0 stops the scans.
#ifndef QX_CFGMGR_EEWATCHDOG_H
#define QX_CFGMGR_EEWATCHDOG_H

#include <stdint.h>
#include <time.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/tasking/HungThreadInfo.h"

class EEWatchDog
{
 public:
  // Sets the class state to its start and starts the scanner; 12 when the
  // thread cannot be started.
  [[nodiscard]] static Errno classInit();
  static void eeWatchDogThreadBody(void *argP);
  // "Events Exporter WatchDog:" and what it handed on; on the cluster
  // manager also the reports it keeps.
  static void dump();
  // The report the cluster manager keeps of `node`, or the empty one.
  static void getHungThreadInfo(NodeAddr node, HungThreadInfo *outP);

  // One scan with the settings of now: the report, handed on unless it
  // is the last one to the same cluster manager.  The scanner's step,
  // also for tests.
  static void scanOnce();
  // The wait before a scan: steps of ten seconds, each through `step`,
  // until the seconds slept reach `eeWatchDogInterval` as read after each
  // step (steps while it is 0 are not counted); the seconds slept.  The
  // scanner's step sleeps; tests count instead.
  static int waitForNextScan(void (*step)(void *ctxP), void *ctxP);

 private:
  static uint32_t numCfgmgrUpdates;
  static time_t lastCfgmgrUpdate;  // 0: never
  static HungThreadInfo oldhti;
  static NodeAddr lastCfgMgr;
};

#endif
