// What the record-lock files of the daemon share: the class state (one
// mutex for the revoke queue and the requests of other nodes waiting
// here), and the calls between the revoke and the message service.
#ifndef QX_LOCKMGR_RECLOCK_RECLOCKINTERNAL_H
#define QX_LOCKMGR_RECLOCK_RECLOCKINTERNAL_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/cxi/cxiRecords.h"
#include "qx/tm/Conflict.h"
#include "qx/tasking/synch.h"

class StripeGroup;

struct RecLockState
{
  StaticThMutex mutex;  // "BRL revoke"
  ThCond cond;          // "BRL revoke": idle revoke workers
  RecLockState();
};
RecLockState &recLockState();

// Sends the requester the lock a test found (l_type 2: none) with the
// test's result (relayed by the file's key like a retry): the reply's
// error.
[[nodiscard]] Errno SendRemoteFlock(StripeGroup *sgP, NodeAddr node, uint64_t handle, uint32_t seq,
                                    const cxiFlock_t &l, Errno result, const ObjKey &key);

// Queues a copy of another node's request (lock l, its sleeper handle and
// sequence number) in the module behind `blocker`: its release sends the
// retry (mailbox request 37).
[[nodiscard]] Errno queueRemoteSleeper(StripeGroup *sgP, const cxiFlock_t &l, uint32_t blocker, NodeAddr node,
                                       uint64_t handle, uint32_t seq);

// The requests of other nodes queued here, for "dump reclock".
void dumpRemoteSleepers();

#endif
