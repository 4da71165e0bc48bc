// What the cluster manager keeps of the nodes' hung-thread reports: one
// entry per node that has hung threads, newest at the head, under the
// watchdog's class mutex, each report written under its entry's mutex.
// Reports arrive as message type 13 of the cluster configuration's
// service (ClusterConfiguration::handleCCMsgUpdateHTInfo).
#ifndef QX_CFGMGR_HUNGTHREADREPORTS_H
#define QX_CFGMGR_HUNGTHREADREPORTS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/tasking/HungThreadInfo.h"
#include "qx/tasking/synch.h"

const int ccMsgUpdateHTInfo = 13;

struct HungThreadEntry
{
  HungThreadEntry *nextP = nullptr;
  ThMutex mutex;
  HungThreadInfo hti;
  HungThreadEntry();
};

class HungThreadReports
{
 public:
  // Sets up the class mutex ("EE WatchDog class mutex"); before the
  // cluster configuration's service is registered.
  static void classInit();
  // The class mutex, which also guards the watchdog's own state.
  static ThMutex &classMutex();
  // Stores the report, or removes its node's entry when it counts no hung
  // thread.  Caller does not hold the class mutex.
  static void store(const HungThreadInfo &report);
  // The stored report of `node`, or the empty report of it.
  static void getHungThreadInfo(NodeAddr node, HungThreadInfo *outP);
  // Caller holds the class mutex: the entries, newest first.
  static const HungThreadEntry *first();
  // Reports of 168 bytes stored, and those refused (short or no data, or
  // from a node that is no member).
  static uint32_t refusedCount();
  static void countRefused();
};

#endif
