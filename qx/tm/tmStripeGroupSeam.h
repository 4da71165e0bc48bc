// What the token server asks of the stripe group table and the file system
// manager: whether a file system is available, for the holder-state
// transfer of a multi request, the manager's node with the nodes that
// mount the file system, for the change of cache size, and the manager's
// node alone, for the phases of token recovery, and the end of this
// node's token service.  The token server
// sits below both, so the manager library sets these at start-up
// (qx/cfgmgr/sgmgr/SGMgr.C); a program without it has none: the transfer then
// answers 666 and the change of cache size 95.  Tests set their own.
#ifndef QX_TM_TMSTRIPEGROUPSEAM_H
#define QX_TM_TMSTRIPEGROUPSEAM_H

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"

// 0 when the file system `uid` is available and not panicked (its use is
// begun and ended within the call), else an error.
extern Errno (*tmUseStripeGroupP)(const DiskUID &uid);

// 0 with the file system manager's address in *mgrP and the nodes that
// mount the file system `uid` in dests (at most `max`, their number in
// *countP), else the error of finding the file system or its list (231
// when this node is not its manager).
extern Errno (*tmMountDestsP)(const DiskUID &uid, NodeAddr *mgrP, NodeAddr *dests, int max, int *countP);

// 0 with the address of the file system `uid`'s manager in *mgrP, else
// the error of finding the file system: whom token recovery takes its
// phases from.
extern Errno (*tmManagerAddrP)(const DiskUID &uid, NodeAddr *mgrP);

// Tells the manager data of the file system `uid` that this node serves
// no tokens for it any more (SGMgrData::stoppedTmServing): a recovery
// left it out of the server list.  Unset, nothing is told.
extern void (*tmStoppedServingP)(const DiskUID &uid);

#endif
