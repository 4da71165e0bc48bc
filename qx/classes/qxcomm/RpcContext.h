// What a message handler receives: the message's header, the sender as it
// was when the message came, the peer's characteristics and the cluster
// configuration; and the descriptors by which a service registers its
// handlers.
#ifndef QX_CLASSES_QXCOMM_RPCCONTEXT_H
#define QX_CLASSES_QXCOMM_RPCCONTEXT_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeIncarnation.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"

class ClusterConfiguration;

// A peer's characteristics, learned in the handshake.
struct NodeChar
{
  int32_t daemonVersion;   // 902 for this release
  int32_t features;        // low 16 bits of the feature word
  int32_t otherByteOrder;  // 1: the peer's words must be swapped
  int32_t isLinux;         // 1 Linux, 0 Vorix
  int32_t clusterIdx;      // this node's index for the peer's cluster
};
static_assert(sizeof(NodeChar) == 20);

// A node address in a peer's cluster numbering, in this node's: with the
// peer's cluster index in the top byte when it has one; reserved
// addresses (0xFF800000 and above) stay.
inline NodeAddr rewriteNodeAddr(NodeAddr a, const NodeChar *ncP)
{
  if (ncP == nullptr || ncP->clusterIdx < 0 || a.isReserved())
    return a;
  return NodeAddr(static_cast<int32_t>((a.value() & NODEADDR_NODE_PART) |
                                       (static_cast<uint32_t>(ncP->clusterIdx) << 24)));
}

// This node: {902, 32, 0, 1, 0}.
extern const NodeChar myNodeChar;
// This node as a message it sends to itself in `ccP` sees it: with the
// configuration's cluster index.
const NodeChar *myNodeCharIn(ClusterConfiguration *ccP);

struct RpcContext
{
  QxcMsgHeader *msgP;       // in host byte order
  NodeIncarnation sender;   // as recorded when the message came
  const NodeChar *ncP;
  ClusterConfiguration *ccP;
  int32_t replied;          // set by qxcSendReplyVa
};

// A handler returns 0 after replying with qxcSendReplyVa, E_NO_REPLY when
// no reply is sent, E_REPLY_LATER when it answered otherwise or another
// thread replies later; any other value has the dispatcher send an error
// reply with it.  `dataP` is null for a message without data.
typedef Errno (*QxcMsgHandler)(RpcContext *rctxP, char *dataP);

// Handler flags, fixed per (service, type).
const uint32_t QXC_HANDLE_DIRECTLY = 0x1;     // run on the receiver thread
const uint32_t QXC_FROM_FAILED_NODE = 0x2;    // handled from a failed incarnation
const uint32_t QXC_NEVER_HOLD = 0x4;          // never held back as early

// One entry of a service's handler table, indexed by message type.
struct QxcMsgDesc
{
  QxcMsgHandler handler;
  const char *name;
  uint32_t flags;
};

#endif
