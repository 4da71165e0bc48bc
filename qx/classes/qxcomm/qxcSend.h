// Sending remote procedure calls: to one node or many, waiting for every
// reply or returning at once and running a callback later; the node itself
// among the destinations is served in the calling thread.
//
// Common arguments: the cluster configuration; service and version in one
// word (QXC_SVC); the message type; n destinations; one reply record per
// destination.  The message data follows as a payload list of (length,
// value) pairs:
//
//   length > 0                 a data piece of that many bytes at the pointer
//   0                          no piece
//   QXC_PL_END (-1)            end of the list (its value is not read)
//   QXC_PL_MIN_VERSION (-2)    value (int): lowest daemon version to receive it
//   QXC_PL_VERSION_LIMIT (-3)  value (int): only versions below it receive it
//   QXC_PL_PIECE_LIST (-4)     value: a QxcPieceList whose pieces are appended
//
// At most 10 pieces; the data is their concatenation.  A synchronous call
// returns its failure count: per destination that did not succeed, 1 when
// it is node_failed and 0x10000 otherwise, so 0 is success.
#ifndef QX_CLASSES_QXCOMM_QXCSEND_H
#define QX_CLASSES_QXCOMM_QXCSEND_H

#include <stdarg.h>
#include <stdint.h>
#include <sys/uio.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/classes/qxcomm/QxcReply.h"

class ClusterConfiguration;

inline int QXC_SVC(int service, int version)
{
  return service << 16 | version;
}

const int QXC_PL_END = -1;
const int QXC_PL_MIN_VERSION = -2;
const int QXC_PL_VERSION_LIMIT = -3;
const int QXC_PL_PIECE_LIST = -4;

const int QXC_MAX_PIECES = 10;

struct QxcPiece
{
  const void *ptr;
  int32_t len;
};
struct QxcPieceList
{
  int32_t count;
  QxcPiece piece[QXC_MAX_PIECES];
};

// Failure count weights.
const int QXC_FAILED_NODE = 1;
const int QXC_FAILED_OTHER = 0x10000;

// Runs once when every destination of a callback send is complete, with
// the destinations and replies the send was given; its result is ignored.
typedef void (*QxcCallback)(void *cbArgP, ClusterConfiguration *ccP, int n, NodeAddr *dests,
                            QxcReply *replies);

// Clears the reply records.  With replies: waits for every destination,
// at most `timeoutP` in all (null: no limit), and returns the failure
// count; without: returns 0 once sent, tracking nothing.
int qxcSendVa(ClusterConfiguration *ccP, int svcVer, int msgType, int n, NodeAddr *dests,
              QxcReply *replies, HiResTime *timeoutP, ...);
// Sends again to the destinations whose record is ver_mismatch, leaving
// the others as they are; with none, the failure count as it stands.
int qxcResendVa(ClusterConfiguration *ccP, int svcVer, int msgType, int n, NodeAddr *dests,
                QxcReply *replies, ...);
// Like qxcSendVa without a time-out; until they reply, receivers may fetch
// up to `srcLen` bytes of `srcAddrP` with qxcGetData.
int qxcSendWithSrcAddr(ClusterConfiguration *ccP, int svcVer, int msgType, int n, NodeAddr *dests,
                       QxcReply *replies, const void *srcAddrP, int srcLen, ...);
// Every reply record carries a buffer (reply_len > 0, reply_data); each
// reply is received straight into it.  No time-out.  The source buffer
// may be null.
int qxcSendWithReplyBuf(ClusterConfiguration *ccP, int svcVer, int msgType, int n, NodeAddr *dests,
                        QxcReply *replies, const void *srcAddrP, int srcLen, ...);
// Returns 0 at once; `cbFn` runs once every destination is complete.  The
// destinations and replies must stay valid until then.
int qxcSendWithCallback(ClusterConfiguration *ccP, int svcVer, int msgType, int n, NodeAddr *dests,
                        QxcReply *replies, QxcCallback cbFn, void *cbArgP, ...);
// The body of all of the above.
int qxcSendInternal(ClusterConfiguration *ccP, int svcVer, int msgType, int replyBufFlag, int n,
                    NodeAddr *dests, QxcReply *replies, const void *srcAddrP, int srcLen,
                    HiResTime *timeoutP, QxcCallback cbFn, void *cbArgP, va_list ap);

// Reads a payload list into iov[1..] (iov[0] is the header's): the
// number of entries used, the version window and the data's total length.
int qxcBuildIov(va_list ap, struct iovec *iov, int *iovCountP, int *lowP, int *limitP);

// Fetches the first `len` bytes of the source buffer of the message whose
// header is `hdrP` from its sender into `buf`: the reply record's error, 0
// when the data arrived.
[[nodiscard]] Errno qxcGetData(ClusterConfiguration *ccP, const QxcMsgHeader *hdrP, int len, void *buf);
// Releases the reply data messaging allocated for successful replies.
void qxcFreeReplyData(int n, QxcReply *replies);

// The node failed: its connection is put in error and every pending
// destination of it in `ccP` completes with node_failed and 233.
void qxcNodeFailed(ClusterConfiguration *ccP, NodeAddr node);
// Messages to the node are sent again.
void qxcNodeRecovered(ClusterConfiguration *ccP, NodeAddr node);
// Every pending destination of the node in `ccP` completes with
// node_failed and 233, its connection left as it is: for messages sent
// to a node that will never answer them, while new ones may still go.
void qxcFailPending(ClusterConfiguration *ccP, NodeAddr node);

#endif
