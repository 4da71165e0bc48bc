#include "qx/cxi/cxi.h"
#include "qx/tasking/tests/daemonTestSupport.h"

int sleepersOn(const uint32_t *eventWordP)
{
  uint32_t a = __atomic_load_n(eventWordP, __ATOMIC_SEQ_CST);
  if (a == 0)
    return 0;
  auto *ev = reinterpret_cast<const cxiWaitEvent_t *>(static_cast<uintptr_t>(a));
  return static_cast<int>(__atomic_load_n(&ev->waiters, __ATOMIC_SEQ_CST));
}
