// The replay of one recovery log for the manager: opened, replayed when
// it asks for it (at most the work's maxRunning at once), its inodes made
// equal on their replicas, and marked available.
#include "qx/cfgmgr/sgmgr/SGMgrRecovery.h"

#include <new>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/log/LogFile.h"
#include "qx/log/LogRecovery.h"
#include "qx/log/UpdateLogger.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int WaitRunLogRecovery = 1 * 1024 + 43;  // "waiting to run log recovery"
const int ReplayBuffers = 4;

}  // namespace

LogRecoveryWork::LogRecoveryWork(SGMgrData *mgrArgP, SGLogInfo **groupsArgP, int n, bool panicArg, int maxArg)
  : MultiThreadWork(mgrArgP->sgP, -1),
    mgrP(mgrArgP),
    groupsP(groupsArgP),
    nGroups(n),
    panicOnFailure(panicArg),
    maxRunning(maxArg > 0 ? maxArg : 1),
    runMutex(MultiThreadWorkMutexName),
    runCond(&runMutex, MultiThreadWorkCondName)
{
}

Errno LogRecoveryWork::doOneStep(int step)
{
  if (step < 0 || step >= nGroups)
    return E_INVAL;
  return mgrP->recoverLog(this, groupsP[step]);
}

Errno SGMgrData::replayOneLog(LogRecoveryWork *workP, int groupNum, const RepDiskAddr &addr)
{
  Errno err = E_OK;
  auto *listP = new (std::nothrow) InodeRecoveryList();
  if (listP == nullptr)
    return E_NOMEM;
  auto *recP = new (std::nothrow) LogRecovery(sgP, listP);
  if (recP == nullptr)
  {
    delete listP;
    return E_NOMEM;
  }
  unsigned needed = 0;
  err = recP->open(groupNum, &addr, &needed);
  if (err == E_OK && needed != 0)
  {
    workP->runMutex.acquire();
    while (workP->nRunning >= workP->maxRunning)
      (void)workP->runCond.wait(WaitRunLogRecovery, "waiting to run log recovery");
    workP->nRunning++;
    workP->runMutex.release();
    err = recP->recover(ReplayBuffers);
    if (err == E_OK)
      err = listP->processInodes(sgP);
    workP->runMutex.acquire();
    workP->nRunning--;
    workP->runCond.broadcast(E_OK);
    workP->runMutex.release();
    if (err == E_OK && recP->logFileP != nullptr)
      err = recP->logFileP->markAvailable(LogFile::lfRecovering);
  }
  delete recP;
  delete listP;
  return err;
}

// A replica of an unused group on a disk that recovers: opened alone for
// recovery and marked available when it is behind the group.
Errno SGMgrData::repairReplicaOfUnusedLog(int groupNum, DiskAddr96 replica)
{
  auto *lfP = new LogFile();
  if (lfP == nullptr)
    return E_NOMEM;
  RepDiskAddr one;
  one.append(replica);
  LogFile::RecoveryNeed need = LogFile::logClean;
  Errno err = lfP->openForRecovery(sgP, groupNum, one, &need);
  if (err == E_OK && need == LogFile::logDirty)
    err = lfP->markAvailable(LogFile::lfRecovering);
  delete lfP;
  return err;
}
