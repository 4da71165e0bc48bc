// The queue in which a node that mounts a file system under an online
// check batches the reports of the allocations it makes in the regions
// another node checks (OnlineAllocMsgs.h): bound to one destination at a
// time, sent when it holds MAX_MSG_QUEUE reports, when a report for
// another destination comes, or when asked.  A flush sends while holding
// the queue's mutex, so that allocating threads wait for it.
//
// A send that fails other than by the destination's failure, or by its
// answers 19 (the file system is not open there) and 231 (it no longer
// runs the check), panics the file system here: the result is 666.
#ifndef QX_FS_ALLOC_ALLOCMSGQUEUE_H
#define QX_FS_ALLOC_ALLOCMSGQUEUE_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/fs/alloc/OnlineAllocMsgs.h"
#include "qx/tasking/synch.h"

class AllocMsgQueue
{
 public:
  static inline const Errno PanicErr = 666;

  // What the queue asks of its file system: the send of one message of
  // reports (type 6) to a node, whose reply record tells how it went, and
  // the panic of the file system on this node.
  struct Calls
  {
    void (*send)(void *ctxP, NodeAddr dest, const char *dataP, size_t len, QxcReply *replyP);
    void (*panic)(void *ctxP, Errno err);
    void *ctxP;
  };

  AllocMsgQueue(const DiskUID &sgID, NodeAddr self, const Calls &calls);
  AllocMsgQueue(const AllocMsgQueue &) = delete;
  AllocMsgQueue &operator=(const AllocMsgQueue &) = delete;

  // One report for the checking node dest (never this node: 22).
  [[nodiscard]] Errno put(NodeAddr dest, int32_t diskIndex, int64_t sector, uint8_t nSubblocks);
  // Sends what is queued when the queue is bound to dest; else nothing.
  [[nodiscard]] Errno flush(NodeAddr dest);
  [[nodiscard]] Errno flushAll();
  // What the reply record of a send means for the sender: 0, or the error.
  static Errno sendResult(const QxcReply &r);

  NodeAddr boundTo() const { return toNode; }
  int queued() const { return nMsgs; }
  // "  AllocMsgQueue for sg <name>", the queue line and, at a detail level
  // above 0, the reports.
  void dump(int client, const char *sgName, int detail);

 private:
  [[nodiscard]] Errno flushLocked();

  DiskUID sgID;
  NodeAddr self;
  Calls calls;
  ThMutex mutex{69};  // "AllocMsgQueue"
  NodeAddr toNode;
  int nMsgs = 0;
  // The message as it is sent: its header, then the reports.
  char msgBuf[sizeof(FSCKAllocMsgsHeader) + MAX_MSG_QUEUE * sizeof(allocMsg)];
};

#endif
