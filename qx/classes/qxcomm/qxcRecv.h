// Receiving messages: the entries the receive path calls with a message it
// has read, and the replies a handler sends.
//
// The reply contract: a handler returns 0 after sending its reply with
// qxcSendReplyVa exactly once; E_NO_REPLY when nothing is sent; 306 when
// it answered with qxcErrorReply itself or another thread replies later
// (which must keep the context's header and configuration valid); any
// other value, without a reply, has the dispatcher answer with an error
// reply carrying it.
#ifndef QX_CLASSES_QXCOMM_QXCRECV_H
#define QX_CLASSES_QXCOMM_QXCRECV_H

#include <stdarg.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/NodeIncarnation.h"
#include "qx/classes/qxcomm/MsgDataBuf.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/classes/qxcomm/RpcContext.h"

class ClusterConfiguration;

// Replies received and dropped: no request waited for them, or their
// service number is beyond the registry.  Shown by the link layer's dump.
extern uint32_t qxcRepliesUnwaited;
extern uint32_t qxcRepliesBadService;

// The worker thread's entry: runs the handler under the message's name;
// every failure becomes an error reply.
void qxcHandleMsg(ClusterConfiguration *ccP, QxcMsgHeader *hdrP, MsgDataBuf *bufP, NodeIncarnation sender,
                  const NodeChar *ncP);
// The receiver thread's entry: applies a reply, or runs a handler flagged
// to run here.  Nonzero: pass the message to a worker (which runs the
// handler again and answers its failure).
[[nodiscard]] Errno qxcHandleMsgDirectly(ClusterConfiguration *ccP, QxcMsgHeader *hdrP, MsgDataBuf *bufP,
                           NodeIncarnation sender, const NodeChar *ncP);

// Sends the reply (the payload list of qxcSend.h) to the sender of the
// context's message and sets the replied flag.
void qxcSendReplyVa(RpcContext *rctxP, HiResTime *timeoutP, ...);
void qxcSendReplyInternal(RpcContext *rctxP, HiResTime *timeoutP, va_list ap);
// An error reply: type 253 ("handlerError"), or 254 with `internal`.  Does
// not set the replied flag.
void qxcErrorReply(RpcContext *rctxP, Errno code, int internal);

#endif
