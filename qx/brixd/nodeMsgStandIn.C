// STAND-IN until the link and TLS layers exist (see nodeMsgStandIn.h).
#include "qx/brixd/nodeMsgStandIn.h"

#include <stdlib.h>

#include "qx/brixd/standInKnob.h"

SecurityImp *secImpP = nullptr;

Errno llc_complete_init()
{
  return standInResult(118, "llc_complete_init");
}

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
