// Event recovery on the node where events wait: when the node of the
// session an event went to fails, the kernel threads waiting for its
// answer must not wait for ever.  A recovery walks the node's waiting
// event boxes and fails those it matches (or marks them to be posted
// again, or starts their countdown), waking each waiting thread once.
#ifndef QX_DMAPI_DMEVENTRECOVERY_H
#define QX_DMAPI_DMEVENTRECOVERY_H

#include <stdint.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/dmapi/shared/dmRecords.h"

struct RpcContext;

// Applies `r` to every waiting event box of this node: 0, 22 for a mode
// above 11, 307 while the mailboxes are not running.
[[nodiscard]] Errno DmHandleEventRecovery(const EventRecoveryStruct &r);

// A recovery started on this node (a node that went down or failed, a
// file system's DMAPI state cleaned up).
Errno dmActivateClientEventRecovery(int32_t mode, uint64_t sid, uint32_t node, const DiskUID &sgId);

// A session resumed on `owner`: every node of the cluster, this one
// included, posts the events waiting for it again (to its new node).  0,
// or 12 without memory for the broadcast; what the nodes answer is not
// waited out beyond the send time-out.
Errno dmRecoveryResendEvents(uint64_t sid, uint32_t owner);

// Starts the "DM Timeout Watchdog" when DMAPI is on: it counts the ticks
// of the events whose session's node failed and fails those whose time
// runs out (when the session-failure time-out is positive), and the
// clean-up ticks of the sessions of failed nodes, and the response
// time-outs and orphans of the event boxes (dmEventTimeouts.h).  12 when
// its thread cannot be made (the daemon's start-up then fails).
[[nodiscard]] Errno dmStartTimeoutWatchdog();
// One recovery tick over the waiting boxes: 0, 307 while the mailboxes
// are not running.
Errno dmHandleRecoveryTick();

// Handler of dmMsgRecoverEvents: the peer's request applied here, an
// empty reply; 22 for a mode this node does not know.
[[nodiscard]] Errno dmHandleRecoverEventsMsg(RpcContext *rctxP, char *dataP);

#endif
