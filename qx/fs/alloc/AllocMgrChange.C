// The allocation manager as this node knows it, and the two phases of the
// client's recovery after the manager changed (SGAllocSet.h).
#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/Thread.h"

namespace {

const Errno E_NOT_ALLOC_MGR = 248;
const ThreadName AllocRecoveryHelperThreadName = 239;  // "Alloc Recovery Helper Thread"

// What the recovery helper thread is given.
struct Phase2Work
{
  SGAllocSet *setP;
  NodeAddr newMgr;
  AMTime mgrMsg;
  int poolId;
  unsigned freeSpaceRecovery;
};

void phase2OfPool(const Phase2Work &w, int i)
{
  Errno err = E_OK;
  SGAllocMap *mapP = w.setP->accessAllocMapByIndex(i, fSharedPriority, &err);
  if (mapP == nullptr)
    return;
  if (!w.setP->servedByManager(mapP->poolId))
  {
    w.setP->releaseAllocMap(mapP);
    return;
  }
  mapP->phase2Recovery(w.newMgr, w.mgrMsg, w.freeSpaceRecovery);
  w.setP->releaseAllocMap(mapP);
}

// Its results are not reported: the manager learns of the regions through
// the reports phase 2 sends.
void AllocRecoveryHelperThreadBody(void *arg)
{
  Phase2Work *wP = static_cast<Phase2Work *>(arg);
  if (wP->poolId == -2)
  {
    for (int i = 0; i < MaxAllocPools; i++)
      phase2OfPool(*wP, i);
  }
  else
    phase2OfPool(*wP, wP->poolId & 0xFFFF);
  SGAllocSet *setP = wP->setP;
  StripeGroup *sgP = setP->sgP;
  delete wP;
  setP->setMutex.acquire();
  setP->phase2Running--;
  setP->allocMgrCond.broadcast(E_OK);
  setP->setMutex.release();
  sgP->EndUse();
}

}  // namespace

AMTime SGAllocSet::nextMsgTime()
{
  statsMutex.acquire();
  AMTime t = ++msgTime;
  statsMutex.release();
  return t;
}

void SGAllocSet::getAllocMgrAddr(NodeAddr *addrP, int *changeP, unsigned haveLock)
{
  if (!haveLock)
    setMutex.acquire();
  if (allocMgr == NodeAddr())
  {
    // Nothing to adopt while the file system manager is not known either:
    // adopting "none" would count changes that are not.
    NodeAddr fsMgr = sgServices.getMgrAddr(sgP);
    if (!fsMgr.isReserved())
      setAllocMgrAddr(fsMgr, 0, 0);
  }
  *addrP = allocMgr;
  *changeP = change;
  if (!haveLock)
    setMutex.release();
}

void SGAllocSet::setAllocMgrAddr(NodeAddr addr, AMTime newStartMsg, AMRealTime newStartTime)
{
  LOGASSERT(setMutex.isLockedByCaller());
  change++;
  startMsg = newStartMsg;
  allocMgr = addr;
  startTime = newStartTime;
  takeoverStartMsg = nextMsgTime();
  takeoverStartTime = static_cast<AMRealTime>(HiResTime::now().tv_sec);
  allocMgrCond.broadcast(E_OK);
}

void SGAllocSet::waitForAllocMgrChange(int c)
{
  setMutex.acquire();
  while (change == c && !sgPanicked())
    (void)allocMgrCond.wait(0, "waiting for new allocMgr to be appointed");
  setMutex.release();
}

void SGAllocSet::signalAllocMgrChange(unsigned haveLock)
{
  if (!haveLock)
    setMutex.acquire();
  allocMgrCond.broadcast(E_OK);
  if (!haveLock)
    setMutex.release();
}

void SGAllocSet::serializeAllocMgrRecovery(unsigned haveLock)
{
  if (!haveLock)
    setMutex.acquire();
  while (allocMgrRecoveryRunning == 1 && !sgPanicked())
    (void)allocMgrCond.wait(0, "waiting for new allocMgr to be recovered");
  allocMgrRecoveryRunning = 1;
  if (!haveLock)
    setMutex.release();
}

