// STAND-INS for the lock manager's start-up calls that are not built yet.
// Each succeeds unless the failure knob (standInKnob.h) names its exit
// code; nothing is set up.  The second step of SharedHashTab::Initialize
// (qx/lockmgr), RecLockInit (knob 119), is defined here too.
#ifndef QX_BRIXD_LOCKMGRSTANDIN_H
#define QX_BRIXD_LOCKMGRSTANDIN_H

#include "qx/classes/basic/Errno.h"

// The record-lock (fcntl) revoke machinery.  Knob: 125.
[[nodiscard]] Errno RecLockInitialize();

#endif
