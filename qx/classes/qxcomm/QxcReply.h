// The per-destination record of a remote procedure call, allocated by the
// caller: one per destination node.
#ifndef QX_CLASSES_QXCOMM_QXCREPLY_H
#define QX_CLASSES_QXCOMM_QXCREPLY_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/qxcomm/RpcContext.h"

struct QxcReply
{
  // A destination goes prepared -> pending -> one of the others; a send
  // failure or version mismatch may come straight from prepared.
  enum QxcMsgStatus : int32_t
  {
    prepared = 0,        // cleared, not yet sent
    pending = 1,         // sent (or being sent), no answer yet
    send_failed = 2,     // the wait timed out (78) or no record (12)
    recv_failed = 3,     // the reply did not fit the caller's buffer (27)
    internal_error = 4,  // error reply 254, local dispatch failure, a short error reply
    handler_error = 5,   // error reply 253, or the local handler failed
    success = 6,         // reply_len and reply_data describe the reply
    node_failed = 7,     // the node failed or its connection could not be used
    ver_mismatch = 8,    // the destination's version is outside the window (232)
  };

  int32_t status;
  Errno err;
  // In: the size of the caller's reply buffer (reply-buffer sends).  Out:
  // the length of the reply data.
  int32_t reply_len;
  // In: the caller's reply buffer or null.  Out: the reply data; when
  // messaging allocated it, qxcFreeReplyData releases it.
  char *reply_data;
  const NodeChar *peer;  // the node that answered, set with the answer

  // The first four words cleared.
  void clear()
  {
    status = prepared;
    err = E_OK;
    reply_len = 0;
    reply_data = nullptr;
  }
};

// The status's name; "???" for any other value.
const char *qxcStatus2Name(int status);

#endif
