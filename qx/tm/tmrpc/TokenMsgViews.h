// Views of received token messages: the length and data of one message (or
// of what is left of it) and the conversion of its records when the peer's
// byte order differs.  The data come from another node, so a message that
// is shorter than its records, or has no data, is refused with 22 and
// nothing is converted.
#ifndef QX_TM_TMRPC_TOKENMSGVIEWS_H
#define QX_TM_TMRPC_TOKENMSGVIEWS_H

#include "qx/classes/basic/Errno.h"
#include "qx/classes/qxcomm/RpcContext.h"

struct TokenMsgView
{
  int msgLen;
  char *msgDataP;
};

// The Request of a tell request.
struct rpc_tmMsgTellServer : TokenMsgView
{
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
};
// Required and desired range (the data after the Request).
struct rpc_tmMsgRangeRequest : TokenMsgView
{
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
};
struct rpc_tmMsgRevoke : TokenMsgView
{
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
};
// One revoke entry.
struct rpc_tmMsgRevokeEntries : TokenMsgView
{
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
};
struct rpc_tmMsgQueryServer : TokenMsgView
{
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
};
struct rpc_tmMsgCleanup : TokenMsgView
{
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
};
// One entry of a multi tell; a message of n bytes holds n / 56 entries
// (the rest is ignored).
struct rpc_tmMsgMultiTellServer : TokenMsgView
{
  static int nEntries(int msgLen) { return msgLen / 56; }
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
};
// The reply of a multi tell: one 32-bit status.
struct rpc_tmReplyMultiTellServer : TokenMsgView
{
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
};
// File system id, count, then count entries that must all be there.
struct rpc_tmMsgChangeCacheSize : TokenMsgView
{
  int nNodes() const;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
};
struct rpc_tmReplyChangeCacheSize : TokenMsgView
{
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
};

#endif
