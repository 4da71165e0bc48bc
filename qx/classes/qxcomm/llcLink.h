// What node messaging and the rest of the daemon use of the link layer,
// the TCP connections to the other daemons.  Messaging sends through
// llcCalls, which starts with the link layer's own functions; tests put a
// double of the network in its place.
#ifndef QX_CLASSES_QXCOMM_LLCLINK_H
#define QX_CLASSES_QXCOMM_LLCLINK_H

#include <stdint.h>
#include <sys/uio.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/basic/NodeAddr.h"

class ClusterConfiguration;
class MsgRecord;
class NodeArray;
class NodeInfo;

// Sends the vector (the 32-byte header first) to `dest` of `ccP` when the
// destination's daemon version lies in [lowVersion, versionLimit): 0, 232
// outside the window, 304 while the connection is broken and the node's
// failure undecided, another error when the node cannot be reached.
// `timeoutP` null: no limit.
[[nodiscard]] Errno llc_send_msg(ClusterConfiguration *ccP, NodeAddr dest, const struct iovec *iovP, int iovCount,
                   int lowVersion, int versionLimit, HiResTime *timeoutP);
// Waits for the replies `recP` (sent to `dest` alone) waits for by reading
// the connection to `dest` in the calling thread, when no other thread
// reads it: the reply then needs no hand-over from a receiver thread.
// Whatever else arrives meanwhile goes where the receiver would send it;
// a request ends the own reading (the receiver takes the socket back and
// runs it).  Called without the record's mutex; `remainingP` (null: no
// limit) is the time left, updated.  0 when no destination is pending any
// more, 78 at the time limit, 11 when the connection cannot (or can no
// longer) be read here: the caller waits on the record's condition.
[[nodiscard]] Errno llc_await_reply(ClusterConfiguration *ccP, NodeAddr dest, MsgRecord *recP, HiResTime *remainingP);
// The record whose replies the calling thread reads itself now, or null.
MsgRecord *llcOwnReplyRecord();
// Puts the node's connection in error with `err` / clears the error.
void llc_set_error(ClusterConfiguration *ccP, NodeAddr node, Errno err);
void llc_clear_error(ClusterConfiguration *ccP, NodeAddr node);
// The link layer's start (before the services register) and its second
// step (listener and receivers, once the services are registered).
[[nodiscard]] Errno llc_initialize();
[[nodiscard]] Errno llc_complete_init();
void llc_dump();

// The local and remote address of a connection to the node `niP` of `ccP`;
// whether they share a subnet.
bool llc_pick_dest_addr(ClusterConfiguration *ccP, NodeInfo *niP, IpAddr *srcP, IpAddr *dstP);
// Debug: breaks a node's connection as if it had failed with `err`.
void llc_break_conn(ClusterConfiguration *ccP, NodeAddr node, Errno err);
// A node got its final address: its connection is re-keyed.
void llc_change_addr(ClusterConfiguration *ccP, NodeAddr oldAddr, NodeAddr newAddr);
// The peer daemon's incarnation learnt in the handshake (0: none); this
// daemon's own for its own address.
uint32_t llc_get_incarnation(NodeAddr node);
// Whether the connection to the node runs on this node's subnet (false
// without a connection).
bool llc_dest_same_subnet(NodeAddr node);
// Shuts the node's connection with 233 when it is bound to another
// non-zero incarnation.
void llc_clean_oldconn(NodeAddr node, uint32_t incarnation);
// Returns once no handler of a message of `ccP` runs.
void llc_wait_handlers(ClusterConfiguration *ccP);
// The group sequence advanced: every receiver submits the messages held
// back as early again.  The caller holds no group or messaging lock.
void llc_reprocess_early_messages();
// Adds the nodes of `ccP` whose connections broke and were not collected.
void llc_get_broken_connection_list(ClusterConfiguration *ccP, NodeArray *nodesP);

// Seconds since the epoch when the link layer started: this daemon run's
// incarnation as its peers learn it.
extern uint32_t myDaemonIncarnation;

struct LlcCalls
{
  Errno (*sendMsg)(ClusterConfiguration *ccP, NodeAddr dest, const struct iovec *iovP, int iovCount,
                   int lowVersion, int versionLimit, HiResTime *timeoutP);
  void (*setError)(ClusterConfiguration *ccP, NodeAddr node, Errno err);
  void (*clearError)(ClusterConfiguration *ccP, NodeAddr node);
  // Null: replies are only waited for on the record's condition.
  Errno (*awaitReply)(ClusterConfiguration *ccP, NodeAddr dest, MsgRecord *recP, HiResTime *remainingP);
};
extern LlcCalls llcCalls;

#endif
