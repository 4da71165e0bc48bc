// Received node messages and where they run: on the receiver thread
// (replies and handlers flagged to run there), on one of a pool of
// "Receive worker" threads, or not at all (the connection broke, or the
// sender's node is not up).  Workers are made on demand up to
// `qxcworkerpool`, and beyond it for a message class that has none, so
// that every class makes progress; a worker above the limit retires once
// it no longer keeps such a class going.
//
// A message sent in a newer group generation than this node has
// committed, while this node's own join of that generation is pending
// (`ClusterConfiguration::isEarlyMessage`), is held back until the join
// commits: `llc_reprocess_early_messages` then submits the held messages
// again (and the receivers look at them again in every pass while any are
// held).
//
// Lock order: a connection's mutex, the pool's mutex, a worker's mutex.
#ifndef QX_CLASSES_QXCOMM_RCVPOOL_H
#define QX_CLASSES_QXCOMM_RCVPOOL_H

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeIncarnation.h"
#include "qx/classes/qxcomm/MsgDataBuf.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/tasking/synch.h"

class TcpConn;
class TcpConnReceiver;
class RcvPool;

const int QXC_MSG_CLASSES = 300;

// One received message.
struct RcvMsg
{
  TcpConn *connP = nullptr;
  NodeIncarnation inc;
  int msgClass = 0;
  QxcMsgHeader hdr;
  MsgDataBuf msgBuf;
  RcvMsg *next = nullptr;  // in the pool's waiting or held queue
};

class RcvWorker
{
 public:
  explicit RcvWorker(RcvPool *poolP);
  static void thread(void *arg);
  void RcvMain();
  void activate(RcvMsg *msgP);

  ThMutex mutex;
  ThCond cond;
  RcvPool *poolP;
  RcvWorker *nextIdle = nullptr;
  RcvMsg *rmsgP = nullptr;
};

class RcvPool
{
 public:
  RcvPool(int initial, int maxWorkers, Errno *errP);
  RcvPool(const RcvPool &) = delete;
  RcvPool &operator=(const RcvPool &) = delete;

  // On a receiver thread with its lock held; lets it go meanwhile.  Takes
  // the message.
  void service_message(RcvMsg *msgP, TcpConnReceiver *rP);
  RcvMsg *get_next_waiting_message(RcvWorker *wP);
  // Whether the worker retires.
  bool message_finished(int msgClass);
  // Drops the waiting and held messages of a connection that broke.
  void purgeQueuedMessages(TcpConn *connP);
  // Submits the held messages again (those still early are held again);
  // the caller holds no receiver lock.
  void service_again(TcpConnReceiver *rP);
  bool anyHeld();
  void dump();
  // Runs a message as a worker does and frees it.
  static void run(RcvMsg *msgP);

  int workers();
  int held();

 private:
  bool startWorker(RcvMsg *firstP);
  void put_on_heldq(RcvMsg *msgP);

  ThMutex mutex;
  RcvMsg *waitHead = nullptr;
  RcvMsg *waitTail = nullptr;
  RcvMsg *heldHead = nullptr;
  RcvMsg *heldTail = nullptr;
  int n_workers = 0;
  int max_workers;
  int n_active[QXC_MSG_CLASSES] = {};
  int n_queued[QXC_MSG_CLASSES] = {};
  bool assigned[QXC_MSG_CLASSES] = {};
  RcvWorker *idle = nullptr;
};

extern RcvPool *theRcvPool;

#endif
