// The online check's allocation message service (service 6,
// OnlineAllocMsgs.h), registered at daemon start before the check's
// services: a checking node starts and ends the reporting of the
// allocations other mounting nodes make in the regions it checks, and any
// node asks whether an inode is still being created elsewhere
// ("queryBeingCreated", the inode allocation map's query).
//
// Types 0, 1 and 5 have no handler and are refused with 19.  Start, end,
// terminate, the reports and the fake sync (allocMsgHandlersStandIn.C)
// check their records and then answer "not supported": the reporting is
// not built yet.
#ifndef QX_FS_ALLOC_ALLOCMSGQUEUES_H
#define QX_FS_ALLOC_ALLOCMSGQUEUES_H

#include "qx/classes/basic/Errno.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/fs/alloc/OnlineAllocMsgs.h"

class AllocMsgQueues
{
 public:
  // Registers service 6, version 1: E_NOMEM when the registry cannot take
  // it.
  [[nodiscard]] static Errno init();
  // The service's handler table, OnlineAllocNMsgTypes entries.
  static const QxcMsgDesc *msgTable();

  // Types 2, 3, 4, 6 and 7: 22 for a malformed record or a sender outside
  // the cluster, else their result.
  static Errno StartMsgHandler(RpcContext *rctxP, char *dataP);
  static Errno EndMsgHandler(RpcContext *rctxP, char *dataP);
  static Errno TerminateMsgHandler(RpcContext *rctxP, char *dataP);
  static Errno AllocMsgHandler(RpcContext *rctxP, char *dataP);
  static Errno mhFakeSync(RpcContext *rctxP, char *dataP);
};

// Whether the message's sender is a node of this node's cluster list.
bool allocMsgSenderKnown(const RpcContext *rctxP);

#endif
