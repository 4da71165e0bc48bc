// STAND-IN until the stripe group table and the file system manager's
// mount list exist: `StripeGroupCfg::useStripeGroup` with the matching end
// of use, as the token server's transfer of holder states asks for it, and
// the file system manager's node with `getAllMountDests`, as the change of
// cache size asks for them.  With no function set (the daemon today) no
// file system is available: the transfer answers 666, the change of cache
// size 95 (not supported).  Tests set the pointers.
#ifndef QX_TM_SGUSESTANDIN_H
#define QX_TM_SGUSESTANDIN_H

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"

// 0 when the file system `uid` is available and not panicked (its use is
// begun and ended within the call), else an error.
extern Errno (*standInUseStripeGroup)(const DiskUID &uid);

// 0 with the file system manager's address in *mgrP and the nodes that
// mount the file system `uid` in dests (at most `max`, their number in
// *countP), else the error of finding the file system.
extern Errno (*standInMountDests)(const DiskUID &uid, NodeAddr *mgrP, NodeAddr *dests, int max, int *countP);

#endif
