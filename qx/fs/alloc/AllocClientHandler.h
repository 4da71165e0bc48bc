// The allocation message service (node messaging service 8, version 1):
// its registration, and the client half's handler of what the allocation
// manager and other nodes ask of this node: begin a recovery after a
// manager change, reduce or revoke regions, flush queued deallocations,
// and allocate or free in regions this node owns.
#ifndef QX_FS_ALLOC_ALLOCCLIENTHANDLER_H
#define QX_FS_ALLOC_ALLOCCLIENTHANDLER_H

#include "qx/classes/basic/Errno.h"
#include "qx/classes/qxcomm/RpcContext.h"

// Registers service 8 with its 31 message types: 0 or the registry's
// error.  Once, at daemon start.
[[nodiscard]] Errno init_alm_comm();

// Types 11 to 15, 18 and 26 to 30: the call's payload is the file
// system's DiskUID and then sub-requests back to back, answered by one
// reply record each, in order.  Replies (0) only when every sub-request
// was handled; a malformed sub-request (a length below 16 or beyond the
// data, a body shorter than its type's, a count overrunning the body, or
// more records than the reply can hold) ends the call with 22 and no
// reply, the sub-requests before it keeping their effect.
[[nodiscard]] Errno AllocClientHandleMsg(RpcContext *rctxP, char *dataP);

#endif
