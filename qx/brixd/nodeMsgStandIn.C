// STAND-IN until the TLS layer exists (see nodeMsgStandIn.h).
#include "qx/brixd/nodeMsgStandIn.h"

#include <stdlib.h>

#include "qx/brixd/standInKnob.h"

SecurityImp *secImpP = nullptr;

void *SecurityImp::operator new(size_t size) noexcept
{
  if (standInResult(135, "SecurityImp") != E_OK)
    return nullptr;
  return calloc(1, size);
}

void SecurityImp::operator delete(void *p)
{
  free(p);
}
