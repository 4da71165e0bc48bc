#include "qx/kernext/rdwrStandIn.h"

Errno dioRdWr(KernelOperation *, OpenFile *, int, cxiUio_t *, int64_t, int)
{
  return E_DIO_NOT_SUPPORTED;
}
