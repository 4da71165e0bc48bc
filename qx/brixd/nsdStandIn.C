// STAND-IN until network shared disks exist (see nsdStandIn.h).
#include "qx/brixd/nsdStandIn.h"

#include "qx/brixd/standInKnob.h"

[[nodiscard]] Errno nsdInit()
{
  return standInResult(132, "nsdInit");
}
