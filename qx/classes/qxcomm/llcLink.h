// What node messaging uses of the link layer, the connections to the other
// daemons.  Messaging sends through llcCalls, which starts with the link
// layer's own functions; tests put a double of the network in its place.
#ifndef QX_CLASSES_QXCOMM_LLCLINK_H
#define QX_CLASSES_QXCOMM_LLCLINK_H

#include <sys/uio.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/NodeAddr.h"

class ClusterConfiguration;

// Sends the vector (the 32-byte header first) to `dest` of `ccP` when the
// destination's daemon version lies in [lowVersion, versionLimit): 0, 232
// outside the window, 304 while the connection is broken and the node's
// failure undecided, another error when the node cannot be reached.
// `timeoutP` null: no limit.
Errno llc_send_msg(ClusterConfiguration *ccP, NodeAddr dest, const struct iovec *iovP, int iovCount,
                   int lowVersion, int versionLimit, HiResTime *timeoutP);
// Puts the node's connection in error with `err` / clears the error.
void llc_set_error(ClusterConfiguration *ccP, NodeAddr node, Errno err);
void llc_clear_error(ClusterConfiguration *ccP, NodeAddr node);
// The link layer's start (before the services register) and its dump.
Errno llc_initialize();
void llc_dump();

struct LlcCalls
{
  Errno (*sendMsg)(ClusterConfiguration *ccP, NodeAddr dest, const struct iovec *iovP, int iovCount,
                   int lowVersion, int versionLimit, HiResTime *timeoutP);
  void (*setError)(ClusterConfiguration *ccP, NodeAddr node, Errno err);
  void (*clearError)(ClusterConfiguration *ccP, NodeAddr node);
};
extern LlcCalls llcCalls;

#endif
