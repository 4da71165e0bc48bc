// STAND-IN until the SAN file-sharing service exists (see sanStandIn.h).
#include "qx/brixd/sanStandIn.h"

#include "qx/brixd/standInKnob.h"

[[nodiscard]] Errno sanInitFluxar()
{
  return standInResult(133, "sanInitFluxar");
}
