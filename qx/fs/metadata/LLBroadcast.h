// One message of the metadata-file service sent by the file system
// manager to the nodes that mount the file system: the destinations (at
// most as many as a cluster has nodes), their replies, and the reading of
// the replies.  A node that failed, or whose file system panicked while it
// applied the message, counts as failed; any other answer than success is
// a fault the caller deals with.
#ifndef QX_FS_METADATA_LLBROADCAST_H
#define QX_FS_METADATA_LLBROADCAST_H

#include <stddef.h>

#include <memory>
#include <new>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/qxcomm/QxcReply.h"

class StripeGroup;

struct LLBroadcast
{
  std::unique_ptr<NodeAddr[]> dests{new (std::nothrow) NodeAddr[NODEADDR_MAX_NODES]};
  std::unique_ptr<QxcReply[]> replies{new (std::nothrow) QxcReply[NODEADDR_MAX_NODES]};
  int n = 0;
  // What the last send found.
  int failures = 0;      // qxcSendVa's count
  bool nodeFailed = false;
  int firstFault = -1;   // the first destination that answered otherwise, -1: none

  bool ok() const { return dests != nullptr && replies != nullptr; }
  // The other mounting nodes, without arbitration; none when this node
  // has no manager data.
  void mountDests(StripeGroup *sgP);
  // Sends the message of `type` (len bytes at msgP) to the destinations
  // and reads their replies (freed before it returns).
  void send(StripeGroup *sgP, int type, size_t len, char *msgP);
};

#endif
