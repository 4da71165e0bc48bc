// Token requests a server keeps to answer later: a queue element holds a
// copy of the request with what is needed to answer its sender (the
// message header, the sender's incarnation and characteristics, the
// cluster), and the queues that hold them: a domain's transition queues
// and recovery queue, and the global wait queue of requests ready to run
// again.  Elements live on the daemon heap and belong to exactly one queue
// at a time; whoever dequeues one frees it.
//
// GlobalClassTableMutex guards GlobalWaitQueue and every domain's
// transition queues; GlobalRevokeQueueMutex the two revoke queues.
#ifndef QX_TM_TMMSGQUEUE_H
#define QX_TM_TMMSGQUEUE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeIncarnation.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/tasking/synch.h"

class ClusterConfiguration;
class Token;
class SubToken;
class TokenClass;

struct tmMsgQElement_t
{
  tmMsgQElement_t *next = nullptr;
  QxcMsgHeader header = {};
  NodeIncarnation incarnation;
  NodeChar peer = {};
  ClusterConfiguration *cluster = nullptr;
  char *request = nullptr;  // owned copy of the request data (header's length)
  Token *tokP = nullptr;
  SubToken *stP = nullptr;
  char *data = nullptr;  // owned copy of extra data
  int dataLen = 0;
  void *msgP = nullptr;  // the Message of a server-side revoke in flight
  int retry = 0;
  int holderIndex = -1;

  tmMsgQElement_t();
  ~tmMsgQElement_t();
  tmMsgQElement_t(const tmMsgQElement_t &) = delete;
  tmMsgQElement_t &operator=(const tmMsgQElement_t &) = delete;

  // A context that answers the element's sender.
  RpcContext context();
};

struct tmMsgQueue_t
{
  tmMsgQElement_t *head;
  tmMsgQElement_t *tail;

  void init()
  {
    head = nullptr;
    tail = nullptr;
  }
  bool isEmpty() const { return head == nullptr; }
  void tmAppendOne(tmMsgQElement_t *eP);
  tmMsgQElement_t *tmDequeue();
  tmMsgQElement_t *tmDequeueFirstMatch(const Token *tokP, const SubToken *stP);
  // Answers every element of `node` with 5 and drops it with its token
  // hold; the caller holds the domain lock.
  void tmCleanup(TokenClass *tcP, NodeAddr node);
  int count() const;
  void dprintq() const;
};

extern StaticThMutex GlobalClassTableMutex;
extern StaticThCond GlobalClassTableCond;
extern StaticThMutex GlobalRevokeQueueMutex;
extern StaticThCond GlobalRevokeQueueCond;
extern tmMsgQueue_t GlobalWaitQueue;
extern tmMsgQueue_t GlobalRevokeQueue1;
extern tmMsgQueue_t GlobalRevokeQueue2;

// Prepares the global mutexes and condition variables (once) and empties
// the three global queues.
void tmQueuesInit();

// A copy of the request's data (the header's length); null without memory.
char *CopyMsg(const QxcMsgHeader *hdrP, const char *requestP);
// Builds an element and appends it to `queueP`: 0, or 12 with nothing
// queued.  The caller holds the queue's mutex.  `reqLen` is the request's
// length (the header's own length when negative).
[[nodiscard]] Errno EnqueueMsg(RpcContext *ctxP, ClusterConfiguration *ccP, const char *requestP, int reqLen,
                               tmMsgQueue_t *queueP, Token *tokP, SubToken *stP, const char *dataP, int size,
                               int retry);
void AppendGlobalWaitQueue(tmMsgQElement_t *eP);
// Runs every request of GlobalWaitQueue again, one at a time.
void EmptyGlobalWaitQueue();
// Runs the token server on a request and sends its answer: 0 when
// answered, 306 when parked or handed on.
Errno queuedTellServer(RpcContext *ctxP, char *requestP, int reqLen, int retry);

#endif
