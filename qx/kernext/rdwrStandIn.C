#include "qx/kernext/rdwrStandIn.h"

#include <errno.h>

Errno dioRdWr(KernelOperation *, OpenFile *, int, cxiUio_t *, int64_t, int)
{
  return KovaErrno(EOPNOTSUPP);
}
