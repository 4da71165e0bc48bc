// Every node's list of the cluster's sessions (GlobalFS::dmSessList): the
// sessions registered for the mount event first, then the others, so that
// the module and the daemon find a session's owner and information without
// asking the session manager.  The session manager keeps every node's list
// in step by broadcasting each change (type 18); each node applies it here
// under the session mutex only.
#ifndef QX_DMAPI_DMNODESESSLIST_H
#define QX_DMAPI_DMNODESESSLIST_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

struct GlobalFS;
struct RpcContext;
struct dmSessionLocatorAndInfo;

// Applies `num` entries: with `removeSess` they leave the list; otherwise
// each is added or updated, in the registered part when `isSet`, else in
// the other.  12 when memory runs out, the entries handled before kept.
[[nodiscard]] Errno dmUpdateRegForMountList(GlobalFS *gP, uint32_t isSet, int num,
                                            const dmSessionLocatorAndInfo *entries, uint32_t removeSess);

// Sends one change to every node of the local cluster, this one included,
// and waits for their answers without reading them.  The caller holds no
// lock but the session manager's sending mutex.
[[nodiscard]] Errno SendNewMountDisp(int numRegistered, int num, const dmSessionLocatorAndInfo *entries,
                                     uint32_t removeSess);

// The handler of type 18.
[[nodiscard]] Errno dmHandleBcastMountDisp(RpcContext *rctxP, char *dataP);

// The list's entry of a session into *outP (when given): 0, else 22.
[[nodiscard]] Errno PVXdmGetSessLocAndInfo(uint64_t sid, dmSessionLocatorAndInfo *outP);

// Request 100 answered from the list.
void dmRegisterNodeSessListRequests();

#endif
