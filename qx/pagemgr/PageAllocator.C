// The page allocator's object-wide checks.
#include "qx/pagemgr/PageAllocator.h"

int PageAllocator::checkBufferStarvation(HiResTime now)
{
  // Counters only: the sync reads them without the mutex.
  if (nWaitsAllQueuesExamined == 0 || nWaitsAllQueuesExamined < 0.15 * nBufferAllocs)
    nConsecutiveWaitSyncs = 0;
  else
    nConsecutiveWaitSyncs++;
  nWaitsAllQueuesExamined = 0;
  nBufferAllocs = 0;
  if (nConsecutiveWaitSyncs >= 10 &&
      static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(lastStarvationMsgTime.tv_sec) > 3600)
  {
    lastStarvationMsgTime = now;
    nConsecutiveWaitSyncs = 0;
    return 1;
  }
  return 0;
}
