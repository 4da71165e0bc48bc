// The table of outstanding messages: matches replies to their requests,
// completes the destinations of a failed node, runs the callbacks of
// records that node failures finished, and serves getData requests.
//
// The mutex guards the buckets, the message-id counter, the record free
// list, the callback list and the callback thread's flag.
#ifndef QX_CLASSES_QXCOMM_PENDMSGTAB_H
#define QX_CLASSES_QXCOMM_PENDMSGTAB_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeIncarnation.h"
#include "qx/classes/qxcomm/MsgDataBuf.h"
#include "qx/classes/qxcomm/MsgRecord.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/tasking/synch.h"

const int PENDMSG_BUCKETS = 512;
const MutexName PendMsgTabMutexName = 34;  // "PendMsgTab"

class PendMsgTab
{
 public:
  PendMsgTab();
  PendMsgTab(const PendMsgTab &) = delete;
  PendMsgTab &operator=(const PendMsgTab &) = delete;

  // A record from the free list or a new one, with the next message id,
  // in the table; null without memory.  The caller holds the mutex.
  MsgRecord *newRecord();
  void insert(MsgRecord *recP);
  void remove(MsgRecord *recP);
  // Back to the free list, or destroyed beyond MSG_FREE_LIST_MAX.  The
  // caller holds the mutex.
  void recycle(MsgRecord *recP);

  // The pending destination of message `msgId` that `sender` answers:
  // its record, locked, and the destination's index; null when there is
  // none or it is no longer pending.  The caller holds the mutex.
  MsgRecord *find(uint32_t msgId, NodeAddr sender, int *destIndexP);

  // Applies a reply or error reply: 0, 2 when no pending destination
  // matches (late, duplicate or for a finished call), 248 when the sender
  // failed since the reply came.
  Errno HandleReply(const QxcMsgHeader *hdrP, MsgDataBuf *bufP, NodeIncarnation sender,
                    const NodeChar *ncP);
  // Completes every pending destination `node` of `ccP` with `status` and
  // `err`; finished records go to the callback thread.
  void HandleFailure(ClusterConfiguration *ccP, NodeAddr node, int status, Errno err);
  // Body of "QxcCallbackThread".
  static void HandleCallbacks(void *arg);

  void dump();

  ThMutex mutex;
  uint32_t nextMsgId = 0;
  MsgRecord *callbackListP = nullptr;
  bool callbackThreadRunning = false;

 private:
  MsgRecord *buckets[PENDMSG_BUCKETS] = {};
  MsgRecord **bucketOf(uint32_t msgId);
  void startCallbackThread();
};

// The daemon's table, made by qxcInitialize.
extern PendMsgTab *pending;

// The handler of getData requests (type 252 of every service).
Errno getDataHandler(RpcContext *rctxP, char *dataP);

#endif
