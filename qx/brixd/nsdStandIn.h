// STAND-IN until disk access and network shared disks exist: `nsdInit`,
// their start-up.  Succeeds unless the failure knob (standInKnob.h) names
// 132; nothing is served.
#ifndef QX_BRIXD_NSDSTANDIN_H
#define QX_BRIXD_NSDSTANDIN_H

#include "qx/classes/basic/Errno.h"

[[nodiscard]] Errno nsdInit();

#endif
