// A revoke this node received for a token it holds: kept on the token
// domain's revoke list from the moment the message arrives until it is
// answered, by the relinquish that lowered the token (with the holder's
// state) or by replyRevokeReq (with a code).  The saved message header
// addresses the later answer.
#ifndef QX_TM_REVOKEREQ_H
#define QX_TM_REVOKEREQ_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/basic/NodeIncarnation.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/tm/Conflict.h"

class TokenClass;
class StripeGroup;
class ClusterConfiguration;
struct ReturnableSeq;
struct ReturnableRangeRevoke;

struct RevokeReq
{
  QxcMsgHeader header;
  NodeIncarnation incarnation;
  NodeChar peer;
  ClusterConfiguration *cluster;
  StripeGroup *sgP;
  Errno rc;       // kept when the answer is withheld (666)
  int32_t flags;  // the revoking request's acquire flags
  uint8_t mode;   // the mode the revoking node wants
  RevokeReq *next;
  RevokeReq *prev;
  TokenClass *tcP;

  // Links at the head of, or unlinks from, the domain's revoke list under
  // the domain lock; RemoveNext with the lock held by the caller.
  void Insert(TokenClass *tcP);
  void Remove(TokenClass *tcP);
  RevokeReq *RemoveNext(TokenClass *tcP);
  void dprint() const;
  void dprintList() const;
  RpcContext context();
};

// What the lock manager is handed for a whole-object revoke.
struct RevokeMsg
{
  RevokeReq *revokeReqP;
  TokenClass *tcP;
  TokenID_t id;
  NodeAddr reqAddr;   // the node that wants the token
  NodeAddr fromAddr;  // where the message came from
  int32_t mode;
  int32_t msgNum;
  int32_t flags;
  int64_t revSeqNum;  // the grant of this node the revoke takes back
};

// What the lock manager is handed for a byte-range revoke: the same, then
// the revoking request's ranges and caller data.
struct RangeRevokeMsg
{
  RevokeMsg m;
  ByteRange required;
  ByteRange desired;
  char data[32];
};

// Answers the request with a bare code (or, for 666 while the domain is
// active, withholds the answer), then disposes of it.
void replyRevokeReq(RevokeReq *rrP, Errno err);
// Answers the domain's revoke requests whose answer was withheld (666)
// with 5 and disposes of them (the domain lock held).
void answerWithheldRevokes(TokenClass *tcP);
// Answers with the holder's state and disposes of the request.
void revokeReplySeq(RevokeReq *rrP, const ReturnableSeq *rsP);

// Answers with the holder's lowered range and disposes of the request.
void revokeReplyRange(RevokeReq *rrP, const ReturnableRangeRevoke *rrrP);

// A revoke message (type 1) as received: the length of a reply written into
// replyP, or -1 when the answer comes later.
int HandleRevokeRequest(RpcContext *ctxP, char *dataP, int len, char *replyP);

// A byte-range revoke message (type 16), byte-range or record-lock token:
// the same.
int HandleRangeRevoke(RpcContext *ctxP, char *dataP, int len, char *replyP);

// The lock manager's entry for a whole-object revoke (on the receiving
// thread); it answers through replyRevokeReq when it does not queue it.
void TokenRevokeHandler(RevokeMsg *msgP);
// The lock manager's entry for a byte-range revoke, the same way.
void RangeRevokeHandler(RangeRevokeMsg *msgP);

#endif
