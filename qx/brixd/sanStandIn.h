// STAND-IN until the SAN file-sharing service exists: `sanInitFluxar`, its
// start-up.  Succeeds unless the failure knob (standInKnob.h) names 133;
// no thread, no service.
#ifndef QX_BRIXD_SANSTANDIN_H
#define QX_BRIXD_SANSTANDIN_H

#include "qx/classes/basic/Errno.h"

[[nodiscard]] Errno sanInitFluxar();

#endif
