// One outstanding message: the header and data vector as sent, the
// destinations with their reply records, and the counts that say when the
// call is finished (no destination pending, no thread holding the record).
//
// The record's mutex guards the statuses, n_pending, n_xhold and wakeFd;
// its condition signals n_pending reaching 0, and so does wakeFd while the
// sender reads its own reply off the connection (llc_await_reply).  The pending-message table's
// mutex comes before a record's mutex (release keeps that order with a
// try-lock and a temporary hold), and no messaging lock is held while
// bytes are sent or a handler runs.
#ifndef QX_CLASSES_QXCOMM_MSGRECORD_H
#define QX_CLASSES_QXCOMM_MSGRECORD_H

#include <stdint.h>
#include <sys/uio.h>

#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/tasking/synch.h"

class ClusterConfiguration;
class Thread;

// Room in a record (and after a reply's header) for message pieces that
// must be copied before they are sent.
const int MSG_COPY_AREA = 992;

// Records kept for reuse.
const int MSG_FREE_LIST_MAX = 21;

// Mutex and condition variable names.
const MutexName MsgRecordMutexName = 33;     // "MsgRecord"
const CondvarName MsgRecordCondName = 16;    // "MsgRecord"

class MsgRecord
{
 public:
  uint32_t msgId;       // the table's key
  MsgRecord *hashNext;  // the bucket's chain
  ClusterConfiguration *ccP;
  QxcMsgHeader *hdrP;
  struct iovec iov[1 + QXC_MAX_PIECES];
  int iovCount;
  int copyAreaSize;
  int n_dest;
  NodeAddr *destP;      // the inline one for a single destination
  NodeAddr *destArgP;   // as the caller gave them: what a callback gets
  QxcReply *replyP;     // null: nothing tracked beyond the send
  int lowVersion;
  int versionLimit;
  int n_pending;        // destinations without an answer
  int n_xhold;          // threads using the record (the sender, getData)
  const char *srcAddrP; // kept data for getData, or null
  int srcLen;
  HiResTime timeout;    // never: none
  QxcCallback cbFn;
  void *cbArgP;
  ThMutex mutex;
  ThCond cond;
  Thread *senderThP;
  int wakeFd = -1;      // the sender's wake-up descriptor while it reads its reply itself
  MsgRecord *link;      // free list and callback list
  char *heapCopyP;      // copies of pieces that did not fit the copy area
  QxcMsgHeader hdr;
  char copyArea[MSG_COPY_AREA];
  NodeAddr singleDest;

  MsgRecord();

  // Sends to every prepared destination (record mutex held on entry and
  // exit), the node itself last, in the calling thread.
  void send();
  // Called with the record mutex held, returns without it: frees the
  // record when nothing holds it any more and runs its callback.
  void release();
  // n_pending reached 0 (record mutex held): wakes the sender, from its
  // condition or from its own read of the connection.
  void wakeSender();
  void dump() const;

  // The failure count of the record's destinations.
  static int failureCount(int n, const QxcReply *replies);

  // Records kept for reuse, under the pending table's mutex.
  static MsgRecord *freeListP;
  static int nFree;

 private:
  void sendLocal(int self);
};

// Copies the pieces of iov[1..] that lie at or above the kernel boundary
// into `area` while they fit, then all later ones into one heap buffer of
// `totalLen` bytes (*heapPP, retried until there is memory), and points
// the vector at the copies.
void fixIov(struct iovec *iov, int iovCount, char *area, int areaSize, int totalLen, char **heapPP);

#endif
