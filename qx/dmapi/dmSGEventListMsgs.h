// A file system's event list travels between nodes: its manager alone
// changes the list word of the descriptor (under the descriptor mutex,
// the descriptor written and sent to the mounting nodes), and serves the
// reads of nodes that do not have the file system open (service-14 type
// 6).  A node that does not know the file system asks through the
// session manager on the cluster manager (type 14), which forwards the
// request to the file system's manager.
//
// Types 6 and 14: set flag (32-bit), file system id (8 bytes, never
// converted) and, when setting, the list (32-bit); the reply to a get is
// the list.  In the sender's byte order.
#ifndef QX_DMAPI_DMSGEVENTLISTMSGS_H
#define QX_DMAPI_DMSGEVENTLISTMSGS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/DiskUID.h"

class ClusterConfiguration;
class StripeGroup;
struct RpcContext;

// On a node where `sgP` is open: the manager stores `list`, found again
// after it failed or moved.  666 when the file system is failing here,
// 9 when it is not open at the manager, 1 without DMAPI.
[[nodiscard]] Errno dmSendSGEventList(StripeGroup *sgP, uint32_t list);
// Through the session manager, for a file system this node does not have
// open: set (`set` true, *listP the list) or read (*listP filled).  1
// when the file system has DMAPI off, 9 for any other failure of its
// manager, 668 when no cluster manager is known.
[[nodiscard]] Errno dmSessMgrSetOrGetEventList(bool set, const DiskUID &fsId, uint32_t *listP);

// Handlers of type 6 (the file system's manager) and type 14 (the
// session manager).
[[nodiscard]] Errno dmHandleSgmgrSetSGEventlist(RpcContext *rctxP, char *dataP);
[[nodiscard]] Errno dmHandleCcSetOrGetEventlist(RpcContext *rctxP, ClusterConfiguration *ccP, const char *dataP);

#endif
