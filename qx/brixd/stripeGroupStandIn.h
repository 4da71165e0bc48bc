// STAND-IN until the file system manager exists: its message services,
// which `StripeGroupCfg::init` registers at start.  The init succeeds
// unless the failure knob (standInKnob.h) names 121 (or
// 121:StripeGroupCfg::init).
#ifndef QX_BRIXD_STRIPEGROUPSTANDIN_H
#define QX_BRIXD_STRIPEGROUPSTANDIN_H

#include "qx/stripe/StripeGroupCfg.h"

#endif
