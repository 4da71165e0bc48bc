// STAND-IN until record locks across nodes exist: `RecLockInit`, which
// registers the record-lock message service (service 10).  The daemon's
// stand-in (qx/brixd/lockMgrStandIn.C) carries the start-up failure knob.
#ifndef QX_LOCKMGR_RECLOCK_RECLOCKSTANDIN_H
#define QX_LOCKMGR_RECLOCK_RECLOCKSTANDIN_H

#include "qx/classes/basic/Errno.h"

Errno RecLockInit();

#endif
