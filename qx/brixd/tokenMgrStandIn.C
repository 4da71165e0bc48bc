// STAND-IN until token management exists (see tokenMgrStandIn.h).
#include "qx/brixd/tokenMgrStandIn.h"

#include "qx/brixd/standInKnob.h"

[[nodiscard]] Errno TMInit()
{
  return standInResult(126, "TMInit");
}
