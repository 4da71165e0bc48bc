// The page pool's own threads: the "Buffer pool helper", which every
// minute divides the prefetch budget among the mounts again and starts a
// new interval of re-access statistics, and one-round adjustment threads.
#include "qx/pagemgr/PageAllocator.h"
#include "qx/pagemgr/pools/poolDebug.h"

Thread *(*PoolThreadStarter)(ThreadName name, ThreadBody body, void *parm,
                             ThreadPoolName pool) = newThread;

namespace {
const ThreadName HelperThreadName = 90;       // "Buffer pool helper"
const ThreadName AdjustmentThreadName = 236;  // "Buffer pool adjustment thread"
const int WAIT_DELAYED = 3;
}  // namespace

void BufMgrThreadBody(void *helper)
{
  if (helper == nullptr)
  {
    PagePoolP->rebalance(0.0);
    return;
  }
  Thread *me = Thread::currentThP();
  double interval = 60.0;
  for (;;)
  {
    // Idle while it sleeps, so that dumps and long-waiter reports pass it.
    me->status = Thread::statIdle;
    Thread::delayFor(HiResTime(static_cast<uint32_t>(interval), 0), WAIT_DELAYED, "delayed");
    me->status = Thread::statRunning;
    interval = PagePoolP->rebalance(0.0);
  }
}

Thread *newHelperThread(unsigned helper)
{
  Thread *threadP;
  if (helper)
  {
    threadP = PoolThreadStarter(HelperThreadName, BufMgrThreadBody, reinterpret_cast<void *>(1),
                                ThPoolNone);
    POOL_ASSERT(threadP != nullptr, "threadP != NULL");
  }
  else
    threadP = PoolThreadStarter(AdjustmentThreadName, BufMgrThreadBody, nullptr, ThPoolNone);
  return threadP;
}
