// One token message being sent to one node or to many: the message data
// followed by one destination address per destination, and one reply
// record per destination.  A destination of -1 (a holder whose record was
// removed) is not sent to.
#ifndef QX_TM_TMMESSAGE_H
#define QX_TM_TMMESSAGE_H

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/classes/qxcomm/qxcSend.h"

class ClusterConfiguration;

class Message
{
 public:
  // Room for `length` bytes of data and `count` destinations; *errP 12
  // when memory is short (set only when it holds no error yet).
  Message(ClusterConfiguration *ccP, int node, int count, int length, char *callerBuf, int callerBufLen,
          Errno *errP);
  ~Message();
  Message(const Message &) = delete;
  Message &operator=(const Message &) = delete;

  char *data() { return buffer; }
  // After the data, at the next 4-byte boundary.
  NodeAddr *dests() { return reinterpret_cast<NodeAddr *>(buffer + ((length + 3) & ~3)); }

  // To the single node given at construction: 0, the handler's code, or
  // 82 when the node is absent or failed, or when the send failed.
  [[nodiscard]] Errno Send(int type);
  // To every destination (a destination of -1 is skipped), waiting for
  // all answers in rpHdr: 82 when any node failed, else 0.
  [[nodiscard]] Errno SendRevoke(int type);
  // To every destination, returning at once; `cb` runs once all are done.
  [[nodiscard]] Errno SendRevokeWithCallback(int type, QxcCallback cb, void *arg);
  // To the one destination in the first slot.
  [[nodiscard]] Errno SendWithCallback(int type, QxcCallback cb, void *arg);

  ClusterConfiguration *cluster;
  char *buffer = nullptr;
  QxcReply *rpHdr = nullptr;
  char *firstReplyData = nullptr;
  int length;
  int count;
  int16_t node;
  bool ownsBuffer = false;
};

#endif
