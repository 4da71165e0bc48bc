// STAND-IN until token management exists: `TMInit`, the token manager's
// start-up (multi-node daemons only).  Succeeds unless the failure knob
// (standInKnob.h) names 126.
#ifndef QX_BRIXD_TOKENMGRSTANDIN_H
#define QX_BRIXD_TOKENMGRSTANDIN_H

#include "qx/classes/basic/Errno.h"

[[nodiscard]] Errno TMInit();

#endif
