// The revoke a token client sends at once to the holders of a copyset the
// server answered, whole-object or byte-range: one message with the
// request's head and an entry per copyset entry, sent to the entries that
// name a holder, and the holders' answers taken in copyset order.  What a
// kind of token decides of its own (the head, the entries, what a send's
// result and a holder's answer mean) is its HolderRevoke.
//
// Private to the token clients (ClientToken.C, ClientRangeToken.C).
#ifndef QX_TM_CLIENT_HOLDERREVOKE_H
#define QX_TM_CLIENT_HOLDERREVOKE_H

#include "qx/classes/basic/Errno.h"
#include "qx/tm/tmrpc/TokenRequest.h"

class TokenClass;
struct QxcReply;

class HolderRevoke
{
 public:
  virtual ~HolderRevoke() = default;
  virtual int count() const = 0;
  // The holder of copyset entry i, negative for none.
  virtual int holder(int i) const = 0;
  virtual revokeEntry entry(int i) const = 0;
  virtual int headLength() const = 0;
  virtual void encodeHead(char *p) const = 0;
  // The send's result (E_OK when no entry names a holder): E_OK to take
  // the answers, or what the revoke ends with.
  [[nodiscard]] virtual Errno afterSend(Errno sendRc) = 0;
  // Holder i's answer: false when the revoke ends with result().
  virtual bool takeAnswer(int i, const QxcReply &r) = 0;
  [[nodiscard]] virtual Errno result() const = 0;
};

// Sends the kind's revoke of message `type` and takes the answers: the
// kind's result, or `noRoom` when the message cannot be made.
[[nodiscard]] Errno runHolderRevoke(TokenClass *tcP, int type, HolderRevoke &kind, Errno noRoom);

#endif  // QX_TM_CLIENT_HOLDERREVOKE_H
