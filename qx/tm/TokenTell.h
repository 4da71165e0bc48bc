// One tell request at the token server, whole-object or byte-range.  The
// steps every request takes are run once, by runTell: the checks, the
// server token found or made and locked, the sender's state, the reply or
// the copyset answer (with the revoke the server runs itself), and the
// token let go.  What a kind of request decides of its own (the holder
// scan and metanode designation of a whole object, the range tree of a
// byte-range token) is its TellKind, which uses the shared steps of
// TellRequest for the parts that are alike (waiting for a stable
// sub-token, the requester's record, the reset, the sequence check).
//
// Private to the token server (TokenServer.C, TokenServerBR.C,
// TokenTell.C).
#ifndef QX_TM_TOKENTELL_H
#define QX_TM_TOKENTELL_H

#include <stdint.h>

#include <memory>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/tmrpc/Copyset.h"
#include "qx/tm/tmrpc/TokenRequest.h"
#include "qx/tm/token/Token.h"

class NodeInfo;

// How a kind's decision ends.
enum class TellEnd
{
  NoChange,  // the sub-token's state stays; one waiter wakes
  Settled,   // the kind set the sub-token's state itself
  Copyset,   // the reply is the copyset the kind exported
};

// The state of one request while the server decides on it.
struct TellRequest
{
  TokenClass *tcP;
  RpcContext *ctxP;
  Request *reqP;
  int reqLen;
  char **replyPP;
  int retryCount;
  int node = 0;  // the requester
  int self = -1;  // this node
  uint32_t flags = 0;
  bool recovering = false;  // the requester's failure is being recovered
  bool secondTell = false;  // a second request with revoke results, for a sub-token in COPYSET
  Token *tokP = nullptr;
  SubToken *stP = nullptr;
  ClientNode *cliP = nullptr;  // the requester's record
  std::unique_ptr<Copyset> cs;  // the holders the requester must revoke
  bool serverRevokes = false;  // the server's revoke thread revokes the copyset
  int err = 0;
  int len = 0;  // the reply's length, once made
  uint32_t replyNode = 0xFFFFFFFFu;  // the node an error reply names

  TellRequest(TokenClass *t, RpcContext *c, Request *r, int l, char **replyPPArg, int retry)
    : tcP(t), ctxP(c), reqP(r), reqLen(l), replyPP(replyPPArg), retryCount(retry)
  {
  }

  // The reply buffer (which a long copyset may replace).
  char *replyP() const { return *replyPP; }
  // A malformed request: counted for the domain and over all domains.
  void countBad();
  // Waits until no other node's grant is in transition (parks another
  // node's request): sets err (82 for another node's request when the
  // domain was disabled meanwhile).
  void awaitStable();
  // The requester's record, made when missing: null with err 12 when
  // memory is short.
  ClientNode *addClient();
  // A reset of the requester's transition at `slot`: the reply is made.
  TellEnd resetState(int slot);
  // A larger reply buffer for `need` bytes when the fixed one is short:
  // false when memory is short.
  bool growReply(int need);
  // The copyset's only live holder is this node: the server revokes it.
  bool onlyServerHolds() const;
};

// What one kind of request decides of its own.
class TellKind
{
 public:
  virtual ~TellKind() = default;
  // What the kind checks of the request beyond what every request is
  // checked for: 0 or 22.
  [[nodiscard]] virtual Errno checkKind(const TellRequest &t) = 0;
  // The decision, with the token locked and t.err 0.
  virtual TellEnd decide(TellRequest &t) = 0;
  // Just before the request goes to the server's revoke thread.
  virtual void beforeServerRevoke(TellRequest &) {}
};

// Runs a request of the kind: the reply's length in *t.replyPP, or
// MSG_QUEUED.
int runTell(TellRequest &t, TellKind &kind);

// A node record of the domain's cluster, or null.
NodeInfo *tellNodeRecord(TokenClass *tcP, int node);
// Whether holder `node` belongs to another remote cluster than the
// requester (whose cluster is `requesterCluster`, when known).
bool otherRemoteCluster(TokenClass *tcP, int node, bool haveRequesterCluster, uint64_t requesterCluster);

#endif  // QX_TM_TOKENTELL_H
