// The answers of requests that reach other nodes: the rebuilt request
// line, the quorum loss and the failure of one node; and whether this
// node may ask the others at all.
#ifndef QX_PMON_BXPMONRPCREPLIES_H
#define QX_PMON_BXPMONRPCREPLIES_H

#include "qx/classes/basic/Errno.h"
#include "qx/pmon/exporter/EEReply.h"

class ClusterConfiguration;

// A new heap string "bxpmon NAME[ ARG][ REST]"; null when memory is short.
char *bxpmon_reassembleRequest(const char *name, const char *arg, const char *rest);

// Whether the configuration is joined to a group that has quorum.
bool bxpmonHaveQuorum(ClusterConfiguration *ccP);

// The rpc-failure line of a request that could not be sent for lack of
// quorum (code 668).
[[nodiscard]] Errno bxpmon_quorumLossResponse(const char *requestLine, EEReply *replyP);

// The rpc-failure line of one node that did not answer, followed by the
// sub-response end that an answer would have had.
[[nodiscard]] Errno bxpmon_rpcFailure(const char *failedAddr, const char *failedName, const char *requestLine,
                                      int code, EEReply *replyP);

#endif