void SGAllocSet::serializeAllocMgrRecoveryComplete(unsigned haveLock)
{
  if (!haveLock)
    setMutex.acquire();
  LOGASSERT_TEXT(allocMgrRecoveryRunning == 1 || sgPanicked(), "allocMgrRecoveryRunning == 1 || isPanicked");
  allocMgrRecoveryRunning = 0;
  allocMgrCond.broadcast(E_OK);
  if (!haveLock)
    setMutex.release();
}

Errno SGAllocSet::phase1Recovery(NodeAddr newMgr, const AMTime &newStartMsg, const AMRealTime &newStartTime)
{
  setMutex.acquire();
  serializeAllocMgrRecovery(1);
  NodeAddr mgr;
  int c = 0;
  getAllocMgrAddr(&mgr, &c, 1);
  Errno err = E_OK;
  if (mgr != newMgr)
  {
    // Only the file system manager may take the role over.
    NodeAddr fsMgr = sgServices.getMgrAddr(sgP);
    if (newMgr.isReserved() || newMgr != fsMgr)
      err = E_NOT_ALLOC_MGR;
    else
    {
      setAllocMgrAddr(newMgr, newStartMsg, newStartTime);
      getAllocMgrAddr(&mgr, &c, 1);
    }
  }
  if (err == E_OK)
  {
    setMutex.release();
    for (int i = 0; i < MaxAllocPools && err == E_OK; i++)
    {
      Errno aErr = E_OK;
      SGAllocMap *mapP = accessAllocMapByIndex(i, fSharedPriority, &aErr);
      if (mapP == nullptr)
        continue;
      if (!servedByManager(mapP->poolId))
      {
        releaseAllocMap(mapP);
        continue;
      }
      err = mapP->phase1Recovery(mgr, c);
      releaseAllocMap(mapP);
      // 231: the manager stopped answering; the next one starts over.
      if (err != E_OK && err != E_NOT_MANAGER)
        sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
    }
    setMutex.acquire();
  }
  serializeAllocMgrRecoveryComplete(1);
  setMutex.release();
  return err;
}

bool SGAllocSet::servedByManager(int32_t poolId) const
{
  // Read without the descriptor mutex, as the manager reads the table when
  // it opens and drops its pools (the table never moves): a disk command
  // holds that mutex across descriptor writes while recoveries run.
  return poolStatusOf(sgP->sgDesc, poolId) == PoolValid;
}

Errno SGAllocSet::startPhase2Recovery(NodeAddr newMgr, const AMTime &mgrMsg, int poolId, unsigned freeSpaceRecovery)
{
  // The pool id comes from the manager's message.
  if (poolId != -2 && (poolId < 0 || (poolId & 0xFFFF) >= MaxAllocPools))
    return E_NO_POOL_MAP;
  Phase2Work *wP = new (std::nothrow) Phase2Work{this, newMgr, mgrMsg, poolId, freeSpaceRecovery};
  if (wP == nullptr)
    return E_NOMEM;
  sgP->BeginUse();
  setMutex.acquire();
  phase2Running++;
  setMutex.release();
  if (newThread(AllocRecoveryHelperThreadName, AllocRecoveryHelperThreadBody, wP) == nullptr)
  {
    setMutex.acquire();
    phase2Running--;
    allocMgrCond.broadcast(E_OK);
    setMutex.release();
    sgP->EndUse();
    delete wP;
    return E_CHILD;
  }
  sgP->xferUseCount(AllocRecoveryHelperThreadName);
  return E_OK;
}

bool SGAllocSet::waitForPhase2(HiResTime *timeoutP)
{
  setMutex.acquire();
  while (phase2Running > 0 && !sgPanicked() && (timeoutP->tv_sec > 0 || timeoutP->tv_nsec > 0))
    (void)allocMgrCond.waitTimed(0, "waiting for the regions' recovery reports", timeoutP);
  const bool done = phase2Running == 0;
  setMutex.release();
  return done;
}
