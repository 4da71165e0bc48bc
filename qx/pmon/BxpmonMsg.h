// The monitor's message service between nodes (service 19): a request
// line sent to many nodes at once, each node running it as a request of
// its own and replying with its answer lines.
//
// Message and reply, in the sender's byte order:
//
//   +0  u8   0
//   +1  u8   kind: 1, the text follows
//   +2  u16  0
//   +4  u32  text length, its terminating NUL included
//   +8  text: the request line (message) or the answer lines (reply)
#ifndef QX_PMON_BXPMONMSG_H
#define QX_PMON_BXPMONMSG_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/pmon/exporter/EEReply.h"

class ClusterConfiguration;

const int BxpmonService = 19;
const int BxpmonVersion = 1;
const int bxpmonMsgRequest = 0;

struct BxpmonMsgCommon
{
  uint8_t rsvd0;
  uint8_t kind;
  uint16_t rsvd2;
  uint32_t textLen;
};
static_assert(sizeof(BxpmonMsgCommon) == 8);
static_assert(offsetof(BxpmonMsgCommon, kind) == 1);
static_assert(offsetof(BxpmonMsgCommon, textLen) == 4);

const uint8_t kBxpmonKindText = 1;

// Swaps the 16- and 32-bit fields.
void cnvBxpmonMsgCommon(BxpmonMsgCommon *hdrP);

// A received message or reply of `len` bytes at dataP, checked and its
// header converted for a peer of the other byte order (`ncP`).  Its text
// is the header's length but never past the data, ending at the first
// NUL.
struct rpc_bxpmonMsgRequest
{
  rpc_bxpmonMsgRequest(char *dataA, uint32_t lenA) : dataP(dataA), len(lenA) {}
  // 0; 22 when there is no data, less than nine bytes, a kind other than
  // 1, or a text length of 0 or past the data.
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  const char *text() const { return dataP + sizeof(BxpmonMsgCommon); }
  size_t textLen() const;

  char *dataP;
  uint32_t len;
};
using rpc_bxpmonReplyRequest = rpc_bxpmonMsgRequest;

// Registers service 19.
[[nodiscard]] Errno bxpmmon_RPC_Init();

// Sends `line` to the n nodes of `dests` at once and appends, in their
// order, each node's answer or its failure line; without quorum one
// failure line and 668, no node asked.  12 when memory runs out.
[[nodiscard]] Errno bxpmonSendRequest(ClusterConfiguration *ccP, NodeAddr *dests, int n, const char *line,
                                      EEReply *replyP);

// The receiving side: always replies.
Errno bxpmonMsgHandler(RpcContext *rctxP, char *dataP);

#endif
