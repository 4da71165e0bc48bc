// STAND-IN until the stripe group table exists: `StripeGroupCfg::
// useStripeGroup` with the matching end of use, as the token server's
// transfer of holder states asks for it.  With no function set (the
// daemon today) no file system is available: the transfer answers 666.
// Tests set the pointer.
#ifndef QX_TM_SGUSESTANDIN_H
#define QX_TM_SGUSESTANDIN_H

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"

// 0 when the file system `uid` is available and not panicked (its use is
// begun and ended within the call), else an error.
extern Errno (*standInUseStripeGroup)(const DiskUID &uid);

#endif
