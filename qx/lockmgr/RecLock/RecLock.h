// Record locks across nodes, the daemon's half.  A node sets a POSIX lock
// only while it holds the file's fcntl token over the range; when another
// node asks for that token, this node's revoke looks at its own record
// locks (through the module) and either gives the range back, or keeps it
// and tells the requester: try again once this node's lock goes (a
// sleeper queued behind it), the lock fails, or, for a test, the lock that
// conflicts.  The answers travel as messages of service 10.
#ifndef QX_LOCKMGR_RECLOCK_RECLOCK_H
#define QX_LOCKMGR_RECLOCK_RECLOCK_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/tm/Conflict.h"

class CacheObj;
class OpenFile;
class StripeGroup;
struct MailboxHeader;
struct RangeRevokeMsg;

// Start-up: the revoke queue and its workers, and the hooks of
// RecLockHooks.h; RecLockInit then registers service 10 and request 37.
[[nodiscard]] Errno RecLockInitialize();
[[nodiscard]] Errno RecLockInit();

// A revoke of an fcntl token (token type 8), from the range revoke entry:
// queued and carried out by a "fcntl revoke worker".
void RecLockRevokeHandler(RangeRevokeMsg *msgP);

// "dump reclock": the queued revokes and the requests of other nodes
// waiting behind this node's locks.
void RecLockDumpRevokes();

// Mailbox request 37 (after the frame's checks): a request of another
// node queued behind a lock of this node may go on.
void recLockRemoteRetry(MailboxHeader *mbP);

// Tells a waiting request on `node` (its sleeper handle and sequence
// number) to try again with `result` (0: try the lock again): the reply's
// error.  A node of a third cluster (another cluster's file system, the
// node of neither that cluster nor this one) is told through the relay
// node of keyP, or, without a key, of the file system's id and the
// handle; 52 when there is none.
[[nodiscard]] Errno SendRemoteRetry(StripeGroup *sgP, NodeAddr node, uint64_t handle, uint32_t seq, Errno result,
                                    const ObjKey *keyP = nullptr);
// The node of the file system's cluster through which a message for a
// node of a third cluster goes: the token server of `key`, else the
// cluster's manager; NODE_NONE when neither is known, or when it would
// itself be of a third cluster.
NodeAddr chooseRelayNode(StripeGroup *sgP, const ObjKey &key);

// A request of this node that waited for another node's lock (its
// sleeper handle and sequence number) was given up: the node that queued
// it behind its lock forgets it, so that the lock's release lets nobody
// go who is not there.
void WithdrawRemoteRequest(StripeGroup *sgP, uint64_t handle, uint32_t seq);

// Removes every record lock of the file from this node's lock lists, one
// owner at a time: the number of owners removed, or -1 when the module
// could not be asked.
int RecLockReset(OpenFile *ofP);

// A close of the file here: once nobody here has it open, its record
// locks here go (no process here can give them back).
void RecLockLastClose(OpenFile *ofP);

// A file system leaves this node (an unmount, a panic): every record lock
// of its files here goes through RecLockReset while the module still
// knows the mount, so that requests of other nodes waiting behind them are
// told to try again.  The files keep naming their lock lists, which last
// as long as the mount: a lock set meanwhile is still seen by a revoke.
void RecLockResetFileSystem(StripeGroup *sgP);

// Gives back ranges of the file's fcntl token that no record lock of this
// node uses, never one that contains `keep`; at most 100 per call.  The
// number given back goes to *countP when given.  The entry the token
// client's reclaim and its recovery call.
void RecLockReclaim(OpenFile *ofP, ByteRange keep, int *countP);

#endif
