#include "qx/kernext/kxCopyOnWriteStandIn.h"

Errno kPVXCopyDataOnWrite(KernelOperation *, BRIXVInfo *, int64_t, int64_t)
{
  return 95;
}
