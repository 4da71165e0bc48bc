// The manager's replay of recovery logs: one unit of work per log group,
// the logs opened by every worker at once and replayed at most
// maxRunning at a time.
#ifndef QX_CFGMGR_SGMGRRECOVERY_H
#define QX_CFGMGR_SGMGRRECOVERY_H

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/MultiThreadWork.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/synch.h"

class SGMgrData;
struct SGLogInfo;

// Workers of a replay, the calling thread included, and their name.
const int LogRecoveryThreads = 8;
const ThreadName LogOpenWorkerThread = 247;  // "Log open worker"

class LogRecoveryWork : public MultiThreadWork
{
 public:
  // The n groups of groupsP, replayed at most maxRunning at once; with
  // panicOnFailure a failed replay panics the file system, else the group
  // is marked failed and the others go on.
  LogRecoveryWork(SGMgrData *mgrP, SGLogInfo **groupsP, int n, bool panicOnFailure, int maxRunning);

  SGMgrData *mgrP;
  SGLogInfo **groupsP;
  int nGroups;
  bool panicOnFailure;
  bool failed = false;
  Errno failErr = E_OK;
  int nRunning = 0;
  int maxRunning;
  // Guards nRunning.
  ThMutex runMutex;
  ThCond runCond;

 protected:
  [[nodiscard]] Errno doOneStep(int step) override;
};

#endif
