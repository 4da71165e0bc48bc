// The shipped prefetch of a data-shipping run: the blocks a requesting
// node will want next, named with each shipped piece (up to four), are
// prefetched on the agents serving them.  The agent of the piece queues
// those of its own partitions to its agent instance and sends each other
// one to its agent as a one-way request (service 4, type 11), which that
// agent queues the same way.  The module's local transfer, which has no
// agent of the piece to do that, asks its daemon to send the request
// (46).  A request that cannot be served is dropped:
// a lost prefetch costs only a later read.
#ifndef QX_FS_DATASHIPPREFETCH_H
#define QX_FS_DATASHIPPREFETCH_H

#include "qx/classes/basic/Errno.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/tasking/DataShipXferRecords.h"

class BufferDesc;
class OpenInstance;

// The handler of the one-way prefetch request; always 303 (no reply).
Errno mhDSPrefetch(RpcContext *rctxP, char *dataP);

// The list a shipped piece carries, on the agent instance that serves the
// piece, with the buffer of the piece's first block (which records the
// blocks asked for along with it, so each is asked for once).  Takes the
// "Prefetch list" mutex and gives it up around every send.
void dProcessDSPrefetches(OpenInstance *agentP, const dsRWRequestHeader &h, BufferDesc *bdP);

// The handler of the module's prefetch request (46): the block asked of
// another node's agent as dProcessDSPrefetches asks it.
void registerDataShipPrefetchHandler();

#endif
